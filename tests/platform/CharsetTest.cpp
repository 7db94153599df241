// Code page 1251 both ways, and the test whether a template is UTF-8 text.
#include <gtest/gtest.h>

#include "platform/Charset.h"

namespace {

using platform::Cp1251Conversion;

// Every defined byte of the upper half, in UTF-8 and in code page 1251.
const std::string kCyrillicUtf8 = "\xD0\x90\xD0\xB1\xD0\xB2 \xD0\x81\xD1\x91 \xE2\x84\x96 \xE2\x82\xAC";
// The same text as kCyrillicUtf8, one byte for each character; the two must change together.
const std::string kCyrillicCp1251 = "\xC0\xE1\xE2 \xA8\xB8 \xB9 \x88";

// The loop builds 254 bytes: 1 to 255 without 0x98. The round trip alone would pass if both
// directions shared a mistake, so fixed texts are compared as well.
TEST(Cp1251, EveryDefinedByteGoesToUtf8AndBack) {
    std::string all;
    for (int b = 1; b < 256; ++b) {
        if (b != 0x98) all += static_cast<char>(b);
    }
    const std::string utf8 = platform::cp1251ToUtf8(all);
    const Cp1251Conversion back = platform::utf8ToCp1251(utf8);
    ASSERT_EQ(back.failure, Cp1251Conversion::Failure::none);
    EXPECT_EQ(back.text, all);
    EXPECT_EQ(platform::cp1251ToUtf8(kCyrillicCp1251), kCyrillicUtf8);
    // The one byte that the code page leaves undefined is marked, not dropped.
    EXPECT_EQ(platform::cp1251ToUtf8("a\x98z"), "a\xEF\xBF\xBDz");
}

// Line and column count from 1; cases that expect no sequence carry 0, which is not compared.
struct DetectCase {
    const char* name;
    std::string text;
    bool utf8;
    std::size_t line, column;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class Utf8Detection : public testing::TestWithParam<DetectCase> {};

TEST_P(Utf8Detection, FindsTheFirstMultibyteSequenceOfWellFormedText) {
    auto at = platform::firstUtf8Sequence(GetParam().text);
    ASSERT_EQ(at.has_value(), GetParam().utf8);
    if (at) {
        EXPECT_EQ(at->line, GetParam().line);
        EXPECT_EQ(at->column, GetParam().column);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Templates, Utf8Detection,
    testing::Values(DetectCase{"ascii", "SELECT 1;\nSELECT 2", false, 0, 0},
                    DetectCase{"cp1251Cyrillic", "SELECT '" + kCyrillicCp1251 + "'", false, 0, 0},
                    DetectCase{"utf8Cyrillic", "SELECT 1;\n-- x\xD0\x90\n", true, 2, 5},
                    DetectCase{"columnCountsCharacters", "\xD0\x90\xD0\x91\n\tx \xE2\x84\x96", true, 1, 1},
                    DetectCase{"utf8ThenAForbiddenByte", "\xD0\x90 \xFF", false, 0, 0},
                    DetectCase{"overlongForm", "\xC0\xAF", false, 0, 0},
                    DetectCase{"cutSequence", "abc \xD0", false, 0, 0},
                    DetectCase{"surrogate", "\xED\xA0\x80", false, 0, 0}),
    [](const testing::TestParamInfo<DetectCase>& p) { return std::string(p.param.name); });

// The mark leaves no trace in the result: the expected text begins directly with SELECT.
TEST(Utf8ToCp1251, ConvertsAndDropsAByteOrderMark) {
    const Cp1251Conversion done = platform::utf8ToCp1251("\xEF\xBB\xBFSELECT '" + kCyrillicUtf8 + "'");
    ASSERT_EQ(done.failure, Cp1251Conversion::Failure::none);
    EXPECT_EQ(done.text, "SELECT '" + kCyrillicCp1251 + "'");
}

TEST(Utf8ToCp1251, FailsAtTheFirstCharacterWithoutAPlace) {
    // "ä" and a Chinese character have no place in code page 1251.
    const Cp1251Conversion first =
        platform::utf8ToCp1251("SELECT 1;\n\xD0\x90\xD0\x91 \xC3\xA4 \xE4\xB8\xAD");
    EXPECT_EQ(first.failure, Cp1251Conversion::Failure::unrepresentable);
    EXPECT_EQ(first.at.line, 2u);
    // Columns count characters, not bytes: two letters and a blank stand before the "ä", so it is
    // at 4, though its first byte is the sixth of the line.
    EXPECT_EQ(first.at.column, 4u);
    EXPECT_EQ(first.character, U'\u00E4');

    const Cp1251Conversion broken = platform::utf8ToCp1251("ab\ncd\xE0 ");
    EXPECT_EQ(broken.failure, Cp1251Conversion::Failure::malformed);
    EXPECT_EQ(broken.at.line, 2u);
    EXPECT_EQ(broken.at.column, 3u);
}

}  // namespace
