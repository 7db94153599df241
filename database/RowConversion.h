// Conversions of the columns of a result row into telemetry values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

// An address number: blanks, an optional sign, then digits in base 16 ("0x"
// and a hex digit), 8 (a leading 0) or 10; the rest is ignored; 0 without
// digits; the nearer bound beyond the signed 32-bit range.
std::int32_t toAddressNumber(std::string_view text);

// A value: blanks, an optional sign, decimal digits with at most one ".", an
// optional exponent; the rest is ignored; 0.0 without digits. The point is "."
// whatever the locale. Beyond the range of a double: an infinity of that sign.
double toValue(std::string_view text);

// A status as sent: truncated toward zero; beyond the 32-bit range the nearer
// bound, and 0 for not-a-number.
std::int32_t toStatus(double value);

// An analog value as sent: the nearest single-precision number, an infinity of
// the same sign beyond its range.
float toAnalog(double value);

// Address number 1 is 0 or more, numbers 2 and 3 are 1 or more.
constexpr bool isValidAddress(std::int32_t address1, std::int32_t address2, std::int32_t address3) {
    return address1 >= 0 && address2 >= 1 && address3 >= 1;
}

// The detail line of one row: the kind tag up to any NUL byte in it, the three
// address numbers and the value, tab-separated as printf's "%s\t%d\t%d\t%d\t%g"
// gives them in the "C" locale, then " OK" or " !!Ошибка!!" and the end of the line.
// It replaces what `line` held; the storage is kept, so a line a row costs no allocation.
void rowReportLine(std::string& line, std::string_view kindTag, std::int32_t address1, std::int32_t address2,
                   std::int32_t address3, double value, bool written);

}  // namespace quillon
