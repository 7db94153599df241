/*
 * Tests how the fields between percent signs in a query template become batch text. A field's
 * expression goes to an evaluator, and the text it returns takes the field's place. The first
 * tests use an evaluator with fixed answers; the last one checks evaluateOnServer, which passes on
 * a server text only if it is a decimal number and gives ERR otherwise. The list from
 * templateFields is held against what the expansion really asks for.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "template/NumberTest.h"
#include "template/TemplateExpansion.h"
#include "tests/support/FakeHost.h"

namespace quillon {
namespace {

TEST(NumberTest, ValueTexts) {
    // Blanks around the number are allowed, but everything between them must belong to it. At
    // least one digit is needed, and an exponent needs digits of its own. The last case gives its
    // length explicitly, because a plain literal would end at the NUL and pass as "5".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"12.5", true},
        {"-7", true},
        {"+3", true},
        {"1e3", true},
        {"2.5E-3", true},
        {".5", true},
        {"5.", true},
        {" 12.5\n", true},
        {"\t\v\f\r 0 ", true},
        {"1E+10", true},
        {"12,5", false},
        {"12abc", false},
        {"1;2", false},
        {"abc", false},
        {"", false},
        {" \t\n", false},
        {"1e", false},
        {".", false},
        {"+", false},
        {"-.e5", false},
        {"1.2.3", false},
        {"1 2", false},
        {"++1", false},
        {"1e5.5", false},
        {"0x10", false},
        {"inf", false},
        {"nan", false},
        {"1'000", false},
        {"'5'", false},
        {"1e+", false},
        {std::string("5\0", 2), false},
    };
    for (const auto& [text, passes] : cases) EXPECT_EQ(isDecimalNumber(text), passes) << "[" << text << "]";
}

// Expands with an evaluator that records each expression and answers from a table.
struct Expansion {
    std::vector<std::string> asked;
    std::string batch;
};

Expansion expand(const std::string& queryTemplate) {
    Expansion result;
    expandFields(queryTemplate, result.batch, [&](const std::string& expression) -> std::string_view {
        result.asked.push_back(expression);
        // Every expression but "A" gives "2", the empty one included, so `asked` is needed to tell
        // which fields were found. The views point to literals and stay valid after the call.
        return expression == "A" ? "1" : "2";
    });
    return result;
}

TEST(Expansion, FieldSyntax) {
    struct Case {
        std::string queryTemplate;
        std::string batch;
        std::vector<std::string> asked;
    };
    // A percent sign always opens or closes a field; there is no way shown here to write a literal
    // one. In "a%%%A%" the first two signs enclose an empty expression, giving 2, and "%A%" then
    // gives 1. A field left open runs to the end of the template, across semicolons and line
    // breaks. A field used twice is evaluated twice.
    const std::vector<Case> cases = {
        {"", "", {}},
        {"SELECT 1;\r\nINSERT 'x'\t;", "SELECT 1;\r\nINSERT 'x'\t;", {}},
        {"v=%A%", "v=1", {"A"}},
        {"%A%%B%", "12", {"A", "B"}},
        {"x%%y", "x2y", {""}},
        {"tail %ABC", "tail 2", {"ABC"}},
        {"LIKE 'ab%' ;\nSELECT", "LIKE 'ab2", {"' ;\nSELECT"}},
        {"%A;B%;", "2;", {"A;B"}},
        {"%A% and %A%", "1 and 1", {"A", "A"}},
        {"%", "2", {""}},
        {"a%%%A%", "a21", {"", "A"}},
    };
    for (const auto& c : cases) {
        Expansion got = expand(c.queryTemplate);
        EXPECT_EQ(got.batch, c.batch) << c.queryTemplate;
        EXPECT_EQ(got.asked, c.asked) << c.queryTemplate;
    }
}

// The field list that a check of a template shows: the same fields as the
// expansion evaluates, each with the line and column of its opening "%".
TEST(Expansion, FieldPositions) {
    struct Case {
        std::string queryTemplate;
        std::vector<std::tuple<std::size_t, std::size_t, std::string, bool>> fields;
    };
    const std::vector<Case> cases = {
        {"SELECT 1", {}},
        {"v=%A%", {{1, 3, "A", true}}},
        {"%A%%B%", {{1, 1, "A", true}, {1, 4, "B", true}}},
        {"a\n\nx %P1%;\r\n  %P2% %open", {{3, 3, "P1", true}, {4, 3, "P2", true}, {4, 8, "open", false}}},
        {"LIKE 'ab%' ;\nSELECT %X%", {{1, 9, "' ;\nSELECT ", true}, {2, 10, "", false}}},
        {"%", {{1, 1, "", false}}},
        {"%%\n%%", {{1, 1, "", true}, {2, 1, "", true}}},
    };
    for (const auto& c : cases) {
        const auto fields = templateFields(c.queryTemplate);
        std::vector<std::tuple<std::size_t, std::size_t, std::string, bool>> got;
        for (const auto& f : fields) got.emplace_back(f.line, f.column, f.expression, f.closed);
        EXPECT_EQ(got, c.fields) << c.queryTemplate;
        std::vector<std::string> listed;
        for (const auto& f : fields) listed.push_back(f.expression);
        // Both functions must find the same fields in the same order, or a template check would
        // show something other than what is evaluated.
        EXPECT_EQ(listed, expand(c.queryTemplate).asked) << c.queryTemplate;
    }
}

TEST(Expansion, BatchIsBuiltAnew) {
    std::string batch = "left over";
    expandFields("new", batch, [](const std::string&) { return std::string_view("x"); });
    EXPECT_EQ(batch, "new");
}

TEST(Expansion, ServerValues) {
    auto& host = fakehost::reset();
    // Each entry is the status of the evaluation and its text. Only status 1 counts: "failed",
    // "two" and "neg" hold good numbers and still give ERR.
    host.values = {
        {"good", {1, "12.5"}},
        {"blanks", {1, " 7 \n"}},
        {"comma", {1, "12,5"}},
        {"failed", {0, "12"}},
        {"two", {2, "12"}},
        {"empty", {1, ""}},
        {"long", {1, std::string(300, '9')}},
        {"neg", {-1, "1"}},
    };
    char buffer[256];
    // All calls share one buffer, so the result is copied into a string before the next call can
    // overwrite it.
    auto value = [&](const char* expression) { return std::string(evaluateOnServer(7, expression, buffer)); };
    EXPECT_EQ(value("good"), "12.5");
    EXPECT_EQ(value("blanks"), " 7 \n");
    EXPECT_EQ(value("comma"), "ERR");
    EXPECT_EQ(value("failed"), "ERR");
    EXPECT_EQ(value("two"), "ERR");
    EXPECT_EQ(value("neg"), "ERR");
    EXPECT_EQ(value("empty"), "ERR");
    EXPECT_EQ(value("unknown"), "ERR");
    // A buffer filled to its end without a NUL gives its first 255 characters.
    EXPECT_EQ(value("long"), std::string(255, '9'));
    // Nothing is written on any channel.
    EXPECT_EQ(host.channels(), "");
}

}  // namespace
}  // namespace quillon
