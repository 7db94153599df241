// The session against the scripted driver manager: failures no real driver
// gives on demand, and that every handle is given back.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/DatabaseSession.h"
#include "fake_odbc.h"
#include "host/Odbc.h"
#include "tests/support/Texts.h"

namespace quillon {
namespace {

using fakeodbc::DiagRecord;
using fakeodbc::Outcome;

// Sessions and result sets belong in the test bodies. As members of the fixture they would still
// be alive in TearDown, and their handles would count as leaked.
class SessionFake : public ::testing::Test {
protected:
    void SetUp() override { fakeodbc::reset(); }
    // Checked after the test body, when every session and result set is gone.
    void TearDown() override { EXPECT_EQ(fakeodbc::liveHandles(), 0); }
};

// Runs one statement that fails as scripted and returns the error. The outcome can be queued
// before the open because opening executes no statement, so the INSERT gets it. The session is
// gone when the caller looks at the error, which must therefore stand on its own.
DatabaseError executeFailure(const Outcome& outcome) {
    fakeodbc::pushOutcome(outcome);
    DatabaseSession session;
    session.open("DSN=fake", false);
    try {
        session.executeDirect("INSERT INTO t VALUES (1)");
    } catch (const DatabaseError& error) {
        return error;
    }
    ADD_FAILURE() << "the statement did not fail";
    // Reached only when nothing was thrown. The failure is already noted, and an error without
    // records lets the caller go on.
    return DatabaseError({});
}

TEST_F(SessionFake, ErrorTextsAndLostLinkFromAllRecords) {
    struct Case {
        const char* name;
        std::vector<DiagRecord> records;
        bool connectionDead;
        std::string messageText;
        std::string stateText;
        bool lostLink;
    };
    // A link counts as lost when any record has state 08S01 or when the driver calls the
    // connection dead; either is enough. In the second case 08S01 stands behind HY000 and the
    // connection is not called dead, yet the answer is true. A message that ends in a line end
    // gets no second one, and 3000 characters must arrive uncut.
    const std::vector<Case> cases{
        {"plain failure",
         {{"42S02", 7, "no such table"}},
         false,
         "no such table\n",
         "SQLSTATE 42S02, native 7, origin ISO 9075/ISO 9075\n",
         false},
        {"08S01 in the second record",
         {{"HY000", -1, "server closed the connection"}, {"08S01", 26, "communication link failure"}},
         false,
         "server closed the connection\ncommunication link failure\n",
         "SQLSTATE HY000, native -1, origin ISO 9075/ISO 9075\n"
         "SQLSTATE 08S01, native 26, origin ISO 9075/ISO 9075\n",
         true},
        {"dead connection without 08S01",
         {{"57P01", 0, "terminating connection"}},
         true,
         "terminating connection\n",
         "SQLSTATE 57P01, native 0, origin ISO 9075/ISO 9075\n",
         true},
        {"message with format characters",
         {{"22001", 1, "100% %s %n \xC0\xFF"}},
         false,
         "100% %s %n \xC0\xFF\n",
         "SQLSTATE 22001, native 1, origin ISO 9075/ISO 9075\n",
         false},
        {"message that ends in a line end",
         {{"42601", 7, "syntax error\n"}, {"HY000", 1, "next\n"}},
         false,
         "syntax error\nnext\n",
         "SQLSTATE 42601, native 7, origin ISO 9075/ISO 9075\nSQLSTATE HY000, native 1, origin ISO 9075/ISO "
         "9075\n",
         false},
        {"message longer than the first buffer",
         {{"HY000", 2, std::string(3000, 'm')}},
         false,
         std::string(3000, 'm') + "\n",
         "SQLSTATE HY000, native 2, origin ISO 9075/ISO 9075\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        outcome.failure = c.records;
        // Scripted apart from the records, so that 57P01 can come with a dead connection although
        // its state alone does not say so.
        outcome.connectionDead = c.connectionDead;
        const DatabaseError error = executeFailure(outcome);
        // The records are kept as the driver gave them; the texts are built from them.
        ASSERT_EQ(error.records().size(), c.records.size());
        // The size was asserted first, so the index is valid in both lists.
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(error.records()[i].state, c.records[i].state);
            EXPECT_EQ(error.records()[i].native, c.records[i].native);
            // The message stays as given: "syntax error\n" keeps its line end here, and one
            // without gets its line end only in messageText.
            EXPECT_EQ(error.records()[i].message, c.records[i].message);
            // The cases do not set the origin; the fake supplies this one for all records.
            EXPECT_EQ(error.records()[i].classOrigin, "ISO 9075");
        }
        EXPECT_EQ(error.messageText(), c.messageText);
        EXPECT_EQ(error.stateText(), c.stateText);
        EXPECT_EQ(error.connectionDead(), c.connectionDead);
        EXPECT_EQ(error.isLostLink(), c.lostLink);
    }
}

TEST_F(SessionFake, ErrorWithoutRecordsHasEmptyTexts) {
    Outcome outcome;
    // The driver reports a failure but has no record to explain it. An error must still be thrown,
    // and with no 08S01 and no dead connection it is not a lost link.
    outcome.failWithoutRecords = true;
    const DatabaseError error = executeFailure(outcome);
    EXPECT_EQ(error.stateText(), "");
    EXPECT_EQ(error.messageText(), "");
    EXPECT_FALSE(error.isLostLink());
}

TEST_F(SessionFake, FailedOrEmptyConnectLeavesTheSessionClosed) {
    // Two connects are scripted ahead: the first open fails with these records, the second
    // succeeds but yields no connection.
    fakeodbc::failNextConnect({{"08001", 101, "could not connect"}, {"01S00", 0, "invalid attribute"}});
    fakeodbc::connectNextWithoutConnection();
    DatabaseSession session;
    try {
        session.open("DSN=fake", false);
        ADD_FAILURE() << "the open did not fail";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.messageText(), "could not connect\ninvalid attribute\n");
        EXPECT_EQ(error.stateText(),
                  "SQLSTATE 08001, native 101, origin ISO 9075/ISO 9075\n"
                  "SQLSTATE 01S00, native 0, origin ISO 9075/ISO 9075\n");
        // 08001 means that no connection came about, so there was no link to lose.
        EXPECT_FALSE(error.isLostLink());
    }
    EXPECT_FALSE(session.isOpen());
    // The handle of the failed connection must be freed at once, not when the session ends.
    EXPECT_EQ(fakeodbc::liveHandles(), 1);  // the environment alone

    try {
        session.open("DSN=fake", false);
        ADD_FAILURE() << "an open without a connection did not fail";
    } catch (const DatabaseError& error) {
        // The driver gave no record here, so the message is the session's own and there is no
        // state to show.
        EXPECT_EQ(error.messageText(), testing::texts::kNoConnection);
        EXPECT_EQ(error.stateText(), "");
    }
    EXPECT_FALSE(session.isOpen());
    // Neither attempt counts as a connect; the third open makes it 1.
    EXPECT_EQ(fakeodbc::connects(), 0);

    session.open("DSN=fake", true);
    EXPECT_TRUE(session.isOpen());
    EXPECT_TRUE(session.accessModeKept());  // this driver keeps the mode
    EXPECT_EQ(fakeodbc::connects(), 1);
}

TEST_F(SessionFake, RowsAreReadWholeAndNullIsEmpty) {
    const std::string longText(5000, 'L');
    Outcome outcome;
    outcome.columns = 3;
    // The first row has a NULL in the middle and a text of 5000 characters. The second has two
    // values for three columns, and its missing third reads as empty below.
    outcome.rows = {{"1", std::nullopt, longText}, {"2", "b"}};

    DatabaseSession session;
    session.open("DSN=fake", false);
    // Executed before the outcome is queued; otherwise this statement would use up the rows meant
    // for the SELECT.
    session.executeDirect("UPDATE t SET a = 1");
    fakeodbc::pushOutcome(outcome);
    const auto rows = session.openResultSet("SELECT a, b, c FROM t");
    ASSERT_EQ(rows->columnCount(), 3);
    ASSERT_FALSE(rows->isAtEnd());
    EXPECT_EQ(rows->columnText(0), "1");
    EXPECT_EQ(rows->columnText(1), "");
    EXPECT_EQ(rows->columnText(2), longText);
    rows->moveNext();
    EXPECT_EQ(rows->columnText(1), "b");
    EXPECT_EQ(rows->columnText(2), "");
    // Three columns have the indexes 0 to 2, so 3 is the first one outside.
    EXPECT_THROW(rows->columnText(3), DatabaseError);
    rows->moveNext();
    EXPECT_TRUE(rows->isAtEnd());
    // The texts reach the driver manager unchanged and in order; the open ran none.
    EXPECT_EQ(fakeodbc::executed(),
              (std::vector<std::string>{"UPDATE t SET a = 1", "SELECT a, b, c FROM t"}));
}

// A driver that reads bound columns again has every column bound: the row
// comes with the fetch, and what does not fit its part, or comes without a
// length, is read again whole.
TEST_F(SessionFake, BoundColumnsAreReadWholeAndBadLengthsFail) {
    // Set once, and in force for all three cases of the loop.
    fakeodbc::readBoundColumns();
    const std::string longText(5000, 'L');
    const std::string fillsThePart(127, 'x');  // with the terminating zero, a bound column's part
    struct Case {
        const char* name;
        std::optional<long> boundLength;  // the fake's length in place of the real one
        bool fails;
    };
    // SQL_NO_TOTAL is negative too, but it means that the length is unknown, so the value is read
    // again whole. Another negative length such as -5 has no meaning and must fail.
    for (const Case& c : {Case{"real lengths", std::nullopt, false}, Case{"no total", SQL_NO_TOTAL, false},
                          Case{"negative length", -5, true}}) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        outcome.columns = 4;
        // In the first row 127 characters and the zero just fit the part of 128; in the second,
        // one more character makes 128 and no longer fits. The second row also lacks its fourth
        // value, which reads as empty.
        outcome.rows = {{"1", std::nullopt, longText, fillsThePart}, {"2", "b", fillsThePart + "y"}};
        outcome.boundLength = c.boundLength;
        DatabaseSession session;
        session.open("DSN=fake", false);
        fakeodbc::pushOutcome(outcome);
        const auto rows = session.openResultSet("SELECT a, b, c, d FROM t");
        if (c.fails) {
            // Read before the failing column: the wrong length must not spoil a NULL in the same
            // row.
            EXPECT_EQ(rows->columnText(1), "");  // a NULL has no length to be wrong
            try {
                (void)rows->columnText(0);
                ADD_FAILURE() << "the length was taken";
            } catch (const DatabaseError& error) {
                EXPECT_EQ(error.messageText(), "The ODBC driver gave an invalid length for a column value\n");
            }
            // The result set is left in the middle of its rows; its handles must be freed all the
            // same, as TearDown checks.
            continue;
        }
        EXPECT_EQ(rows->columnText(0), "1");
        EXPECT_EQ(rows->columnText(1), "");
        EXPECT_EQ(rows->columnText(2), longText);
        EXPECT_EQ(rows->columnText(3), fillsThePart);
        rows->moveNext();
        EXPECT_EQ(rows->columnText(0), "2");
        EXPECT_EQ(rows->columnText(1), "b");
        EXPECT_EQ(rows->columnText(2), fillsThePart + "y");
        EXPECT_EQ(rows->columnText(3), "");
        rows->moveNext();
        EXPECT_TRUE(rows->isAtEnd());
    }
}

TEST_F(SessionFake, FetchFailureAndMemoryExhaustionPassOut) {
    DatabaseSession session;
    session.open("DSN=fake", false);

    Outcome lost;
    lost.columns = 1;
    lost.rows = {{"1"}, {"2"}};
    // Rows count from 0: the first one is read normally, and the fetch of the second fails.
    lost.failFetchAtRow = 1;
    lost.fetchFailure = {{"01000", 0, "warning first"}, {"08S01", 0, "link lost"}};
    fakeodbc::pushOutcome(lost);
    auto rows = session.openResultSet("SELECT a FROM t");
    EXPECT_EQ(rows->columnText(0), "1");
    try {
        rows->moveNext();
        ADD_FAILURE() << "the fetch did not fail";
    } catch (const DatabaseError& error) {
        // The warning comes first, so looking at the first record alone would miss the 08S01
        // behind it.
        EXPECT_TRUE(error.isLostLink());
        EXPECT_EQ(error.messageText(), "warning first\nlink lost\n");
    }
    // Drops the result set after its failed fetch; the session goes on with the next statement.
    rows.reset();

    Outcome starved;
    starved.columns = 1;
    starved.rows = {{"1"}, {"2"}};
    // Here the fetch of the second row succeeds, and memory runs out when its column is read.
    starved.badAllocAtRow = 1;
    fakeodbc::pushOutcome(starved);
    rows = session.openResultSet("SELECT a FROM t");
    EXPECT_EQ(rows->columnText(0), "1");
    rows->moveNext();
    // Must arrive as bad_alloc and not turned into a DatabaseError, so that a caller can tell lack
    // of memory from a failure of the database.
    EXPECT_THROW(rows->columnText(0), std::bad_alloc);
    // After the exception the result set can still be closed and is then at its end.
    rows->close();
    EXPECT_TRUE(rows->isAtEnd());

    Outcome failedOpen;
    failedOpen.failure = {{"08S01", 0, "link lost"}};
    failedOpen.connectionDead = true;
    fakeodbc::pushOutcome(failedOpen);
    // The caller gets no result set to close, so the statement's handle has to be freed on the way
    // out.
    EXPECT_THROW(session.openResultSet("SELECT a FROM t"), DatabaseError);
    // session, result set and the statement handles of the failures are all freed (TearDown)
}

TEST_F(SessionFake, CloseFreesResultSetsTheSessionStillHolds) {
    Outcome outcome;
    outcome.columns = 1;
    outcome.rows = {{"1"}};
    fakeodbc::pushOutcome(outcome);
    auto session = std::make_unique<DatabaseSession>();
    session->open("DSN=fake", false);
    const auto rows = session->openResultSet("SELECT a FROM t");
    // No outcome is queued for this statement, so it succeeds without rows.
    const auto noRows = session->openResultSet("UPDATE t SET a = 2");
    EXPECT_TRUE(noRows->isAtEnd());
    session->close();
    EXPECT_FALSE(session->isOpen());
    // The one handle left is the environment's. The statements and the connection are freed
    // although both result set objects still exist.
    EXPECT_EQ(fakeodbc::liveHandles(), 1);
    // It stood on an unread row before; closing the session puts it at its end.
    EXPECT_TRUE(rows->isAtEnd());
    EXPECT_THROW(rows->columnText(0), DatabaseError);
    EXPECT_THROW(session->executeDirect("SELECT 1"), DatabaseError);
    session.reset();
    // The environment goes with the session, and the result sets that outlive it hold no handle.
    EXPECT_EQ(fakeodbc::liveHandles(), 0);
}

TEST_F(SessionFake, CloseRollsBackWhenTheDriverRefusesToDisconnect) {
    DatabaseSession session;
    session.open("DSN=fake", false);
    // The refusal is not scripted: it is this open transaction that keeps the fake from
    // disconnecting, as ODBC has it for SQLDisconnect. Close has to roll back and then disconnect.
    session.executeDirect("BEGIN");
    session.close();
    EXPECT_FALSE(session.isOpen());
    // The connection handle is gone, or the fake would still count it.
    EXPECT_EQ(fakeodbc::liveHandles(), 1);
    // The environment that was kept serves the new connection, and the count of 2 shows a real
    // second connect.
    session.open("DSN=fake", false);
    EXPECT_EQ(fakeodbc::connects(), 2);
}

}  // namespace
}  // namespace quillon
