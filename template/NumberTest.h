#pragma once

#include <string_view>

namespace quillon {

// Blanks wherever the gateway trims or tests them: space, tab, line feed,
// vertical tab, form feed and carriage return.
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when `text`, between blanks at its ends, is exactly one decimal number:
// an optional sign, digits with at most one "." (at least one digit), and an
// optional exponent. The point is "." whatever the locale.
bool isDecimalNumber(std::string_view text);

}  // namespace quillon
