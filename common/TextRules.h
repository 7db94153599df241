// The character rules that the gateway's texts share: single bytes of code
// page 1251, blanks, digits and letters as the command line, the number test,
// the statement cut and the row conversions read them.
#pragma once

namespace quillon {

// Blanks wherever the gateway trims or tests them: space, tab, line feed,
// vertical tab, form feed and carriage return.
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The decimal digits 0 to 9, and no other byte whatever the locale.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The letters a to z in upper case; every other byte as it is, since the
// texts are code page 1251 and the comparisons that use this are of ASCII
// keywords and option letters only.
constexpr char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace quillon
