// The stop event, the ready event and the server trace record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>

#include "Support.h"
#include "host/monitor.h"
#include "host/servertrace.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Probe;

// Measured on the steady clock, so a change of the calendar time during a test cannot bend the
// result.
long elapsedMs(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(StopEvent, WaitTimesOutWhileNoStopIsRequested) {
    HostEvent ready = nullptr, stop = nullptr;
    // The process registers first, because the stop event is handed out by the registration.
    cdlPmonLocalRegisterProcess(0, nullptr, &ready, &stop);
    ASSERT_NE(stop, nullptr);
    auto start = Clock::now();
    EXPECT_EQ(host::waitEvent(stop, 120), host::WaitResult::timedOut);
    EXPECT_GE(elapsedMs(start), 120);
}

TEST(StopEvent, AWaitThatCannotBeMadeStillTakesItsTime) {
    auto start = Clock::now();
    // The wait has no event to wait on, yet it must use up its 120 ms before it reports failure. A
    // task that loops on it would otherwise spin.
    EXPECT_EQ(host::waitEvent(nullptr, 120), host::WaitResult::failed);
    EXPECT_GE(elapsedMs(start), 120);
    EXPECT_FALSE(host::setEvent(nullptr));
}

// Body of the child process: the exit code is its only report, 0 when both waits saw the stop and
// 1 otherwise.
[[noreturn]] void raiseSigtermAndWait() {
    HostEvent ready = nullptr, stop = nullptr;
    cdlPmonLocalRegisterProcess(0, nullptr, &ready, &stop);
    std::raise(SIGTERM);
    bool first = host::waitEvent(stop, 1000) == host::WaitResult::signalled;
    // A zero time limit only looks at the state. It must still be set, which shows that the first
    // wait did not use the stop up.
    bool second = host::waitEvent(stop, 0) == host::WaitResult::signalled;
    std::exit(first && second ? 0 : 1);
}

TEST(StopEvent, RaisedSigtermSetsItForGood) {
    // In a child of its own: the stop stays set for the rest of the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child, so the signal and the lasting
    // stop never touch the process that runs the other tests.
    EXPECT_EXIT(raiseSigtermAndWait(), testing::ExitedWithCode(0), "");
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheWaitOfARunningTask) {
    Probe probe("stop", {});
    // The signal may go out only after the probe has registered; before that, nothing in it need
    // be ready to turn the signal into a stop.
    ASSERT_TRUE(probe.waitForOutput("registered\n"));
    ::kill(probe.pid(), GetParam());
    // Exit code 0 means that the task ended by itself after its wait, not that the signal killed
    // it.
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "registered\nstopped\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) {
                             // Names each case by the signal without its prefix, so SIGTERM
                             // appears as "TERM".
                             return std::string(sigabbrev_np(p.param));
                         });

TEST(ReadyEvent, NoneWithoutAServiceManager) {
    Probe probe("notify", {});
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "no ready event\n");
}

TEST(ReadyEvent, ReadyAndStatusGoToTheNotifySocket) {
    testsupport::TempDir dir;
    std::string path = dir / "notify";
    // A datagram socket keeps message borders, so one receive is one notification. It is bound
    // before the probe starts, and what the probe sends waits in its queue.
    int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    Probe probe("notify", {{"NOTIFY_SOCKET=" + path}});
    EXPECT_EQ(probe.finish(), 0);
    EXPECT_EQ(probe.output(), "ready event\nset\n");

    std::vector<std::string> messages;
    char buffer[1024];
    ssize_t n;
    // The probe has already ended, so whatever it sent is queued; the receive that finds the queue
    // empty returns -1 at once and ends the loop.
    while ((n = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    ::close(listener);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "READY=1");
    EXPECT_EQ(messages[1], "STATUS=<ODBC> (\xD0\xA8\xD0\xBB\xD1\x8E\xD0\xB7): state 1");
}

TEST(ReadyEvent, AFullNotifyQueueDropsTheMessageAndNeverHoldsTheTask) {
    testsupport::TempDir dir;
    std::string path = dir / "notify";
    int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A service manager that reads nothing: its queue is full before the task starts.
    int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The filler does not block, so the loop below ends with an error when the queue is full
    // instead of hanging the test.
    ASSERT_GE(filler, 0);
    int queued = 0;
    const auto* target = reinterpret_cast<sockaddr*>(&address);
    while (::sendto(filler, "X=1", 3, 0, target, sizeof address) == 3) ++queued;
    // EAGAIN shows that the loop ended because the queue was full and not for some other failure;
    // a count above zero shows that the address did accept messages.
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(queued, 0);

    // A send that waited would wait for ever: nobody reads.
    Probe probe("notify", {{"NOTIFY_SOCKET=" + path}});
    EXPECT_EQ(probe.finish(), 0);
    // The lost message is reported as an event that was not set, and the task still runs to its
    // normal end.
    EXPECT_EQ(probe.output(), "ready event\nnot set\n");
    ::close(filler);
    ::close(listener);
}

TEST(ServerTrace, RecordKeepsWhatWasRegistered) {
    static ServerTraceRecord record;
    std::string longName(400, 'n');
    EXPECT_EQ(strac_AllocServer(&record, 4242, 0, longName.c_str(), "type"), 1);
    EXPECT_EQ(record.processId, 4242u);
    // A name of 400 characters is cut to 259, and reading it back as a C string shows that the
    // terminator is there.
    EXPECT_EQ(std::string(record.traceName), longName.substr(0, 259));
    EXPECT_STREQ(record.typeText, "type");
    EXPECT_EQ(strac_SetServerState(&record, 1), 1);
    EXPECT_EQ(record.state, 1);
}

}  // namespace
