// The status line that a service manager shows, and the watchdog's rule.
#include <gtest/gtest.h>

#include "platform/ServiceStatus.h"
#include "tests/support/Texts.h"

namespace {

using host::CycleStep;
using platform::ServiceStatus;
using platform::WatchdogRule;
namespace texts = quillon::testing::texts;

// 2026-12-30 15:31:00 UTC and the minute after it.
constexpr std::int64_t kSlot = 1798644660;
// One minute after kSlot: 15:32:00 UTC on the same day, so the status line shows it without a
// date.
constexpr std::int64_t kNext = kSlot + 60;

// Feeds the steps in list order. Order matters once a database loss is pending, since the steps
// that follow decide whether it is still shown.
void steps(ServiceStatus& status, std::initializer_list<CycleStep> list) {
    for (CycleStep s : list) status.step(s);
}

TEST(ServiceStatus, ACycleGivesItsCountsItsTimesAndTheNextSlot) {
    ServiceStatus status;
    EXPECT_EQ(status.text(), texts::kNoCycleYet);
    // The slot is in seconds, the actual start in milliseconds: 120 ms past the slot gives
    // "started 0.12 s late". The last argument is a separate millisecond reading, used only for
    // the duration.
    status.cycleBegins(kSlot, kSlot * 1000 + 120, 5000);
    EXPECT_EQ(status.text(), "Cycle 15:31:00 UTC running");
    // A failed statement counts as run too: two done and one failed give "3 run, 1 failed".
    steps(status,
          {CycleStep::statementDone, CycleStep::statementFailed, CycleStep::statementDone, CycleStep::rowRead,
           CycleStep::valueWritten, CycleStep::rowRead, CycleStep::valueRefused, CycleStep::rowRead});
    // 5310 - 5000 = 310 ms, shown as 0.31 s. The returned text is the finished line, with the next
    // slot at its end.
    EXPECT_EQ(status.cycleEnds(kNext, 5310),
              "Cycle 15:31:00 UTC: statements 3 run, 1 failed; rows 3 read; values 1 written, 1 refused; "
              "took 0.31 s, started 0.12 s late; next 15:32:00 UTC");

    // Counts are the cycle's own; a next slot on another day carries its date;
    // a single cycle has none.
    status.cycleBegins(kSlot + 30480, (kSlot + 30480) * 1000, 0);
    // 30480 s is 8 h 28 min, so the slot falls at 23:59:00 and the next one, 60 s later, at
    // midnight of the following day.
    EXPECT_EQ(status.cycleEnds(kSlot + 30540, 0),
              "Cycle 23:59:00 UTC: statements 0 run, 0 failed; rows 0 read; values 0 written, 0 refused; "
              "took 0.00 s, started 0.00 s late; next 2026-12-31 00:00:00 UTC");
    // A next slot of 0 means that no cycle follows.
    status.cycleBegins(kSlot, kSlot * 1000, 0);
    EXPECT_TRUE(status.cycleEnds(0, 0).ends_with("next none"));
}

TEST(ServiceStatus, ALostDatabaseStaysInFrontUntilAStatementReachesIt) {
    ServiceStatus status;
    status.cycleBegins(kSlot, kSlot * 1000, 0);
    // The first loss sets the time; a later one only the error.
    EXPECT_EQ(status.databaseLost("server closed\nthe connection\n", (kSlot + 4) * 1000),
              "Database lost since 15:31:04 UTC, last error: server closed the connection | "
              "Cycle 15:31:00 UTC running");
    // The byte EA is a code page 1251 letter and comes out as the two UTF-8 bytes D0 BA. The time
    // shown stays 15:31:04, although this loss is a second later.
    status.databaseLost("[psql]could not connect \xEA", (kSlot + 5) * 1000);
    // Coming after a loss in the same cycle, this failure is no proof that the database answers,
    // so the loss stays in front.
    status.step(CycleStep::statementFailed);
    EXPECT_TRUE(
        status.cycleEnds(kNext, 0).starts_with("Database lost since 15:31:04 UTC, last error: [psql]could "
                                               "not connect \xD0\xBA | Cycle 15:31:00 UTC: "))
        << status.text();

    // A statement that fails with an error of its own shows the database answers.
    status.cycleBegins(kNext, kNext * 1000, 0);
    status.step(CycleStep::statementFailed);
    EXPECT_EQ(status.cycleEnds(kNext + 60, 0).substr(0, 5), "Cycle");

    status.cycleBegins(kNext, kNext * 1000, 0);
    status.databaseLost("gone", kNext * 1000);
    // Success clears the loss even within the cycle that reported it, unlike a failure there.
    status.step(CycleStep::statementDone);  // reopened, and run again
    EXPECT_EQ(status.cycleEnds(kNext + 60, 0).substr(0, 5), "Cycle");
}

TEST(ServiceStatus, ALostTmServerIsToldOnceAndForgottenAtItsNextAnswer) {
    ServiceStatus status;
    // The result is empty when there is nothing new to tell, so it is asserted before it is
    // dereferenced.
    auto first = status.telemetryLost("no answer in time", kSlot * 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "TM server lost since 15:31:00 UTC, last error: no answer in time | " +
                          std::string(texts::kNoCycleYet));
    // A repeated loss returns nothing, yet the status text takes the new error and keeps the first
    // time.
    EXPECT_FALSE(status.telemetryLost("the connection broke", (kSlot + 1) * 1000));
    EXPECT_EQ(status.text(), "TM server lost since 15:31:00 UTC, last error: the connection broke | " +
                                 std::string(texts::kNoCycleYet));
    status.telemetryAnswered();
    EXPECT_EQ(status.text(), texts::kNoCycleYet);
}

TEST(StatusLine, IsOneShortLineOfUtf8) {
    // A run of control characters and blanks becomes one space, and none is left at the end. The
    // literal is split because "\x01c" would be read as a single hex escape.
    EXPECT_EQ(platform::statusLine("a\r\n\tb\x01"
                                   "c\n"),
              "a b c");
    const std::string longText(200, '\xC0');  // "А" in code page 1251: two bytes in UTF-8
    // The 200 letters become 400 bytes. The cut keeps 160 of them, 80 whole letters, and adds
    // three dots, so no letter is split.
    const std::string line = platform::statusLine(longText);
    EXPECT_EQ(line.size(), 160u + 3u);
    EXPECT_TRUE(line.ends_with("\xD0\x90..."));
}

// One environment and the half interval expected from it. A null string stands for a variable that
// is not set.
struct WatchdogCase {
    // Also used as the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* usec;
    const char* pid;
    // Microseconds divided by 2000: 30000000 gives 15000. The 1000 of "tiny" would give half a
    // millisecond and is raised to 1, so that the rule stays on.
    std::int64_t halfMs;  // 0: off
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class WatchdogSettings : public testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogSettings, AreTakenOnlyForThisProcess) {
    // 4242 plays the process's own id: a setting for 4243 is ignored, while one without an id
    // applies.
    auto rule = WatchdogRule::fromEnvironment(GetParam().usec, GetParam().pid, 4242);
    EXPECT_EQ(rule.enabled(), GetParam().halfMs > 0);
    if (rule.enabled()) {
        EXPECT_EQ(rule.halfIntervalMs(), GetParam().halfMs);
    }
}

INSTANTIATE_TEST_SUITE_P(Environment, WatchdogSettings,
                         testing::Values(WatchdogCase{"none", nullptr, nullptr, 0},
                                         WatchdogCase{"zero", "0", nullptr, 0},
                                         WatchdogCase{"malformed", "30s", nullptr, 0},
                                         WatchdogCase{"thirtySeconds", "30000000", nullptr, 15000},
                                         WatchdogCase{"forThisProcess", "2000000", "4242", 1000},
                                         WatchdogCase{"forAnotherProcess", "2000000", "4243", 0},
                                         WatchdogCase{"tiny", "1000", nullptr, 1}),
                         [](const testing::TestParamInfo<WatchdogCase>& p) {
                             return std::string(p.param.name);
                         });

// The rule remembers when it was last due, so the order of these calls matters. An interval of
// 1000000 microseconds makes the half 500 ms: after 10000 it is due again at 10500, not at 10499.
TEST(WatchdogRule, KeepAliveIsDueAtOnceThenEveryHalfInterval) {
    auto rule = WatchdogRule::fromEnvironment("1000000", nullptr, 1);
    EXPECT_TRUE(rule.due(10'000));
    EXPECT_FALSE(rule.due(10'499));
    EXPECT_TRUE(rule.due(10'500));
    EXPECT_FALSE(rule.due(10'999));
    EXPECT_TRUE(rule.due(12'000));
    // A rule that is off is not due even on its first call.
    EXPECT_FALSE(WatchdogRule::fromEnvironment(nullptr, nullptr, 1).due(10'000));
}

}  // namespace
