// The decimal number as the gateway reads it in value texts, whether it tests
// a TM server's answer or converts a result column.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon {

// The length of the decimal number that `text` starts with: an optional sign,
// digits with at most one "." (at least one digit), and an optional exponent
// ("e" or "E", an optional sign, at least one digit). An "e" without digits
// after it is not part of the number. 0 when the text starts with no number;
// no blank is skipped. The point is "." whatever the locale.
std::size_t decimalNumberLength(std::string_view text);

}  // namespace quillon
