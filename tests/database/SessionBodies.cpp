// The behaviour of the session that every driver must show, one set of test
// bodies for each real database.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "Backend.h"
#include "database/DatabaseSession.h"

namespace quillon::test {
namespace {

// One or more lines "SQLSTATE <5 characters>, native <number>, origin <class>/<subclass>".
bool isStateText(const std::string& text) {
    // An error without records has an empty state text, which is not accepted here: the callers
    // expect at least one record.
    if (text.empty()) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // The last line needs its line end as well, so text left over after the final '\n' fails.
        if (end == std::string::npos) return false;
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // "SQLSTATE " takes 9 characters, so the state stands at 9 to 13 and the line needs at
        // least 14. The size check also keeps the loop below within the line.
        if (line.rfind("SQLSTATE ", 0) != 0 || line.size() < 14) return false;
        for (std::size_t i = 9; i < 14; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(line[i])) &&
                !std::isupper(static_cast<unsigned char>(line[i]))) {
                return false;
            }
        }
        // These 9 characters start at 14, which puts the native code at 23.
        if (line.compare(14, 9, ", native ") != 0) return false;
        std::size_t digits = 23;
        if (digits < line.size() && line[digits] == '-') ++digits;
        // Remembered behind the sign, so that a lone "-" without digits fails. For "-1" the scan
        // starts at 24 and ends at 25.
        const std::size_t firstDigit = digits;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        if (digits == firstDigit || line.compare(digits, 9, ", origin ") != 0) return false;
        // The search starts behind ", origin ", so a slash earlier in the line does not count.
        if (line.find('/', digits + 9) == std::string::npos) return false;
    }
    return true;
}

// Reads from the current row on and leaves the result set at its end. A result set stands on its
// first row once opened, so no moveNext comes before the first read. NULL and an empty string both
// arrive as "".
std::vector<std::vector<std::string>> readAll(ResultSet& rows) {
    std::vector<std::vector<std::string>> all;
    for (; !rows.isAtEnd(); rows.moveNext()) {
        std::vector<std::string> row;
        for (std::int16_t column = 0; column < rows.columnCount(); ++column)
            row.push_back(rows.columnText(column));
        all.push_back(std::move(row));
    }
    return all;
}

// The result set is gone on return; the rows handed back are copies of their own.
std::vector<std::vector<std::string>> query(DatabaseSession& session, const std::string& statement) {
    const auto rows = session.openResultSet(statement);
    return readAll(*rows);
}

// A value of `length` bytes whose pattern does not repeat at any buffer size a
// driver would choose, so that a lost or doubled part shows.
std::string longValue(std::size_t length) {
    std::string value;
    value.reserve(length);
    // With i * 7 alone the letters would repeat every 26 bytes. The term i / 13 stretches that to
    // 169 bytes, and a part of 1024 bytes is no multiple of it (6 * 169 = 1014), so losing one
    // shifts the letters.
    for (std::size_t i = 0; i < length; ++i) value += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return value;
}

}  // namespace

// Gives the test an empty table through a session of its own, which is closed before the test body
// opens another.
void SessionBodies::SetUp() {
    backend = GetParam().make();
    // The name of a parameterised test ends in "/buffered" or the like, and the slash becomes '_',
    // so the backends get separate tables. PostgreSQL keeps 63 bytes of a name: a test name much
    // longer than the present ones would lose the ending that tells the backends apart.
    table = "q_";
    for (const char c : std::string(testing::UnitTest::GetInstance()->current_test_info()->name())) {
        table += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    DatabaseSession session;
    session.open(backend->connectString(), false);
    // The tests leave their tables behind, so one from an earlier run has to go before the CREATE.
    session.executeDirect("DROP TABLE IF EXISTS " + table);
    session.executeDirect("CREATE TABLE " + table + " (id INTEGER, txt TEXT)");
}

TEST_P(SessionBodies, ExecutesStatementsAndReadsRowsToTheEnd) {
    DatabaseSession session;
    EXPECT_FALSE(session.isOpen());
    session.open(backend->connectString(), false);
    ASSERT_TRUE(session.isOpen());
    // No read-only mode was asked for, so there is none that the driver could have failed to keep.
    EXPECT_TRUE(session.accessModeKept());
    session.executeDirect("INSERT INTO " + table + " VALUES (1, 'one')");
    session.executeDirect("INSERT INTO " + table + " VALUES (2, NULL)");
    session.executeDirect("INSERT INTO " + table + " VALUES (-3, '')");

    const auto rows = session.openResultSet("SELECT id, txt, id * 10 FROM " + table + " ORDER BY id");
    EXPECT_EQ(rows->columnCount(), 3);
    // The order by id puts -3 first. The NULL of row 2 and the empty string of row -3 look the
    // same to the reader.
    const std::vector<std::vector<std::string>> expected{
        {"-3", "", "-30"}, {"1", "one", "10"}, {"2", "", "20"}};
    EXPECT_EQ(readAll(*rows), expected);
    // Past the end nothing more is fetched, and the result set stays at its end.
    rows->moveNext();
    EXPECT_TRUE(rows->isAtEnd());
    rows->close();
    // A second close must do nothing.
    rows->close();

    // The session goes on after a closed result set, also with one still open.
    const auto open = session.openResultSet("SELECT id FROM " + table + " WHERE id = 1");
    // Runs while `open` still stands on its row, so one connection has to carry two statements at
    // once.
    EXPECT_EQ(query(session, "SELECT COUNT(*) FROM " + table),
              (std::vector<std::vector<std::string>>{{"3"}}));
    // The other statement must not have disturbed the row already fetched.
    EXPECT_EQ(open->columnText(0), "1");
}

TEST_P(SessionBodies, ReadsValuesWholeAndUnchanged) {
    // The sizes come in pairs around a buffer's limit: 127 bytes and the zero fill 128, while 128
    // bytes no longer fit; 1023 and 1024 do the same for a part of 1024. The text with % signs and
    // bytes above 7F would change if it were used as a format or converted between character sets.
    const std::vector<std::string> values{
        longValue(150 * 1024),  "100% \xCF\xF0\xE8\xE2\xE5\xF2 %s %n %d \xB9\xE0\xFF\xC0",
        std::string(127, 'b'),  // exactly fills a bound column with its terminating zero
        std::string(128, 'c'),  std::string(1023, 'x'),  // exactly fills a first part read with SQLGetData
        std::string(1024, 'y'),
    };
    DatabaseSession session;
    session.open(backend->connectString(), false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The values are pasted into the statement unescaped, so none of them may contain a single
        // quote. The long one also makes the statement itself longer than 150 KB.
        session.executeDirect("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", '" + values[i] +
                              "')");
    }
    const auto rows = session.openResultSet("SELECT txt, id FROM " + table + " ORDER BY id");
    for (const std::string& value : values) {
        ASSERT_FALSE(rows->isAtEnd());
        const std::string got = rows->columnText(0);
        EXPECT_EQ(got.size(), value.size());
        // Compared as a condition, so that a failure prints the size and not 150 KB of text.
        EXPECT_TRUE(got == value) << "value of " << value.size() << " bytes differs";
        rows->moveNext();
    }
    EXPECT_TRUE(rows->isAtEnd());
}

TEST_P(SessionBodies, StatementsWithoutRowsAreNoFailure) {
    DatabaseSession session;
    session.open(backend->connectString(), false);
    // Updates and deletes of no rows give SQL_NO_DATA.
    session.executeDirect("UPDATE " + table + " SET txt = 'x' WHERE id = 42");
    session.executeDirect("DELETE FROM " + table + " WHERE id = 42");

    // A statement without a result set, opened as a query statement.
    const auto none = session.openResultSet("UPDATE " + table + " SET txt = 'x' WHERE id = 42");
    // A statement without a result set has no columns and is at its end from the start. The SELECT
    // without rows further down is at its end too, but still reports its 2 columns.
    EXPECT_TRUE(none->isAtEnd());
    EXPECT_EQ(none->columnCount(), 0);
    none->moveNext();
    EXPECT_TRUE(none->isAtEnd());

    session.executeDirect("INSERT INTO " + table + " VALUES (7, 'seven')");
    // The update must take effect although it is opened like a query; the last check reads "eight"
    // back.
    const auto changed = session.openResultSet("UPDATE " + table + " SET txt = 'eight' WHERE id = 7");
    EXPECT_TRUE(changed->isAtEnd());
    changed->close();

    const auto empty = session.openResultSet("SELECT id, txt FROM " + table + " WHERE id = 42");
    EXPECT_TRUE(empty->isAtEnd());
    EXPECT_EQ(empty->columnCount(), 2);
    empty->close();
    EXPECT_EQ(query(session, "SELECT txt FROM " + table), (std::vector<std::vector<std::string>>{{"eight"}}));
}

TEST_P(SessionBodies, FailedStatementReportsItsRecordsAndKeepsTheSession) {
    DatabaseSession session;
    session.open(backend->connectString(), false);
    // One statement fails on a missing table, the other on its syntax.
    for (const std::string statement : {"INSERT INTO q_missing_table VALUES (1)", "SELEKT 1"}) {
        try {
            session.executeDirect(statement);
            ADD_FAILURE() << statement << " did not fail";
        } catch (const DatabaseError& error) {
            EXPECT_FALSE(error.messageText().empty());
            EXPECT_EQ(error.messageText().back(), '\n');
            // A driver's message may bring its own line end; a second one added to it would show
            // here as an empty line.
            EXPECT_EQ(error.messageText().find("\n\n"), std::string::npos)
                << "no empty line: " << error.messageText();
            EXPECT_TRUE(isStateText(error.stateText())) << error.stateText();
            // A faulty statement must not be taken for a broken connection.
            EXPECT_FALSE(error.isLostLink()) << error.stateText();
        }
    }
    // The query path has to fail the same way, and the session must stay usable after all three
    // failures.
    EXPECT_THROW(session.openResultSet("SELECT nothing FROM q_missing_table"), DatabaseError);
    EXPECT_TRUE(session.isOpen());
    EXPECT_EQ(query(session, "SELECT COUNT(*) FROM " + table),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(SessionBodies, FailedOpenLeavesTheSessionClosed) {
    DatabaseSession session;
    try {
        session.open(backend->unreachableConnectString(), false);
        ADD_FAILURE() << "the open did not fail";
    } catch (const DatabaseError& error) {
        const std::vector<std::string> states = error.states();
        // The driver may give several records, so the expected state may stand anywhere among
        // them.
        EXPECT_NE(std::find(states.begin(), states.end(), backend->unreachableState()), states.end())
            << error.stateText();
        EXPECT_TRUE(isStateText(error.stateText())) << error.stateText();
        EXPECT_FALSE(error.messageText().empty());
        EXPECT_EQ(error.messageText().find("\n\n"), std::string::npos)
            << "no empty line: " << error.messageText();
    }
    EXPECT_FALSE(session.isOpen());
    // A closed session reports a statement as a DatabaseError, the same type as a failure of the
    // driver.
    EXPECT_THROW(session.executeDirect("SELECT 1"), DatabaseError);
    // The same session opens afterwards.
    session.open(backend->connectString(), false);
    EXPECT_TRUE(session.isOpen());
}

TEST_P(SessionBodies, CloseRollsBackAnOpenTransaction) {
    DatabaseSession session;
    session.open(backend->connectString(), false);
    // The transaction is begun by statement text, not through a call of the session, and close has
    // to end it all the same.
    session.executeDirect("BEGIN");
    session.executeDirect("INSERT INTO " + table + " VALUES (1, 'uncommitted')");
    session.close();
    EXPECT_FALSE(session.isOpen());
    session.close();

    session.open(backend->connectString(), false);
    // Zero rows on a new connection show that the insert was undone. The table is still there
    // because SetUp created it outside the transaction.
    EXPECT_EQ(query(session, "SELECT COUNT(*) FROM " + table),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_P(SessionBodies, ResultSetLeftOpenByAClosedSessionIsHarmless) {
    // Held by pointer so that the session can be destroyed while the result set lives on.
    auto session = std::make_unique<DatabaseSession>();
    session->open(backend->connectString(), false);
    session->executeDirect("INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b')");
    const auto rows = session->openResultSet("SELECT id FROM " + table + " ORDER BY id");
    session.reset();
    // Even the first row, which was there after the open, can no longer be read. Moving on does
    // not throw but leads to the end.
    EXPECT_THROW(rows->columnText(0), DatabaseError);
    rows->moveNext();
    EXPECT_TRUE(rows->isAtEnd());
}

TEST_P(SessionBodies, ReadOnlyAccessModeIsNotKeptButTheConnectStringOptionIs) {
    {
        // The drivers accept the read-only access mode and go on writing.
        DatabaseSession session;
        // The session notices that the mode it asked for was not kept and says so; the insert
        // below then really writes.
        session.open(backend->connectString(), true);
        EXPECT_FALSE(session.accessModeKept());
        session.executeDirect("INSERT INTO " + table + " VALUES (1, 'written')");
        session.close();
        // Closing resets the answer, so it speaks of the current connection and not of the last
        // one.
        EXPECT_TRUE(session.accessModeKept());
    }
    DatabaseSession session;
    // The flag is false here: the refusal comes from the connect string alone.
    session.open(backend->readOnlyConnectString(), false);
    EXPECT_THROW(session.executeDirect("INSERT INTO " + table + " VALUES (2, 'refused')"), DatabaseError);
    // Reading still works, and the one row is that of the first block, so the refused insert left
    // nothing.
    EXPECT_EQ(query(session, "SELECT txt FROM " + table),
              (std::vector<std::vector<std::string>>{{"written"}}));
}

}  // namespace quillon::test
