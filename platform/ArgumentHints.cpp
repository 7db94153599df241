#include "platform/ArgumentHints.h"

#include <cctype>
#include <string_view>

#include "common/TextRules.h"

namespace platform {
namespace {

bool isPeriodOption(std::string_view argument) {
    return argument.size() >= 2 && (argument[0] == '-' || argument[0] == '/') &&
           (argument[1] == 'p' || argument[1] == 'P');
}

using quillon::isDigit;

// Whether the period rule finds digits in `value`: blanks, a sign, digits.
bool holdsNumber(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    return i < value.size() && isDigit(value[i]);
}

bool isWholeNumber(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (!isDigit(c)) return false;
    }
    return true;
}

}  // namespace

std::optional<PeriodApart> periodGivenApart(int argc, const char* const* argv) {
    if (!argv) return std::nullopt;
    int last = -1;
    for (int i = 2; i < argc; ++i) {
        if (argv[i] && isPeriodOption(argv[i])) last = i;
    }
    if (last < 0 || last + 1 >= argc || !argv[last + 1]) return std::nullopt;
    if (holdsNumber(std::string_view(argv[last]).substr(2))) return std::nullopt;
    if (!isWholeNumber(argv[last + 1])) return std::nullopt;
    return PeriodApart{argv[last], argv[last + 1]};
}

}  // namespace platform
