// The local process monitor: the stop event that the stop signals set, the
// ready event of a service manager that waits for readiness, and the events'
// set and wait operations.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/monitor.h"
#include "host/service.h"
#include "platform/ArgumentHints.h"
#include "platform/Console.h"
#include "platform/Explanations.h"
#include "platform/Fd.h"
#include "platform/OutputGather.h"
#include "platform/ServiceStatus.h"

struct HostEventObject {
    enum class Kind { stop, ready };
    explicit HostEventObject(Kind k) : kind(k) {}
    Kind kind;
    platform::Fd descriptor;  // the eventfd of the stop event
};

namespace {

// A peer that goes away must give a failed call, never a dead task: from the
// start of the process on, so that the usage text to a closed pipe is no
// exception.
[[maybe_unused]] const bool brokenPipesFailCalls = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Read by the signal handler: a plain lock-free integer, never a lock.
std::atomic<int> stopDescriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int) {
    int savedErrno = errno;
    int descriptor = stopDescriptor.load();
    if (descriptor >= 0) {
        std::uint64_t one = 1;
        // write() is async-signal-safe; a full counter means it is set already.
        ssize_t ignored = ::write(descriptor, &one, sizeof one);
        (void)ignored;
    }
    errno = savedErrno;
}

class Monitor {
public:
    Monitor() {
        stop_.descriptor.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stop_.descriptor) {
            stopDescriptor.store(stop_.descriptor.get());
            struct sigaction action {};
            action.sa_handler = onStopSignal;
            sigemptyset(&action.sa_mask);
            // Other blocking calls (a database round trip) carry on; the run
            // loop's poll on the event wakes anyway.
            action.sa_flags = SA_RESTART;
            sigset_t stops{};
            sigemptyset(&stops);
            for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
                ::sigaction(signal, &action, nullptr);
                sigaddset(&stops, signal);
            }
            // A launcher may hand on a signal mask with these blocked, and a
            // stop request would then never arrive: they are let through.
            ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        }
        const char* notify = std::getenv("NOTIFY_SOCKET");
        haveReady_ = notify && *notify;
    }
    ~Monitor() {
        // The handler must not write to a descriptor that is about to close.
        stopDescriptor.store(-1);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    HostEvent stop() { return stop_.descriptor ? &stop_ : nullptr; }
    HostEvent ready() { return haveReady_ ? &ready_ : nullptr; }

private:
    HostEventObject stop_{HostEventObject::Kind::stop};
    HostEventObject ready_{HostEventObject::Kind::ready};
    bool haveReady_ = false;
};

Monitor& monitor() {
    static Monitor m;
    return m;
}

}  // namespace

extern "C" int cdlPmonLocalRegisterProcess(int argc, char** argv, HostEvent* readyEvent,
                                           HostEvent* stopEvent) {
    // The task starts here: from now on a key is taken unechoed, also one
    // typed while the rest of the start-up runs.
    platform::takeTerminalMode();
    Monitor& m = monitor();
    // The gateway takes "-p 60" as a period of 0 without a word; a task
    // without a stop event says only that it has none.
    if (auto apart = platform::periodGivenApart(argc, argv); apart && m.stop()) {
        platform::explain(
            "The period option \"%s\" holds no number, so the period is 0 and the task runs a single cycle; "
            "the next argument \"%s\" looks like the period: join it to the option, as \"%.2s%s\"",
            apart->option.c_str(), apart->value.c_str(), apart->option.c_str(), apart->value.c_str());
    }
    if (readyEvent) *readyEvent = m.ready();
    if (stopEvent) *stopEvent = m.stop();
    return m.stop() ? 1 : 0;
}

namespace host {

bool setEvent(HostEvent event) {
    if (!event) return false;
    if (event->kind == HostEventObject::Kind::ready) {
        const bool sent = platform::notifyServiceManager("READY=1");
        // A watchdog counts from readiness: the first keep-alive goes now.
        host::serviceAlive();
        return sent;
    }
    std::uint64_t one = 1;
    return platform::retryOnInterrupt([&] { return ::write(event->descriptor.get(), &one, sizeof one); }) ==
           static_cast<ssize_t>(sizeof one);
}

WaitResult waitEvent(HostEvent event, int milliseconds) {
    // Whatever the task said before it waits is out before the wait.
    platform::flushGathered();
    platform::Deadline deadline = platform::deadlineAfter(milliseconds);
    if (event && event->kind == HostEventObject::Kind::stop) {
        // The event stays set once set (nothing reads the counter back), as
        // a stop request does not go away.
        short revents = 0;
        switch (platform::pollUntil(event->descriptor.get(), POLLIN, deadline, &revents)) {
        case platform::PollResult::ready:
            if (revents & POLLIN) return WaitResult::signalled;
            break;
        case platform::PollResult::timedOut: return WaitResult::timedOut;
        case platform::PollResult::failed: break;
        }
    }
    // A wait that cannot be made still takes its time: the run loop's only
    // pause is this wait, and it must not turn into a busy loop.
    std::this_thread::sleep_until(deadline);
    return WaitResult::failed;
}

}  // namespace host
