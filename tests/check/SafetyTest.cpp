/*
 * Puts plain strings through the helpers of the check tool and compares what comes back; no
 * database is opened. Statements are judged against a kind of database, the tool's own options are
 * split from the arguments meant for the gateway, control characters are escaped for terminal and
 * JSON, and UTF-8 is told from code page 1251. The tests share no state and can run in any order.
 * The larger ones walk a table of cases, so a new rule is mostly a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/quillon-check/CheckOptions.h"
#include "tools/quillon-check/CheckRender.h"
#include "tools/quillon-check/DryCycle.h"
#include "tools/quillon-check/StatementSafety.h"

namespace quillon::check {
namespace {

// Both names of the MySQL family give one value. A name that is not recognised becomes `other`,
// which the refusals below treat as strictly as MySQL.
TEST(StatementSafety, BackendFromProductName) {
    EXPECT_EQ(backendOf("SQLite"), Backend::sqlite);
    EXPECT_EQ(backendOf("PostgreSQL"), Backend::postgresql);
    EXPECT_EQ(backendOf("MariaDB"), Backend::mysqlFamily);
    EXPECT_EQ(backendOf("MySQL"), Backend::mysqlFamily);
    EXPECT_EQ(backendOf("unknown"), Backend::other);
}

// Which statements run inside the transaction that the check rolls back: on
// every database nothing that ends the transaction; on the MySQL family (and
// an unknown database) nothing that commits implicitly either.
TEST(StatementSafety, Refusals) {
    struct Case {
        const char* statement;
        bool sqlite, postgresql, mysql, other;  // refused?
    };
    const std::vector<Case> cases = {
        {"INSERT INTO t VALUES (1)", false, false, false, false},
        {"update t set v = 1", false, false, false, false},
        {"DELETE FROM t", false, false, false, false},
        {"COMMIT", true, true, true, true},
        {"commit work", true, true, true, true},
        {"BEGIN", true, true, true, true},
        {"START TRANSACTION", true, true, true, true},
        {"END", true, true, true, true},
        {"ROLLBACK", true, true, true, true},
        {"ROLLBACK TO SAVEPOINT s", false, false, false, false},
        {"ROLLBACK WORK TO s", false, false, false, false},
        {"SAVEPOINT s", false, false, false, false},
        {"PREPARE TRANSACTION 'x'", true, true, true, true},
        {"  -- a note\n  /* and more */ COMMIT", true, true, true, true},
        {"CREATE TABLE t(n int)", false, false, true, true},
        {"create index i on t(n)", false, false, true, true},
        {"DROP TABLE t", false, false, true, true},
        {"ALTER TABLE t ADD v int", false, false, true, true},
        {"TRUNCATE t", false, false, true, true},
        {"RENAME TABLE a TO b", false, false, true, true},
        {"CREATE TEMPORARY TABLE t(n int)", false, false, false, false},
        {"DROP TEMPORARY TABLE t", false, false, false, false},
        {"LOCK TABLES t WRITE", false, false, true, true},
        {"CALL p()", false, false, true, true},
        {"SET autocommit = 1", false, false, true, true},
        {"SET @a = 1", false, false, false, false},
        {"# a note\nDROP TABLE t", false, false, true, true},
        {"/*!50000 DROP TABLE t */", false, false, true, true},
        {"/* DROP TABLE t */ INSERT INTO t VALUES (1)", false, false, false, false},
        {"INSERT INTO created_tables VALUES (1)", false, false, false, false},
    };
    // Only the presence of a refusal is compared, not its wording. The statement is printed on
    // failure because a case has no name.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.statement, Backend::sqlite).has_value(), c.sqlite) << c.statement;
        EXPECT_EQ(refusal(c.statement, Backend::postgresql).has_value(), c.postgresql) << c.statement;
        EXPECT_EQ(refusal(c.statement, Backend::mysqlFamily).has_value(), c.mysql) << c.statement;
        EXPECT_EQ(refusal(c.statement, Backend::other).has_value(), c.other) << c.statement;
    }
}

TEST(StatementSafety, TablesWithoutTransactions) {
    // The capital in "Hist" is deliberate: HIST must match it without regard to case, but
    // "history", which merely begins with it, must not.
    const std::vector<std::string> tables = {"log", "Hist"};
    EXPECT_TRUE(namesTableWithoutTransactions("UPDATE log SET v = 1", tables));
    EXPECT_TRUE(namesTableWithoutTransactions("insert into HIST values (1)", tables));
    EXPECT_TRUE(namesTableWithoutTransactions("DELETE FROM quillon.log", tables));
    EXPECT_FALSE(namesTableWithoutTransactions("UPDATE logbook SET v = 1", tables));
    EXPECT_FALSE(namesTableWithoutTransactions("UPDATE history SET v = 1", tables));
    // With an empty list nothing can match, not even the table found above.
    EXPECT_FALSE(namesTableWithoutTransactions("UPDATE log SET v = 1", {}));
}

TEST(CheckOptions, OwnOptionsAndTheGatewaysArguments) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> gateway;
        CheckOptions::Database database;
        bool json;
        bool failed;
    };
    using D = CheckOptions::Database;
    // Polling arguments such as -p0 are blanked, not removed, so those behind them keep their
    // positions: in {"PIPE", "-p5", "\\M"} the last stays argument 3. The tool's own --json and
    // --database are taken out altogether. A lone --json still sets json although the parse fails.
    const std::vector<Case> cases = {
        {{"PIPE"}, {"PIPE"}, D::none, false, false},
        {{"--json", "PIPE", "\\\\M", "-dDSN=X", "-ro", "/fT"},
         {"PIPE", "\\\\M", "-dDSN=X", "-ro", "/fT"},
         D::none,
         true,
         false},
        {{"PIPE", "-p0", "/P5", "-pro", "--database"}, {"PIPE", "", "", ""}, D::queries, false, false},
        {{"PIPE", "-p5", "\\\\M"}, {"PIPE", "", "\\\\M"}, D::none, false, false},  // no machine name
        {{"-p0", "--database=all"}, {"-p0"}, D::all, false, false},  // argument 1 is the pipe name
        {{"PIPE", "--database=some"}, {"PIPE"}, D::none, false, true},
        {{"--json"}, {}, D::none, true, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"quillon-check"};
        args.insert(args.end(), c.arguments.begin(), c.arguments.end());
        // The pointers go into the strings of `args`, so they are collected after the last
        // insertion; a later one could move the strings and leave argv dangling.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        const CheckOptions options = parseCheckOptions(static_cast<int>(argv.size()), argv.data());
        // Skips the program's name, so gatewayArguments must hold at least one element even when
        // the parse fails.
        std::vector<std::string> gateway(options.gatewayArguments.begin() + 1,
                                         options.gatewayArguments.end());
        EXPECT_EQ(gateway, c.gateway) << c.arguments.size();
        EXPECT_EQ(options.database, c.database);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(!options.error.empty(), c.failed);
    }
}

TEST(CheckRender, OutsideTextsCannotSteerTheTerminalOrBreakJson) {
    // Control characters become visible escapes, with upper-case hex where there is no short form:
    // ESC turns into \x1B and the colour sequence loses its effect.
    EXPECT_EQ(printable("a\tb\x1b[31m\r\n\x7f"), "a\\tb\\x1B[31m\\r\\n\\x7F");
    // With the second argument true a line feed stays a real line break.
    EXPECT_EQ(printable("one\ntwo", true), "one\ntwo");
    EXPECT_EQ(printable("\xcd\xe0\xf1\xee\xf1"), "\xcd\xe0\xf1\xee\xf1");  // code page 1251 letters stay
    // The result has no quotes around it; the caller has to add them.
    EXPECT_EQ(jsonString("\"q\"\\\n\x01"), "\\\"q\\\"\\\\\\n\\u0001");
}

TEST(DryCycle, Utf8Templates) {
    // Pure ASCII is valid UTF-8 too, but without a byte above 7F it gives no evidence and counts
    // as not UTF-8.
    EXPECT_FALSE(looksLikeUtf8("SELECT 1"));
    // CD would open a two-byte sequence, but E0 is no continuation byte (80 to BF).
    EXPECT_FALSE(looksLikeUtf8("SELECT '\xcd\xe0\xf1\xee\xf1'"));     // code page 1251
    EXPECT_TRUE(looksLikeUtf8("SELECT '\xd0\x9d\xd0\xb0\xd1\x81'"));  // UTF-8
    // D0 9D is a whole character; the second D0 is followed by the quote instead of its
    // continuation byte.
    EXPECT_FALSE(looksLikeUtf8("SELECT '\xd0\x9d\xd0'"));             // cut short
}

}  // namespace
}  // namespace quillon::check
