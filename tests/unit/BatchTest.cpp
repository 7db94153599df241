/*
 * Runs the whole task, from template text to journal, against a fake TM host and a scripted ODBC
 * driver manager. A test queues execution outcomes, sets the template and runs the task, then
 * compares the journal text, the statements that reached the driver and the number of connections.
 * Outcomes are used up one per execution, in order, so a repeated statement takes the next queued
 * one. Both fakes keep global state, which has to be reset before each run that counts entries.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "database/StatementBatch.h"
#include "tests/support/TaskFixture.h"
#include "tests/support/Texts.h"

namespace quillon {
namespace {

using fakeodbc::DiagRecord;
using fakeodbc::Outcome;
using testing::entry;
using testing::journalFrom;
using testing::line;
using testing::runTask;
namespace texts = testing::texts;

const DiagRecord kLinkLost{"08S01", 26, "[drv] link lost"};
// The %s must come out in the journal as it stands, which shows that driver text is not used as a
// printf format.
const DiagRecord kSyntax{"42000", 1, "[drv] syntax error near %s"};

// The echo of one statement as journalFrom shows it.
std::string executing(std::string_view statement) { return line("d", texts::executingSql(statement)); }

// The state line that the session builds for one record of the fake driver manager.
std::string stateLine(const DiagRecord& record) {
    // kLinkLost, for example, gives "SQLSTATE 08S01, native 26, origin ISO 9075/ISO 9075". The
    // record's message is not part of this line; the tests expect it in the kExecError line
    // before.
    return "SQLSTATE " + record.state + ", native " + std::to_string(record.native) +
           ", origin ISO 9075/ISO 9075\n";
}

// With `dead` left false, the session can tell a lost link only from the records themselves.
Outcome failing(std::vector<DiagRecord> records, bool dead = false) {
    Outcome outcome;
    outcome.failure = std::move(records);
    outcome.connectionDead = dead;
    return outcome;
}

// The column count is set apart from the data: a row may be shorter, and its missing columns are
// then NULL. Tests with other widths pass their own count, and 0 means no result set.
Outcome rows(std::vector<std::vector<std::optional<std::string>>> data, int columns = 5) {
    Outcome outcome;
    outcome.columns = columns;
    outcome.rows = std::move(data);
    return outcome;
}

// One cycle of `batchTemplate`, then the journal from the first statement line,
// without the journal of the task's end.
std::string cycle(const std::string& batchTemplate) {
    // For templates that execute at least one statement, as the text starts at the first statement
    // line. The end line must be there too: otherwise find gives npos and erase throws
    // std::out_of_range, which fails the test.
    fakehost::current().templateText = batchTemplate;
    runTask({"PIPE", "-p0"});
    std::string text = journalFrom(entry("d", texts::kExecutingSql));
    text.erase(text.find(entry("d", texts::kEndShortPeriod)));
    return text;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::reset();
        fakeodbc::reset();
    }
    // Checked after each test, so the paths through failures and reopens must free their handles
    // as well.
    void TearDown() override { EXPECT_EQ(fakeodbc::liveHandles(), 0); }
};

// Cutting at ";" gives six pieces here, of which four are empty or blank. The two others lose the
// blanks at both ends, while the line break inside "UPDATE B\n  x" is kept.
TEST_F(Batch, CutTrimAndSkipEmptyPieces) {
    EXPECT_EQ(cycle(";  INSERT A ;\n \t;;\r\n  UPDATE B\n  x  ; \n"),
              executing("INSERT A") + executing("UPDATE B\n  x"));
    EXPECT_EQ(fakeodbc::executed(), (std::vector<std::string>{"INSERT A", "UPDATE B\n  x"}));
}

TEST_F(Batch, EmptyBatchTouchesNothing) {
    fakehost::current().templateText = " ;\n; ";
    runTask({"PIPE", "-p0"});
    EXPECT_TRUE(fakehost::current().entries(entry("d", texts::kExecutingSql)).empty());
    EXPECT_TRUE(fakeodbc::executed().empty());
}

// A semicolon inside quotes cuts as well: the one INSERT becomes "INSERT INTO t VALUES ('a" and
// "b')". The first takes the queued failure and the second finds the queue empty and succeeds.
// State 42000 does not count as a lost link, so the start-up connection stays the only one.
TEST_F(Batch, OrdinaryFailureGoesOnWithTheNextStatement) {
    fakeodbc::pushOutcome(failing({kSyntax}));
    std::string journal = cycle("INSERT INTO t VALUES ('a;b')");
    EXPECT_EQ(journal, executing("INSERT INTO t VALUES ('a") +
                           line("e", texts::kExecError, "[drv] syntax error near %s\n") +
                           line("e", stateLine(kSyntax)) + executing("b')"));
    EXPECT_EQ(fakeodbc::connects(), 1);
}

// Only the first execution has a queued outcome, so the repeat and INSERT B succeed. The two
// connects are the one at start-up and the reopen.
TEST_F(Batch, LostLinkReopensAndRunsTheStatementOnceMore) {
    fakeodbc::pushOutcome(failing({kLinkLost}));
    EXPECT_EQ(cycle("INSERT A; INSERT B"),
              executing("INSERT A") + line("e", texts::kExecError, "[drv] link lost\n") +
                  line("e", stateLine(kLinkLost)) + line("m", texts::kClosingDatabase) +
                  line("m", texts::kReopeningDatabase) + executing("INSERT A") + executing("INSERT B"));
    EXPECT_EQ(fakeodbc::executed(), (std::vector<std::string>{"INSERT A", "INSERT A", "INSERT B"}));
    EXPECT_EQ(fakeodbc::connects(), 2);
}

TEST_F(Batch, ReopenWarnsAsStartUpDoesWhenReadOnlyIsNotKept) {
    fakeodbc::ignoreAccessMode();
    fakeodbc::pushOutcome(failing({kLinkLost}));
    fakehost::current().templateText = "INSERT A";
    runTask({"PIPE", "-p0", "-ro"});
    const std::string warning = line("e", texts::kReadOnlyRefused);
    const std::string startUp = line("m", texts::kTmConnected) + warning + line("m", texts::kDatabaseOpen);
    EXPECT_EQ(journalFrom(entry("m", texts::kTmConnected)).substr(0, startUp.size()), startUp);
    // The warning follows the echo of the statement: the reopening line and the echo are written
    // before the new connection is made.
    EXPECT_EQ(journalFrom(entry("m", texts::kReopeningDatabase)),
              line("m", texts::kReopeningDatabase) + executing("INSERT A") + warning +
                  line("d", texts::kEndShortPeriod) + "rxlDisconnect 7\n");
}

// An execution that loses the link again right after the reopen is not tried a third time. The
// batch still goes on, and INSERT B gets a new connection without a reopening line in the journal.
TEST_F(Batch, LostLinkTwiceGivesTheStatementUp) {
    fakeodbc::pushOutcome(failing({kLinkLost}));
    fakeodbc::pushOutcome(failing({kLinkLost}));
    std::string journal = cycle("INSERT A; INSERT B");
    const std::string lastTry = executing("INSERT A") + line("e", texts::kExecError, "[drv] link lost\n");
    // The journal starts with the first try, which has the same text as `lastTry`. Searching from
    // position 10 skips it and finds the second.
    EXPECT_EQ(journal.substr(journal.find(lastTry, 10)), lastTry + line("e", stateLine(kLinkLost)) +
                                                             line("m", texts::kClosingDatabase) +
                                                             executing("INSERT B"));
    EXPECT_EQ(fakeodbc::executed(), (std::vector<std::string>{"INSERT A", "INSERT A", "INSERT B"}));
    // Start-up, the reopen for the second try, and the connection for INSERT B.
    EXPECT_EQ(fakeodbc::connects(), 3);
}

TEST_F(Batch, LostLinkFoundInAnyRecordOrByADeadConnection) {
    // In the first case the telling record comes second, behind a general error. In the second no
    // record has a connection state, and only SQL_ATTR_CONNECTION_DEAD gives the loss away.
    const std::vector<Outcome> outcomes = {
        failing({{"HY000", 7, "general"}, kLinkLost}),
        failing({{"57P01", 7, "terminating connection due to administrator command"}}, true),
    };
    for (const auto& outcome : outcomes) {
        // Each case needs fresh fakes, or the entries and executions of the case before would be
        // counted again.
        SetUp();
        fakeodbc::pushOutcome(outcome);
        cycle("INSERT A");
        EXPECT_EQ(fakehost::current().entries(entry("m", texts::kReopeningDatabase)).size(), 1u);
        EXPECT_EQ(fakeodbc::executed().size(), 2u);
    }
}

TEST_F(Batch, FailedReopenDropsTheRestOfTheBatch) {
    fakeodbc::pushOutcome(failing({kLinkLost}));
    // Start-up's open is over once the cycle evaluates its field: the reopen fails.
    fakehost::current().values["X"] = {1, "1"};
    // This runs once per evaluated field and queues one connect failure each time; the template
    // has a single field, so exactly one connect fails.
    fakehost::current().onEvaluate = [](const std::string&) {
        fakeodbc::failNextConnect({{"08001", 0, "[drv] server down"}});
    };
    fakehost::current().templateText = "INSERT %X%; INSERT B";
    runTask({"PIPE", "-p0"});
    EXPECT_EQ(journalFrom(entry("m", texts::kReopeningDatabase)),
              line("m", texts::kReopeningDatabase) + executing("INSERT 1") +
                  line("e", texts::kReopenError, "[drv] server down\n") + line("d", texts::kEndShortPeriod) +
                  "rxlDisconnect 7\n");
    // The second "INSERT 1" in the journal is only the echo before the failed connect; it never
    // reached the driver. INSERT B is neither echoed nor executed.
    EXPECT_EQ(fakeodbc::executed(), std::vector<std::string>{"INSERT 1"});
}

// The template has one field, so the evaluation count is also the cycle count. Cycles one and two
// end in an exception before any statement runs, and the third executes normally.
TEST_F(Batch, ALibraryThatThrowsOutsideAStatementEndsOnlyItsCycle) {
    auto& host = fakehost::current();
    host.values["X"] = {1, "1"};
    host.templateText = "INSERT %X%";
    int evaluations = 0;
    host.onEvaluate = [&](const std::string&) {
        ++evaluations;
        if (evaluations == 1) throw std::runtime_error("a library gave up");
        // An int is no std::exception and carries no text, so the journal can only show the fixed
        // kUnknownCycleException line.
        if (evaluations == 2) throw 42;
        // Moving the stop time to the present ends the task after this cycle; the cycle itself
        // still executes its statement.
        fakehost::current().stopAtMs = fakehost::current().nowMs;
    };
    runTask({"PIPE", "-p1"});
    EXPECT_EQ(evaluations, 3);
    EXPECT_EQ(host.entries("e:").size(), 2u);
    EXPECT_NE(host.channels().find("e:a library gave up\n"), std::string::npos) << host.channels();
    EXPECT_NE(host.channels().find(line("e", texts::kUnknownCycleException)), std::string::npos);
    EXPECT_EQ(fakeodbc::executed(), std::vector<std::string>{"INSERT 1"});
}

TEST_F(Batch, ErrorWithoutRecords) {
    Outcome outcome;
    outcome.failWithoutRecords = true;
    fakeodbc::pushOutcome(outcome);
    // Without records both error lines are left without driver text. Nothing points to a lost link
    // either, so the statement is not repeated and the batch goes on.
    EXPECT_EQ(cycle("INSERT A;INSERT B"),
              executing("INSERT A") + line("e", texts::kExecError) + line("e") + executing("INSERT B"));
}

TEST_F(Batch, RowsAreMappedToTelemetry) {
    // Rows with fewer than seven columns are filled up with NULLs. Those are echoed as empty
    // texts, each with its separating blank, hence the three blanks after "2.5".
    fakeodbc::pushOutcome(rows(
        {
            {"#TT", "1", "2", "3", "2.5"},
            {"#TC", "65537", "0x10", "010", "-2.7", "extra", std::nullopt},
            {"#TC", "1", "08", "1", "1"},   // 08 reads as 0: only echoed
            {"#tc", "0", "1", "1", "1e3"},  // kind tags are case-sensitive
            {"#TT", "99999999999", "1", "1", "3,5"},
            {std::nullopt, "1", "1", "1", "%s%n"},
        },
        7));
    // In the second row 65537 is sent as its low 16 bits, 1, and -2.7 as status -2, while the
    // detail line keeps 65537 and -2.7. In the fifth, 99999999999 is held at 2147483647, whose low
    // 16 bits are -1, and "3,5" reads as 3. A star follows only a row that was written. The row
    // with "08" has address 0 and gets no detail line, whereas an unknown tag with a valid address
    // gets the refused one.
    EXPECT_EQ(cycle("select * from t"), executing("select * from t") +
                                            "console:\n#TT 1 2 3 2.5   \n\n"
                                            "analog 1 2 3 2.5 N/A\n" +
                                            line("d", "#TT\t1\t2\t3\t2.5", texts::kRowTaken) +
                                            "console:*\n#TC 65537 0x10 010 -2.7 extra  \n\n"
                                            "status 1 16 8 -2 N/A 0\n" +
                                            line("d", "#TC\t65537\t16\t8\t-2.7", texts::kRowTaken) +
                                            "console:*\n#TC 1 08 1 1   \n\n#tc 0 1 1 1e3   \n\n" +
                                            line("d", "#tc\t0\t1\t1\t1000", texts::kRowRefused) +
                                            "console:\n#TT 99999999999 1 1 3,5   \n\n"
                                            "analog -1 1 1 3 N/A\n" +
                                            line("d", "#TT\t2147483647\t1\t1\t3", texts::kRowTaken) +
                                            "console:*\n 1 1 1 %s%n   \n\n" +
                                            line("d", "\t1\t1\t1\t0", texts::kRowRefused));
}

// Tag and address are valid here, so the refused line and the absent star come from the host's
// write result alone.
TEST_F(Batch, RefusedWritesAreReportedAsErrors) {
    fakehost::current().writeResult = 0;
    fakeodbc::pushOutcome(rows({{"#TT", "1", "1", "1", "4"}}));
    std::string journal = cycle("SELECT 1");
    EXPECT_NE(journal.find(entry("d", "#TT\t1\t1\t1\t4", texts::kRowRefused)), std::string::npos);
    EXPECT_EQ(journal.find("console:*"), std::string::npos);
}

TEST_F(Batch, ShortRowsAndEmptyResults) {
    fakeodbc::pushOutcome(rows({{"#TT", "1", "1", "1"}}, 4));  // value 0.0 is sent
    fakeodbc::pushOutcome(rows({{"#TT", "1", "1"}}, 3));       // address 3 missing: echoed only
    fakeodbc::pushOutcome(rows({}));                           // no rows: nothing at all
    fakeodbc::pushOutcome(rows({}, 0));                        // no result set at all
    std::string journal = cycle("SELECT a;SELECT b;SELECT c;{call d}");
    // A missing value column reads as 0 and is sent, but a missing third address reads as 0 and is
    // invalid, so that row is only echoed. The last two statements leave nothing but their own
    // echo.
    EXPECT_EQ(journal, executing("SELECT a") +
                           "console:\n#TT 1 1 1 \n\n"
                           "analog 1 1 1 0 N/A\n" +
                           line("d", "#TT\t1\t1\t1\t0", texts::kRowTaken) + "console:*\n" +
                           executing("SELECT b") + "console:\n#TT 1 1 \n\n" + executing("SELECT c") +
                           executing("{call d}"));
}

// Unlike a loss in the execution itself, a loss during the fetch is retried up to
// kMaxReopensPerStatement times.
TEST_F(Batch, LinkLostWhileRowsAreReadStartsTheQueryAgainWithinABound) {
    // Each time the rows are read the link drops after the first row.
    for (int i = 0; i < 10; ++i) {
        // The number queued has to match the first run plus the reopens. With fewer, the last run
        // would succeed; one left over would go to INSERT B, lose the link there and raise the
        // counts below.
        Outcome outcome = rows({{"#TT", "1", "1", "1", "1"}, {"#TT", "1", "1", "2", "2"}});
        outcome.failFetchAtRow = 1;
        outcome.fetchFailure = {kLinkLost};
        fakeodbc::pushOutcome(outcome);
    }
    cycle("SELECT 1; INSERT B");
    auto& host = fakehost::current();
    EXPECT_EQ(host.entries(entry("m", texts::kReopeningDatabase)).size(),
              static_cast<std::size_t>(kMaxReopensPerStatement));
    // One more than the reopens: the last loss closes the connection, and then the statement is
    // given up.
    EXPECT_EQ(host.entries(entry("m", texts::kClosingDatabase)).size(),
              static_cast<std::size_t>(kMaxReopensPerStatement + 1));
    // The first row reached the TM server once per run: the rows before a loss are written again.
    EXPECT_EQ(host.entries("analog 1 1 1 1").size(), static_cast<std::size_t>(kMaxReopensPerStatement + 1));
    EXPECT_EQ(fakeodbc::executed().back(), "INSERT B");
}

TEST_F(Batch, MemoryRunningOutWhileRowsAreRead) {
    Outcome outcome = rows({{"#TT", "1", "1", "1", "1"}, {"#TT", "1", "1", "2", "2"}});
    // This takes effect in SQLGetData, which reads the columns as long as the test does not call
    // readBoundColumns().
    outcome.badAllocAtRow = 1;
    fakeodbc::pushOutcome(outcome);
    std::string journal = cycle("SELECT 1; INSERT B");
    // The next statement's echo comes directly after the error line, so the query is not started
    // again. The row already read stays written, and the connection is kept.
    EXPECT_NE(journal.find(line("e", texts::kOutOfMemory) + entry("d", texts::executingSql("INSERT B"))),
              std::string::npos);
    EXPECT_EQ(fakehost::current().entries("analog").size(), 1u);
    EXPECT_EQ(fakeodbc::connects(), 1);
}

}  // namespace
}  // namespace quillon
