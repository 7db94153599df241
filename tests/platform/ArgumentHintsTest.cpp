// The period option given apart from its number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ArgumentHints.h"

namespace {

// Runs a table of command lines through periodGivenApart and checks which of them yield a hint.
// Each case holds the arguments and the option and value expected back, and the one test body
// builds an argv from them.
struct HintCase {
    const char* name;
    std::vector<const char*> arguments;  // after the program's name
    const char* option;                  // nullptr: no hint
    const char* value;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class PeriodApart : public testing::TestWithParam<HintCase> {};

TEST_P(PeriodApart, IsFoundOnlyWhenThePeriodThatCountsLacksItsNumber) {
    // The program's name fills argv[0], so a case's first argument is argument 1, the pipe name.
    std::vector<const char*> argv{"quillon"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    auto hint = platform::periodGivenApart(static_cast<int>(argv.size()), argv.data());
    // A null option in the case means that no hint may come back; its value is then not compared.
    ASSERT_EQ(hint.has_value(), GetParam().option != nullptr);
    if (hint) {
        EXPECT_EQ(hint->option, GetParam().option);
        EXPECT_EQ(hint->value, GetParam().value);
    }
}

// A hint needs both a period option without a usable number and a whole number right after it, so
// "60s" gives none. In laterOptionCounts the final "-p30" settles the period, and the earlier "-p"
// no longer matters.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, PeriodApart,
    testing::Values(HintCase{"blankAfterTheOption", {"PIPE", "-p", "60"}, "-p", "60"},
                    HintCase{"slashForm", {"PIPE", "/P", "+5"}, "/P", "+5"},
                    HintCase{"notANumber", {"PIPE", "-pabc", "60"}, "-pabc", "60"},
                    HintCase{"joined", {"PIPE", "-p60"}, nullptr, nullptr},
                    HintCase{"zeroOnPurpose", {"PIPE", "-p0", "60"}, nullptr, nullptr},
                    HintCase{"negative", {"PIPE", "-p-5", "60"}, nullptr, nullptr},
                    HintCase{"laterOptionCounts", {"PIPE", "-p", "60", "-p30"}, nullptr, nullptr},
                    HintCase{"nextIsNoNumber", {"PIPE", "-p", "60s"}, nullptr, nullptr},
                    HintCase{"optionLast", {"PIPE", "-dDSN=x", "-p"}, nullptr, nullptr},
                    // Argument 1 is the pipe name, never an option.
                    HintCase{"pipeNamedLikeTheOption", {"-p", "60"}, nullptr, nullptr}),
    [](const testing::TestParamInfo<HintCase>& p) { return std::string(p.param.name); });

}  // namespace
