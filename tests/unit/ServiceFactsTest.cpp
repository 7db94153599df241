// What the task tells a service manager: the steps of each cycle, the lost
// database, the slots, and the start of the stop.
#include <gtest/gtest.h>

#include "tests/support/TaskFixture.h"

namespace quillon {
namespace {

using fakeodbc::DiagRecord;
using fakeodbc::Outcome;
using testing::runTask;

const DiagRecord kLinkLost{"08S01", 26, "[drv] link lost"};

Outcome failing(std::vector<DiagRecord> records) {
    Outcome outcome;
    outcome.failure = std::move(records);
    return outcome;
}

// The facts told, keep-alives left out.
std::vector<std::string> facts() {
    std::vector<std::string> out;
    for (const auto& fact : fakehost::current().service) {
        if (fact != "alive") out.push_back(fact);
    }
    return out;
}

class ServiceFacts : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::reset();
        fakeodbc::reset();
    }
};

TEST_F(ServiceFacts, EachStatementAndRowOfACycleIsCounted) {
    auto& host = fakehost::current();
    host.nowMs = 1'000'000'500;
    fakeodbc::pushOutcome({});                    // INSERT A
    fakeodbc::pushOutcome(failing({kLinkLost}));  // INSERT B, lost, then run again
    fakeodbc::pushOutcome({});
    fakeodbc::pushOutcome(failing({{"42000", 1, "[drv] syntax"}}));  // INSERT C
    Outcome rows;
    rows.columns = 5;
    rows.rows = {{"#TT", "1", "2", "3", "1.5"}, {"#XX", "1", "2", "3", "1"}, {"#TT", "1", "0", "3", "1"}};
    fakeodbc::pushOutcome(rows);
    host.templateText = "INSERT A; INSERT B; INSERT C; SELECT x";
    runTask({"PIPE", "-p0"});
    EXPECT_EQ(facts(), (std::vector<std::string>{"begins 1000000", "statementDone", "lost [drv] link lost\n",
                                                 "statementDone", "statementFailed", "rowRead",
                                                 "valueWritten", "rowRead", "valueRefused", "rowRead",
                                                 "statementDone", "ends 0", "stopping"}));
}

TEST_F(ServiceFacts, AFailedReopenIsALostDatabaseAndAFailedStatement) {
    auto& host = fakehost::current();
    fakeodbc::pushOutcome(failing({kLinkLost}));
    host.values["X"] = {1, "1"};
    host.onEvaluate = [](const std::string&) {
        fakeodbc::failNextConnect({{"08001", 0, "[drv] server down"}});
    };
    host.templateText = "INSERT %X%; INSERT B";
    runTask({"PIPE", "-p0"});
    const auto told = facts();
    ASSERT_EQ(told.size(), 6u);
    EXPECT_EQ(told[1], "lost [drv] link lost\n");
    EXPECT_EQ(told[2], "lost [drv] server down\n");
    EXPECT_EQ(told[3], "statementFailed");
    EXPECT_EQ(told[4], "ends 0");
}

TEST_F(ServiceFacts, ACycleInASlotNamesItsSlotAndTheNextOne) {
    auto& host = fakehost::current();
    host.nowMs = 600'000'000 - 2'000;  // two seconds before a boundary of -p60
    host.stopAtMs = 600'000'000 + 30'000;
    host.templateText = "INSERT A";
    host.onEvaluate = {};
    fakeodbc::pushOutcome({});
    runTask({"PIPE", "-p60"});
    EXPECT_EQ(facts(),
              (std::vector<std::string>{"begins 600000", "statementDone", "ends 600060", "stopping"}));
    // The run loop keeps a watchdog fed while it polls.
    EXPECT_GT(host.service.size(), 100u);
}

}  // namespace
}  // namespace quillon
