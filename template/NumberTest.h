#pragma once

#include <string_view>

namespace quillon {

// True when `text`, between blanks at its ends, is exactly one decimal number:
// an optional sign, digits with at most one "." (at least one digit), and an
// optional exponent. The point is "." whatever the locale.
bool isDecimalNumber(std::string_view text);

}  // namespace quillon
