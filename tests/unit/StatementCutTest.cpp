/*
 * Checks the helpers that cut text at ';', strip the blanks around a piece, and tell queries from
 * other statements.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database/StatementCut.h"

namespace quillon {
namespace {

TEST(StatementCut, Pieces) {
    EXPECT_EQ(firstPiece("a;b").text, "a");
    // restLength counts what follows the ';': 0 means that the ';' ended the text, -1 that there
    // was none.
    EXPECT_EQ(firstPiece("a;b").restLength, 1);
    EXPECT_EQ(firstPiece("abc").restLength, -1);
    EXPECT_EQ(firstPiece("abc;").restLength, 0);
    EXPECT_EQ(firstPiece(";").text, "");
    EXPECT_EQ(firstPiece("  x  ;yz").restLength, 2);
    EXPECT_EQ(trimBlanks(" \t\n\v\f\rSELECT 1\n 2 \r\n"), "SELECT 1\n 2");
    EXPECT_EQ(trimBlanks(" \t "), "");
}

TEST(StatementCut, QueryStatements) {
    // Only the opening characters count, in either case, so "SELECTED" passes, while a leading
    // comment, parenthesis or WITH makes the statement no query.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SELECT 1", true},       {"select 1", true},        {"SeLeCt", true},
        {"SELECT", true},         {"{CALL p}", true},        {"{call p}", true},
        {"{CALL", true},          {"{cAlL", true},           {"SELEC", false},
        {"{ CALL p}", false},     {"(SELECT 1)", false},     {"WITH x AS (SELECT 1) SELECT 1", false},
        {"EXEC p", false},        {"-- c\nSELECT 1", false}, {"SELECTED", true},
        {"INSERT INTO t", false}, {"{CAL", false},
    };
    for (const auto& [statement, query] : cases) EXPECT_EQ(isQueryStatement(statement), query) << statement;
}

}  // namespace
}  // namespace quillon
