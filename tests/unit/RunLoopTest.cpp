#include <gtest/gtest.h>

#include <functional>

#include "tests/support/TaskFixture.h"
#include "tests/support/Texts.h"

namespace quillon {
namespace {

using testing::runTask;
namespace texts = testing::texts;

// A day's whole seconds, in milliseconds.
constexpr std::int64_t at(int hours, int minutes, int seconds, int milliseconds = 0) {
    return 1'700'000'000'000LL / 86'400'000 * 86'400'000 + ((hours * 60 + minutes) * 60 + seconds) * 1000LL +
           milliseconds;
}

struct Schedule {
    std::vector<std::int64_t> cycleStartsMs;  // when each cycle's evaluation ran
    std::string channels;
};

// Runs the task with one field, so that each cycle makes one evaluation.
// `duringCycle` may move the clock, as a long cycle or an operator does.
Schedule simulate(const std::string& periodOption, std::int64_t startMs, std::int64_t stopMs,
                  const std::function<void(std::int64_t& nowMs, int cycle)>& duringCycle = {}) {
    auto& host = fakehost::reset();
    fakeodbc::reset();
    host.templateText = "%CYCLE%";
    host.nowMs = startMs;
    host.stopAtMs = stopMs;
    Schedule schedule;
    host.onEvaluate = [&](const std::string&) {
        schedule.cycleStartsMs.push_back(fakehost::current().nowMs);
        if (duringCycle)
            duringCycle(fakehost::current().nowMs, static_cast<int>(schedule.cycleStartsMs.size()));
    };
    runTask({"PIPE", periodOption});
    schedule.channels = host.channels();
    return schedule;
}

std::vector<std::int64_t> seconds(const std::vector<std::int64_t>& ms) {
    std::vector<std::int64_t> whole;
    for (auto m : ms) whole.push_back(m / 1000);
    return whole;
}

TEST(RunLoop, FirstCycleAtTheNextBoundaryNeverAtStartUp) {
    // Ready at 10:15:02, within the first five seconds of its slot.
    Schedule s = simulate("-p60", at(10, 15, 2), at(10, 18, 30));
    EXPECT_EQ(seconds(s.cycleStartsMs),
              (std::vector<std::int64_t>{at(10, 16, 0) / 1000, at(10, 17, 0) / 1000, at(10, 18, 0) / 1000}));
    // Each within about 100 ms of its boundary.
    for (auto ms : s.cycleStartsMs) EXPECT_LE(ms % 60'000, 100);
}

TEST(RunLoop, BoundariesFollowThePeriodFromTheEpoch) {
    for (int period : {1, 7, 60, 3600}) {
        const std::int64_t start = at(9, 59, 58, 30);
        Schedule s = simulate("-p" + std::to_string(period), start, start + 4LL * period * 1000 + 500);
        ASSERT_EQ(s.cycleStartsMs.size(), 4u) << period;
        for (auto ms : s.cycleStartsMs) {
            EXPECT_EQ(ms / 1000 % period, 0) << period;
            EXPECT_LE(ms % 1000, 100) << period;
        }
    }
}

TEST(RunLoop, WaitsEndAtTheBoundaryAndNoneIsLongerThanThePoll) {
    struct Case {
        int period;
        std::int64_t startMs;
    };
    // Starts just after a boundary, just before one, and off the 100 ms grid.
    for (const Case& c : {Case{1, at(10, 0, 0, 30)}, Case{1, at(10, 0, 0, 999)}, Case{7, at(9, 59, 58, 1)},
                          Case{60, at(10, 0, 59, 950)}, Case{3600, at(9, 59, 59, 901)}}) {
        const std::int64_t slotMs = c.period * 1000LL;
        Schedule s = simulate("-p" + std::to_string(c.period), c.startMs, c.startMs + 3 * slotMs);
        const auto& host = fakehost::current();
        ASSERT_EQ(s.cycleStartsMs.size(), 3u) << c.period << " " << c.startMs;
        // A millisecond past the boundary, so that no clock read then shows the second before.
        for (auto ms : s.cycleStartsMs) EXPECT_EQ(ms % slotMs, 1) << c.period << " " << c.startMs;
        // The stop event and the keyboard are still looked at ten times a second.
        EXPECT_TRUE(host.entries("wait of").empty()) << host.entries("wait of").front();
        std::size_t shortWaits = 0;
        for (int wait : host.waitsAsked) shortWaits += wait < 100;
        EXPECT_LE(shortWaits, 2 * s.cycleStartsMs.size() + 1) << c.period << " " << c.startMs;
    }
}

TEST(RunLoop, CycleEndingJustBeforeABoundaryWaitsOnlyForTheRest) {
    Schedule s = simulate("-p1", at(10, 0, 0, 500), at(10, 0, 2, 500), [](std::int64_t& now, int cycle) {
        if (cycle == 1) now = at(10, 0, 1, 999);
    });
    EXPECT_EQ(s.cycleStartsMs, (std::vector<std::int64_t>{at(10, 0, 1, 1), at(10, 0, 2, 1)}));
}

TEST(RunLoop, OffsetFiveRunsSixSkips) {
    // Cycle 1 begins at 10:01:00 and ends 5 s into the next slot: it runs.
    // Cycle 2 begins then and ends 6 s into the next slot: that slot is skipped.
    Schedule s = simulate("-p60", at(10, 0, 30), at(10, 5, 30), [](std::int64_t& now, int cycle) {
        if (cycle == 1) now = at(10, 2, 5);
        if (cycle == 2) now = at(10, 3, 6);
    });
    EXPECT_EQ(seconds(s.cycleStartsMs),
              (std::vector<std::int64_t>{at(10, 1, 0) / 1000, at(10, 2, 5) / 1000, at(10, 4, 0) / 1000,
                                         at(10, 5, 0) / 1000}));
}

TEST(RunLoop, OverrunningCycleWithAShortPeriodRunsNextAtOnce) {
    // Period 1: a cycle that lasts 2.5 s is followed by the next after only the wait.
    Schedule s = simulate("-p1", at(10, 0, 0, 500), at(10, 0, 8), [](std::int64_t& now, int cycle) {
        if (cycle == 1) now += 2500;
    });
    ASSERT_GE(s.cycleStartsMs.size(), 2u);
    EXPECT_EQ(s.cycleStartsMs[0], at(10, 0, 1, 1));
    EXPECT_EQ(s.cycleStartsMs[1], at(10, 0, 3, 601));
}

TEST(RunLoop, OffsetIsTakenFromASecondReadingOfTheClock) {
    // The offset comes from a second reading of the clock, not from the one
    // that found the slot new. Each case: a cycle ends so that the due test's
    // first reading falls on `firstReadMs`; the clock has moved on by 1 ms at
    // the second reading.
    struct Case {
        std::int64_t firstReadMs;  // within the slot that begins at `boundary`
        bool runs;
    };
    const std::int64_t boundary = at(10, 1, 0) / 7000 * 7000 + 7000;
    for (const Case& c : {Case{boundary + 5999, false}, Case{boundary + 5998, true}}) {
        std::int64_t target = c.firstReadMs;
        Schedule s =
            simulate("-p7", boundary - 7000 - 3000, boundary + 7000 + 500, [&](std::int64_t& now, int cycle) {
                if (cycle != 1) return;
                now = target - 100;  // the next poll's wait of 100 ms ends on target
                fakehost::current().onClockRead = [target](std::int64_t& clock) {
                    if (clock == target) clock += 1;
                };
            });
        ASSERT_GE(s.cycleStartsMs.size(), 2u) << c.firstReadMs;
        EXPECT_EQ(s.cycleStartsMs[0], boundary - 7000 + 1);
        if (c.runs)
            EXPECT_EQ(s.cycleStartsMs[1] / 1000, c.firstReadMs / 1000) << "offset 5 runs";
        else
            EXPECT_EQ(s.cycleStartsMs[1], boundary + 7000 + 1) << "offset 6 at the second reading skips";
    }
}

TEST(RunLoop, ClockSetBackMakesASlotNewAgain) {
    Schedule s = simulate("-p60", at(10, 0, 30), at(10, 2, 30), [](std::int64_t& now, int cycle) {
        if (cycle == 2) now = at(10, 0, 59, 500);  // set back from 10:02:00
    });
    EXPECT_EQ(seconds(s.cycleStartsMs),
              (std::vector<std::int64_t>{at(10, 1, 0) / 1000, at(10, 2, 0) / 1000, at(10, 1, 0) / 1000,
                                         at(10, 2, 0) / 1000}));
}

TEST(RunLoop, PeriodBelowOneRunsASingleCycle) {
    for (const char* option : {"-p0", "-p-5"}) {
        Schedule s = simulate(option, at(10, 0, 33, 300), INT64_MAX);
        EXPECT_EQ(s.cycleStartsMs, (std::vector<std::int64_t>{at(10, 0, 33, 400)})) << option;
        EXPECT_NE(s.channels.find("|d:" + std::string(texts::kEndShortPeriod) + "|"), std::string::npos);
    }
    // A stop already there at the first poll ends the task before any cycle.
    Schedule stopped = simulate("-p0", at(10, 0, 0), 0);
    EXPECT_TRUE(stopped.cycleStartsMs.empty());
}

TEST(RunLoop, KeyWinsOverStopAtTheSamePoll) {
    auto& host = fakehost::reset();
    fakeodbc::reset();
    host.keyAtMs = host.stopAtMs = 0;
    runTask({"PIPE"});
    EXPECT_EQ(host.entries("readKey").size(), 1u);
    EXPECT_EQ(host.entries("d:").back(), "d:" + std::string(texts::kEndByKey));
    EXPECT_TRUE(host.entries("d:" + std::string(texts::kEndByRequest)).empty());
}

TEST(RunLoop, StopDuringACycleLetsItEnd) {
    auto& host = fakehost::reset();
    fakeodbc::reset();
    host.templateText = "%A%;%B%";
    host.nowMs = at(10, 0, 59, 950);
    host.stopAtMs = at(10, 1, 0, 60);  // comes while the first field is evaluated
    host.onEvaluate = [](const std::string&) { fakehost::current().nowMs += 50; };
    runTask({"PIPE", "-p60"});
    EXPECT_EQ(host.entries("eval").size(), 2u);
    EXPECT_EQ(fakeodbc::executed(), (std::vector<std::string>{"ERR", "ERR"}));
    EXPECT_EQ(host.entries("d:").back(), "d:" + std::string(texts::kEndByRequest));
}

TEST(RunLoop, FailedWaitsDoNotEndTheLoop) {
    auto& host = fakehost::reset();
    fakeodbc::reset();
    host.waitFails = true;
    host.keyAtMs = at(10, 0, 3);
    host.nowMs = at(10, 0, 0);
    runTask({"PIPE", "-p60"});
    EXPECT_EQ(host.entries("d:").back(), "d:" + std::string(texts::kEndByKey));
}

}  // namespace
}  // namespace quillon
