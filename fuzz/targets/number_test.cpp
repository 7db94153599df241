// The number test of value texts against the C library: between blanks at
// its ends, a text passes exactly when it is made of digits, signs, "." and
// "e" or "E" only and a C-locale strtod reads it whole. (Over those bytes
// strtod reads decimal numbers only; the hexadecimal, infinity and
// not-a-number forms that it also reads need other letters.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/Check.h"
#include "template/NumberTest.h"

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The second loop stops at begin, so a text of blanks alone gives an empty view and end never
// drops below begin.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool readWholeByStrtod(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
    // The fuzz process keeps the "C" locale: the point is ".".
    const std::string number(text);
    char* end = nullptr;
    (void)std::strtod(number.c_str(), &end);
    return end == number.c_str() + number.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool passes = quillon::isDecimalNumber(text);
    FUZZ_CHECK(passes == readWholeByStrtod(trimmed(text)));
    // A value that passes goes into the batch as it is: it must not cut it.
    if (passes) FUZZ_CHECK(text.find(';') == std::string_view::npos);
    return 0;
}
