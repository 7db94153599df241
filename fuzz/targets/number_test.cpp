// The number test of value texts against a state machine written apart from
// it, and what a passing text means: a C-locale conversion reads it whole.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/Check.h"
#include "template/NumberTest.h"

namespace {

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return. With the space, these are the characters that isspace accepts in the "C" locale.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The second loop stops at begin, so a text of blanks alone gives an empty view and end never
// drops below begin.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// sign? (digits "."? digits? | "." digits) ([eE] sign? digits)?
bool modelNumber(std::string_view text) {
    // pointOnly is kept apart from fraction because a point needs a digit on at least one side:
    // "5." goes from whole to fraction and passes, while "." and "+." end in pointOnly and fail.
    enum State { start, signed_, whole, pointOnly, fraction, exponent, exponentSign, exponentDigits, dead };
    State state = start;
    for (char c : trimmed(text)) {
        const bool sign = c == '+' || c == '-';
        const bool e = c == 'e' || c == 'E';
        switch (state) {
        case start: state = sign ? signed_ : digit(c) ? whole : c == '.' ? pointOnly : dead; break;
        case signed_: state = digit(c) ? whole : c == '.' ? pointOnly : dead; break;
        case whole: state = digit(c) ? whole : c == '.' ? fraction : e ? exponent : dead; break;
        case pointOnly: state = digit(c) ? fraction : dead; break;
        case fraction: state = digit(c) ? fraction : e ? exponent : dead; break;
        case exponent: state = sign ? exponentSign : digit(c) ? exponentDigits : dead; break;
        case exponentSign: state = digit(c) ? exponentDigits : dead; break;
        case exponentDigits: state = digit(c) ? exponentDigits : dead; break;
        case dead: return false;
        }
    }
    // A text may also end in a state that still waits for a digit: "1e" stops in exponent and
    // "1e+" in exponentSign, so both fail, as does the empty text in start.
    return state == whole || state == fraction || state == exponentDigits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool passes = quillon::isDecimalNumber(text);
    FUZZ_CHECK(passes == modelNumber(text));
    if (passes) {
        // The fuzz process keeps the "C" locale: the point is ".".
        const std::string number(trimmed(text));
        char* end = nullptr;
        (void)std::strtod(number.c_str(), &end);
        // strtod skips leading blanks but not trailing ones, so only the trimmed copy can be read
        // to its end. The check runs one way: strtod also takes "inf" and "0x10", which the model
        // rejects.
        FUZZ_CHECK(end == number.c_str() + number.size());
        FUZZ_CHECK(number.find(';') == std::string::npos);
    }
    return 0;
}
