#include "database/RowConversion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

#include "common/DecimalNumber.h"
#include "common/TextRules.h"

namespace quillon {
namespace {

int digitValue(char c, int base) {
    int value = base;  // not a digit in any base
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Skips leading blanks and takes the sign; returns true for "-".
bool takeSign(std::string_view text, std::size_t& i) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) return text[i++] == '-';
    return false;
}

// Whether a number that is out of range is so because it is too close to zero
// rather than too large: the two limits lie some 600 decades apart, so the
// decimal exponent of its first nonzero digit tells them apart.
bool tooSmall(std::string_view number) {
    std::int64_t scale = 0;
    bool point = false, found = false;
    std::size_t i = 0;
    for (; i < number.size() && (isDigit(number[i]) || number[i] == '.'); ++i) {
        if (number[i] == '.') {
            point = true;
        } else if (found || number[i] != '0') {
            found = true;
            if (!point) ++scale;
        } else if (point) {
            --scale;
        }
    }
    std::int64_t exponent = 0;
    if (i < number.size()) {
        ++i;  // the 'e'
        bool negativeExponent = false;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            negativeExponent = number[i++] == '-';
        for (; i < number.size() && isDigit(number[i]); ++i) {
            if (exponent < 1'000'000) exponent = exponent * 10 + (number[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    return !found || scale + exponent < 0;
}

}  // namespace

std::int32_t toAddressNumber(std::string_view text) {
    std::size_t i = 0;
    const bool negative = takeSign(text, i);
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digitValue(text[i + 2], 16) >= 0) {
            base = 16;
            i += 2;
        }
    }
    // Saturate well past the 32-bit range so that no length of digits overflows.
    constexpr std::int64_t kCeiling = std::int64_t{1} << 40;
    std::int64_t magnitude = 0;
    for (int digit; i < text.size() && (digit = digitValue(text[i], base)) >= 0; ++i) {
        if (magnitude < kCeiling) magnitude = magnitude * base + digit;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

double toValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    const std::size_t length = decimalNumberLength(text.substr(start));
    if (length == 0) return 0.0;
    const std::size_t end = start + length;
    // Only the number found above reaches the conversion, so no hexadecimal,
    // infinity or not-a-number text can. The conversion knows no locale: the
    // decimal point is always ".". It takes no "+", which changes nothing.
    const char* first = text.data() + start;
    const char* last = text.data() + end;
    const bool negative = *first == '-';
    if (*first == '+') ++first;
    double value = 0.0;
    const auto [stop, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Past the range of a double: an infinity of that sign, or below its
        // smallest step, a zero of that sign.
        const char* unsignedFirst = negative ? first + 1 : first;
        const bool tiny =
            tooSmall(std::string_view(unsignedFirst, static_cast<std::size_t>(last - unsignedFirst)));
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -magnitude : magnitude;
    }
    (void)stop;
    return error == std::errc{} ? value : 0.0;
}

std::int32_t toStatus(double value) {
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    if (truncated >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (truncated <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(truncated);
}

float toAnalog(double value) {
    // Half a unit in the last place above the largest float: from there on the
    // nearest single-precision number is the infinity.
    constexpr double kOverflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
    if (value >= kOverflow) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
    // Between the largest float and the overflow point the nearest is the largest.
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (value > kLargest) return std::numeric_limits<float>::max();
    if (value < -kLargest) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

void rowReportLine(std::string& line, std::string_view kindTag, std::int32_t address1, std::int32_t address2,
                   std::int32_t address3, double value, bool written) {
    // Formatted here rather than by the channel's printf: a row's line is
    // written for every row, and printf's %g costs more than the rest of the
    // line. to_chars with a precision is printf's conversion in the "C" locale.
    const std::string_view ending = written ? " OK\n" : " !!Ошибка!!\n";
    // Everything after the tag is put together on the stack and added in one
    // piece. 128 bytes hold three int32, a double in %g's six digits, the tabs
    // and either ending.
    char tail[128];
    char* at = tail;
    char* const end = tail + sizeof tail;
    for (std::int32_t address : {address1, address2, address3}) {
        *at++ = '\t';
        at = std::to_chars(at, end, address).ptr;
    }
    *at++ = '\t';
    if (std::isfinite(value)) {
        at = std::to_chars(at, end, value, std::chars_format::general, 6).ptr;
    } else {
        // Infinities and not-a-number are spelled as each system's printf
        // spells them (the sign of a not-a-number is not shown everywhere).
        const int length = std::snprintf(at, 16, "%g", value);
        if (length > 0 && length < 16) at += length;
    }
    at = std::copy(ending.begin(), ending.end(), at);
    line.assign(kindTag.substr(0, kindTag.find('\0')));
    line.append(tail, at);
}

}  // namespace quillon
