/*
 * Converts text between code page 1251 and UTF-8 through one constant table for the upper 128
 * bytes and a sorted reverse of it, built at compile time. Towards UTF-8, each byte indexes the
 * table and the character is encoded. Towards the code page, sequences are decoded one at a time
 * and searched for in the reverse table, while a line and column run along to place a failure. The
 * UTF-8 test shares that decoder and position count, so both judge malformed input alike. Nothing
 * here changes shared state.
 */
#include "platform/Charset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace platform {
namespace {

// The characters of bytes 0x80 to 0xFF; 0 marks 0x98, which the code page
// leaves undefined.
constexpr std::array<char16_t, 128> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The same table the other way round, sorted by character.
using ReverseTable = std::array<std::pair<char16_t, unsigned char>, 127>;
// Skipping the single 0 entry leaves exactly 127 pairs, which fill the table. The count must stay
// in step with kHighHalf: a spare slot would stay {0, 0} and sort to the front.
constexpr ReverseTable makeReverse() {
    ReverseTable table{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kHighHalf.size(); ++i) {
        if (kHighHalf[i] != 0) table[n++] = {kHighHalf[i], static_cast<unsigned char>(0x80 + i)};
    }
    std::sort(table.begin(), table.end());
    return table;
}
constexpr ReverseTable kReverse = makeReverse();

// Handles characters up to U+FFFF, enough for the table's values and U+FFFD; there is no four-byte
// form. For example, 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at the start of `text`: its character and its
// length, or a length of 0 when the bytes there are not well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decodeOne(std::string_view text) {
    // Reads the first byte unchecked, so `text` must not be empty; both callers loop only while
    // text remains.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t c = 0, minimum = 0;
    // C0 and C1 are left out because they could only begin overlong forms of characters below
    // 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms that the first byte allows: E0 80 80 decodes to 0, below
    // 0x800.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, length};
}

void advance(TextPosition& at, char32_t c) {
    if (c == '\n') {
        ++at.line;
        at.column = 1;
    } else {
        ++at.column;
    }
}

}  // namespace

char16_t cp1251Character(unsigned char byte) {
    if (byte < 0x80) return byte;
    const char16_t wide = kHighHalf[byte - 0x80];
    return wide != 0 ? wide : char16_t{0xFFFD};
}

std::optional<unsigned char> cp1251Byte(char32_t character) {
    if (character < 0x80) return static_cast<unsigned char>(character);
    if (character > 0xFFFF) return std::nullopt;
    // Pairs compare by character first, then byte. Searching with byte 0 therefore lands on the
    // character's own entry if there is one, otherwise on the next larger or the end.
    auto found = std::lower_bound(kReverse.begin(), kReverse.end(),
                                  std::pair<char16_t, unsigned char>{static_cast<char16_t>(character), 0});
    if (found == kReverse.end() || found->first != character) return std::nullopt;
    return found->second;
}

std::optional<OutputCharset> parseOutputCharset(std::string_view text) {
    std::string folded;
    for (char c : text) {
        // Dashes and underscores are dropped wherever they stand, so "windows-1251" folds to
        // WINDOWS1251. The cast to unsigned char keeps negative char values away from toupper,
        // where they would be undefined.
        if (c != '-' && c != '_') folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (folded == "UTF8") return OutputCharset::utf8;
    if (folded == "CP1251" || folded == "WINDOWS1251") return OutputCharset::cp1251;
    return std::nullopt;
}

std::string cp1251ToUtf8(std::string_view text) {
    std::string out;
    // Only an estimate: a high byte grows to two or three bytes, and the string grows further when
    // needed.
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        const char16_t wide = kHighHalf[c - 0x80];
        appendUtf8(out, wide != 0 ? char32_t{wide} : char32_t{0xFFFD});
    }
    return out;
}

std::optional<TextPosition> firstUtf8Sequence(std::string_view text) {
    std::optional<TextPosition> first;
    TextPosition at;
    while (!text.empty()) {
        auto [c, length] = decodeOne(text);
        if (length == 0) return std::nullopt;
        // The scan goes on after the first hit, since a malformed sequence later must still make
        // the result empty.
        if (length > 1 && !first) first = at;
        advance(at, c);
        text.remove_prefix(length);
    }
    return first;
}

Cp1251Conversion utf8ToCp1251(std::string_view text) {
    Cp1251Conversion result;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    result.text.reserve(text.size());
    TextPosition at;
    while (!text.empty()) {
        auto [c, length] = decodeOne(text);
        if (length == 0) {
            result.failure = Cp1251Conversion::Failure::malformed;
            result.at = at;
            // Drops what was converted so far, so a failed result carries no partial text.
            result.text.clear();
            return result;
        }
        const std::optional<unsigned char> byte = cp1251Byte(c);
        if (!byte) {
            result.failure = Cp1251Conversion::Failure::unrepresentable;
            result.at = at;
            result.character = c;
            result.text.clear();
            return result;
        }
        result.text += static_cast<char>(*byte);
        // Moves on only after the character was converted, so a failure reports the position of
        // the offending character itself.
        advance(at, c);
        text.remove_prefix(length);
    }
    return result;
}

}  // namespace platform
