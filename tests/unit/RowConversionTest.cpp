/*
 * Tests the steps from column text to what is sent: text to address number or value, value to
 * status or analog form, the address check, and the detail line for the journal. Malformed text is
 * never an error here; the readable beginning counts, and 0 if there is none. Results must not
 * depend on the locale, and the detail line must equal what printf would give.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "database/RowConversion.h"
#include "tests/support/Texts.h"

namespace quillon {
namespace {

namespace texts = testing::texts;

TEST(RowConversion, AddressNumbers) {
    // The prefix picks the base, as with strtol and base 0: "010" is octal 8, and "08" stops at
    // the 8, which is no octal digit, leaving 0. Numbers out of range stop at the limits, so
    // "0xffffffff" gives 2147483647 and not -1. The minimum is written as -2147483647 - 1 because
    // 2147483648 does not fit an int.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"12", 12},
        {"12.9", 12},
        {"12abc", 12},
        {"0x1F", 31},
        {"0X10", 16},
        {"010", 8},
        {"08", 0},
        {"09", 0},
        {"-1", -1},
        {"", 0},
        {"abc", 0},
        {"  +5", 5},
        {"\n-0x10", -16},
        {"0x", 0},
        {"0xg", 0},
        {"0", 0},
        {"65537", 65537},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
        {std::string(1000, '9'), 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0x7fffffff", 2147483647},
        {"0xffffffff", 2147483647},
        {"- 5", 0},
        {"1 2", 1},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(toAddressNumber(text), expected) << text;
}

TEST(RowConversion, Values) {
    // Values are decimal only, unlike address numbers: "0x10" stops at the x and gives 0, and so
    // do the words inf and nan. An exponent without digits is dropped, so "1e+" reads as 1.
    const std::vector<std::pair<std::string, double>> cases = {
        {"2.7", 2.7},  {"-0.5", -0.5}, {".5", 0.5},  {"1e3", 1000.0}, {"", 0.0},    {"3,5", 3.0},
        {"  7x", 7.0}, {"1e", 1.0},    {"1e+", 1.0}, {"2E-2", 0.02},  {"abc", 0.0}, {"+4.", 4.0},
        {"0x10", 0.0}, {"inf", 0.0},   {"nan", 0.0}, {"1.5.5", 1.5},  {"-", 0.0},
    };
    for (const auto& [text, expected] : cases) EXPECT_DOUBLE_EQ(toValue(text), expected) << text;
    EXPECT_EQ(toValue("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(toValue("-1e999"), -std::numeric_limits<double>::infinity());

    // Exactly the nearest double, at the ends of the range and in long texts.
    const std::vector<std::pair<std::string, double>> exact = {
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
        {"0.1", 0.1},
        {"3.14159265358979323846264338327950288", 3.141592653589793},
        {"00012.5000", 12.5},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.000001e-300", 1e-306},
        {"1e-400", 0.0},
        {"0.00000e999", 0.0},
        {"1000e306", std::numeric_limits<double>::infinity()},
    };
    // EXPECT_EQ and not EXPECT_DOUBLE_EQ, which would let results a few units in the last place
    // away pass. Range is judged on the whole number: "1000e306" is 1e309 and overflows, while
    // "0.00000e999" stays 0.
    for (const auto& [text, expected] : exact) EXPECT_EQ(toValue(text), expected) << text;
    // The sign needs its own check, since -0.0 and 0.0 compare equal.
    EXPECT_TRUE(std::signbit(toValue("-1e-400")));
    EXPECT_EQ(toValue("-1e-400"), 0.0);
}

// A locale with a decimal comma: the machine's own, or one made for the test
// from the system's locale sources into a scratch folder.
bool setDecimalCommaLocale() {
    for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "Russian_Russia.1251", "German_Germany.1252"}) {
        // A failed setlocale leaves the locale as it was, so the next name can be tried. On
        // success the new locale stays in force, and the caller has to restore the old one.
        if (std::setlocale(LC_NUMERIC, name) != nullptr) return true;
    }
    const std::string folder = ::testing::TempDir() + "quillon-locale";
    const std::string command = "mkdir -p '" + folder + "' && localedef -i ru_RU -f UTF-8 '" + folder +
                                "/ru_RU.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    // LOCPATH tells the C library where to look for locales, so it must be set before the
    // setlocale call below.
    setenv("LOCPATH", folder.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") != nullptr;
}

TEST(RowConversion, ValuesIgnoreTheLocale) {
    // Copied into a string, because a later setlocale call may overwrite the text the pointer
    // refers to.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    if (!setDecimalCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    EXPECT_DOUBLE_EQ(toValue("2.5"), 2.5);
    // The comma ends the number even where it is the locale's own decimal sign.
    EXPECT_DOUBLE_EQ(toValue("2,5"), 2.0);
    // The locale belongs to the whole process and would otherwise carry over into later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(RowConversion, SentForms) {
    // Status values are cut towards zero, not rounded, and held at the int32 limits, with NaN
    // giving 0. A plain cast would be undefined for values out of range.
    EXPECT_EQ(toStatus(2.7), 2);
    EXPECT_EQ(toStatus(-2.7), -2);
    EXPECT_EQ(toStatus(0.9), 0);
    EXPECT_EQ(toStatus(1e300), 2147483647);
    EXPECT_EQ(toStatus(-1e300), -2147483647 - 1);
    EXPECT_EQ(toStatus(std::numeric_limits<double>::infinity()), 2147483647);
    EXPECT_EQ(toStatus(std::nan("")), 0);
    EXPECT_EQ(toAnalog(2.5), 2.5f);
    EXPECT_EQ(toAnalog(0.1), 0.1f);
    EXPECT_EQ(toAnalog(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(toAnalog(-1e300), -std::numeric_limits<float>::infinity());
    // As a double this is slightly above the largest float, but near enough to round to it; only
    // values further out become infinity.
    EXPECT_EQ(toAnalog(3.4028235e38), std::numeric_limits<float>::max());
    // The first number may be 0, while the second and third must be at least 1.
    EXPECT_TRUE(isValidAddress(0, 1, 1));
    EXPECT_FALSE(isValidAddress(1, 0, 1));
    EXPECT_FALSE(isValidAddress(-1, 1, 1));
    EXPECT_FALSE(isValidAddress(1, 1, 0));
    // Low 16 bits of the address numbers go out.
    EXPECT_EQ(static_cast<std::int16_t>(65537), 1);
    // 2147483647 is 0x7FFFFFFF, so its low 16 bits are all set; read as signed they are -1.
    EXPECT_EQ(static_cast<std::uint16_t>(static_cast<std::int16_t>(2147483647)), 0xFFFF);
}

// The detail line is formatted without printf; it must be printf's line,
// byte for byte, for every value a row can give.
TEST(RowConversion, ReportLineIsThePrintfLine) {
    const auto printfLine = [](const std::string& tag, std::int32_t a1, std::int32_t a2, std::int32_t a3,
                               double value, bool written) {
        // Must hold the longest tag used below, 220 characters, plus the numbers; snprintf would
        // cut a longer line short and the comparison would fail.
        char line[512];
        std::snprintf(line, sizeof line, "%s\t%d\t%d\t%d\t%g", tag.c_str(), a1, a2, a3, value);
        return std::string(line).append(written ? texts::kRowTaken : texts::kRowRefused);
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Many of these sit where %g changes form. It keeps six significant digits, so 123456 prints
    // in full and 999999.5 rounds up to 1e+06; 0.0001 stays fixed, while 0.00001 becomes 1e-05.
    std::vector<double> values{0.0,
                               -0.0,
                               0.5,
                               1.0,
                               -2.5,
                               123456.0,
                               1234567.0,
                               999999.5,
                               9999995,
                               0.0001,
                               0.00001,
                               1e-5,
                               123456789012.0,
                               1e21,
                               1e300,
                               -1e-300,
                               4.9e-324,
                               2.2250738585072014e-308,
                               1.7976931348623157e308,
                               inf,
                               -inf,
                               std::nan(""),
                               -std::nan(""),
                               0.1 + 0.2,
                               100000.0,
                               1e6,
                               2.5e-7,
                               -999999.4999,
                               65536.0,
                               3.4028235e38};
    // And the whole range of doubles, bit pattern by bit pattern, and short decimals.
    std::mt19937_64 random(20261230);
    // The generator has a fixed seed, so each run tests the same values and a failure can be
    // repeated.
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t bits = random();
        double value = 0;
        // Copying the bytes turns any bit pattern into a double, NaNs, infinities and subnormals
        // included.
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
        // Gives -10000 to 10000 in steps of 0.001. The cast to signed comes before the
        // subtraction, which would wrap around in unsigned arithmetic.
        values.push_back(static_cast<double>(static_cast<std::int64_t>(bits % 20000001) - 10000000) / 1000.0);
    }
    // One line kept for every case, as from row to row: nothing of a longer line stays behind.
    std::string line;
    // The long tag comes last, so the short "#T" line after the loops is written over the longest
    // text.
    const std::vector<std::string> tags{"#TT", "#TC", "", "#XX with a long tag " + std::string(200, 't')};
    for (const std::string& tag : tags) {
        for (bool written : {true, false}) {
            rowReportLine(line, tag, 0, 1, -2147483647 - 1, 0.5, written);
            EXPECT_EQ(line, printfLine(tag, 0, 1, -2147483647 - 1, 0.5, written));
        }
    }
    // A NUL byte ends the tag, as it ends a %s.
    rowReportLine(line, std::string("#T\0T", 4), 1, 2, 3, 4.0, true);
    EXPECT_EQ(line, "#T\t1\t2\t3\t4 OK\n");
    std::size_t differing = 0;
    for (double value : values) {
        rowReportLine(line, "#TT", 2147483647, 7, 65536, value, true);
        // The texts are compared, not the values, so NaN can be tested like any other value.
        if (line != printfLine("#TT", 2147483647, 7, 65536, value, true)) {
            // Only the first five differences are printed, with hexfloat showing the exact double;
            // the rest are still counted for the check at the end.
            if (++differing <= 5) ADD_FAILURE() << "the value " << std::hexfloat << value << " differs";
        }
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace quillon
