// Mistakes in the command line that the gateway takes without a word, as its
// rules say, but that an operator would want to hear of.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct PeriodApart {
    std::string option;  // the period option, as given
    std::string value;   // the number in the argument after it
};

// When the period option that counts (the last one) holds no number and the
// argument after it is a number, as "-p 60" gives: both. Else empty.
std::optional<PeriodApart> periodGivenApart(int argc, const char* const* argv);

}  // namespace platform
