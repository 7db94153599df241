#include "platform/OutputGather.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Fd.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough to gather the detail lines of many rows into one write, short
// enough that a reader of the journal or of a log file sees each line at once.
constexpr auto kDelay = std::chrono::milliseconds(20);
constexpr std::size_t kCapacity = 64 * 1024;

// The gathered text of one descriptor. The fatal-signal handler reads `data`
// and `length` without the lock: `length` is a lock-free atomic, and `data`
// is a plain array that never moves.
struct Stream {
    int descriptor = -1;
    bool gathered = false;
    char data[kCapacity];
    std::atomic<std::size_t> length{0};
    Clock::time_point since{};  // when the oldest gathered text came
};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

bool sameFile(int a, int b) {
    struct stat first = {};
    struct stat second = {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void writeRaw(int descriptor, const char* data, std::size_t size) {
    // Nothing sensible is left to do when the descriptor itself fails.
    (void)writeAll(descriptor, std::string_view(data, size));
}

class Gather {
public:
    Gather() {
        for (int d = 1; d <= 2; ++d) {
            Stream& s = streams_[d - 1];
            s.descriptor = d;
            s.gathered = ::isatty(d) != 1;
        }
        // Both descriptors on one file or one journal stream: one buffer for
        // both keeps the order in which their texts were written.
        shared_ = streams_[0].gathered && streams_[1].gathered && sameFile(1, 2);
    }
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

    void write(int descriptor, std::string_view text) {
        std::lock_guard guard(lock_);
        Stream& s = streamOf(descriptor);
        if (!s.gathered || ending_) {
            writeOut(s, s.length.load());
            writeRaw(s.descriptor, text.data(), text.size());
            return;
        }
        if (s.length.load() + text.size() > kCapacity) {
            // Full: the whole lines go, a line still open stays for its end.
            writeOut(s, wholeLines(s));
            if (s.length.load() + text.size() > kCapacity) {
                writeOut(s, s.length.load());
                if (text.size() >= kCapacity) {
                    writeRaw(s.descriptor, text.data(), text.size());
                    return;
                }
            }
        }
        const std::size_t length = s.length.load();
        // With the other stream's text waiting, the flusher is already woken
        // by that text's due time, which comes first.
        const bool flusherIdle = !pending();
        std::memcpy(s.data + length, text.data(), text.size());
        s.length.store(length + text.size());
        if (length == 0) {
            s.since = Clock::now();
            startFlusher();
            if (ending_) writeOut(s, s.length.load());
            if (flusherIdle) wake_.notify_one();
        }
    }

    void flush() {
        std::lock_guard guard(lock_);
        flushLocked();
    }

    // At exit: everything gathered goes, and every later text goes at once.
    void end() {
        std::unique_lock guard(lock_);
        // A flusher thread that is still starting up when the process ends
        // would leave its start half done: it is let reach its loop first.
        if (flusherCreated_) wake_.wait_for(guard, std::chrono::seconds(5), [&] { return flusherRunning_; });
        ending_ = true;
        flushLocked();
    }

    // From the fatal-signal handler: write(2) only, no lock, no allocation.
    void writeOutFromSignal() noexcept {
        for (Stream& s : streams_) {
            std::size_t length = s.length.load();
            std::size_t done = 0;
            while (done < length) {
                ssize_t n = ::write(s.descriptor, s.data + done, length - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            s.length.store(0);
        }
    }

private:
    Stream& streamOf(int descriptor) { return shared_ || descriptor != 1 ? streams_[1] : streams_[0]; }

    static std::size_t wholeLines(const Stream& s) {
        for (std::size_t i = s.length.load(); i > 0; --i) {
            if (s.data[i - 1] == '\n') return i;
        }
        return 0;
    }

    // Writes the first `count` bytes of `s` and keeps the rest.
    static void writeOut(Stream& s, std::size_t count) {
        if (count == 0) return;
        writeRaw(s.descriptor, s.data, count);
        const std::size_t rest = s.length.load() - count;
        std::memmove(s.data, s.data + count, rest);
        // The rest keeps the time it came at, so its delay stays bounded.
        s.length.store(rest);
    }

    void flushLocked() {
        for (Stream& s : streams_) writeOut(s, s.length.load());
    }

    bool pending() const { return streams_[0].length.load() > 0 || streams_[1].length.load() > 0; }

    Clock::time_point due() const {
        Clock::time_point oldest = Clock::time_point::max();
        for (const Stream& s : streams_) {
            if (s.length.load() > 0 && s.since < oldest) oldest = s.since;
        }
        return oldest + kDelay;
    }

    void startFlusher() {
        if (flusherStarted_) return;
        flusherStarted_ = true;
        // The thread lives as long as the process: it is never joined, and
        // the object it uses is never destroyed. Without it, texts go at once.
        // pthread_create rather than std::thread: a process out of threads
        // or memory gets an error code here, not an exception to unwind.
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, &Gather::flusherMain, this) == 0) {
            ::pthread_detach(thread);
            flusherCreated_ = true;
        } else {
            ending_ = true;
        }
    }

    static void* flusherMain(void* self) {
        static_cast<Gather*>(self)->runFlusher();
        return nullptr;
    }

    void runFlusher() {
        std::unique_lock guard(lock_);
        flusherRunning_ = true;
        wake_.notify_all();
        for (;;) {
            wake_.wait(guard, [&] { return pending(); });
            const Clock::time_point when = due();
            if (Clock::now() < when) {
                wake_.wait_until(guard, when);
                continue;
            }
            flushLocked();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    Stream streams_[2];  // descriptor 1, descriptor 2; guarded by lock_
    bool shared_ = false;
    bool ending_ = false;          // guarded by lock_
    bool flusherStarted_ = false;  // guarded by lock_
    bool flusherCreated_ = false;  // guarded by lock_
    bool flusherRunning_ = false;  // guarded by lock_
};

// Never destroyed: the flusher thread, the exit handler, the fatal-signal
// handler and static destructors that still write may all use it up to the
// very end of the process.
union Immortal {
    Immortal() : gather() {}
    ~Immortal() {}
    Gather gather;
};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previousActions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

Gather& gather();

extern "C" void onFatalSignal(int signal, siginfo_t* info, void*) {
    gather().writeOutFromSignal();
    // The signal's earlier disposition takes over: a fault of the code
    // happens again on return, a sent signal (abort, kill) is sent again.
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        if (kFatalSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
    }
    if (!info || info->si_code <= 0) ::raise(signal);
}

extern "C" void onExit() { gather().end(); }

Gather& gather() {
    static Immortal storage;
    static const bool installed = [] {
        std::atexit(onExit);
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
            ::sigaction(kFatalSignals[i], &action, &previousActions[i]);
        }
        return true;
    }();
    (void)installed;
    return storage.gather;
}

}  // namespace

void gatheredWrite(int descriptor, std::string_view text) {
    if (!text.empty()) gather().write(descriptor, text);
}

void flushGathered() { gather().flush(); }

}  // namespace platform
