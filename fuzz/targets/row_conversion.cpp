// The conversions of result columns: address numbers against the C library's
// own integer conversion held to 32 bits, values against a locale-free
// conversion of the prefix that a model scanner finds, and the sent forms of
// a value against what "truncated" and "nearest" mean.
//
// Input: a column text; its first 8 bytes, when it has them, are also taken
// as a double for the sent forms.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "database/RowConversion.h"
#include "fuzz/support/Check.h"

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

void checkAddress(std::string_view text) {
    // strtoll stops at a NUL as the conversion stops at any byte that is no digit.
    const std::string copy(text);
    const long long wide = std::strtoll(copy.c_str(), nullptr, 0);
    const std::int32_t expected = wide > INT32_MAX   ? INT32_MAX
                                  : wide < INT32_MIN ? INT32_MIN
                                                     : static_cast<std::int32_t>(wide);
    FUZZ_CHECK(quillon::toAddressNumber(text) == expected);
}

void checkValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t numberStart = i;
    std::size_t digits = 0, points = 0;
    while (i < text.size() && (digit(text[i]) || (text[i] == '.' && points == 0))) {
        if (text[i] == '.')
            ++points;
        else
            ++digits;
        ++i;
    }
    const double value = quillon::toValue(text);
    FUZZ_CHECK(!std::isnan(value));
    if (digits == 0) {
        FUZZ_CHECK(value == 0.0);
        return;
    }
    if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (text[j] == '+' || text[j] == '-') ++j;
        if (j < text.size() && digit(text[j])) {
            while (j < text.size() && digit(text[j])) ++j;
            i = j;
        }
    }
    double magnitude = 0.0;
    const char* first = text.data() + numberStart;
    const auto [end, error] = std::from_chars(first, text.data() + i, magnitude, std::chars_format::general);
    FUZZ_CHECK(end == text.data() + i);
    if (error == std::errc::result_out_of_range) {
        // Overflow gives the infinity of the sign; underflow a number that small.
        FUZZ_CHECK(std::isinf(value) || std::fabs(value) < DBL_MIN);
        if (std::isinf(value)) FUZZ_CHECK(std::signbit(value) == negative);
        return;
    }
    FUZZ_CHECK(error == std::errc());
    FUZZ_CHECK(value == (negative ? -magnitude : magnitude));
}

void checkStatus(double value) {
    const std::int32_t status = quillon::toStatus(value);
    if (std::isnan(value)) {
        FUZZ_CHECK(status == 0);
        return;
    }
    const long double truncated = std::trunc(static_cast<long double>(value));
    if (truncated >= INT32_MAX)
        FUZZ_CHECK(status == INT32_MAX);
    else if (truncated <= INT32_MIN)
        FUZZ_CHECK(status == INT32_MIN);
    else
        FUZZ_CHECK(static_cast<long double>(status) == truncated);
}

void checkAnalog(double value) {
    const float analog = quillon::toAnalog(value);
    if (std::isnan(value)) {
        FUZZ_CHECK(std::isnan(analog));
        return;
    }
    FUZZ_CHECK(!std::isnan(analog));
    if (value != 0.0) FUZZ_CHECK(std::signbit(analog) == std::signbit(value));
    // On the grid of floats, with 2^128 standing for the infinity beyond the
    // largest, no neighbour of the result is nearer to the value, and a tie
    // goes to the even one (2^128 counts as even).
    constexpr long double kBeyond = 0x1p128L;
    const long double v = value;
    const long double r = std::isinf(analog) ? std::copysign(kBeyond, static_cast<long double>(analog))
                                             : static_cast<long double>(analog);
    auto neighbour = [&](bool up) -> long double {
        if (std::isinf(analog))
            return (analog > 0) == up ? r : std::copysign(static_cast<long double>(FLT_MAX), r);
        if (analog == FLT_MAX && up) return kBeyond;
        if (analog == -FLT_MAX && !up) return -kBeyond;
        return std::nextafterf(analog, up ? INFINITY : -INFINITY);
    };
    const bool even = std::isinf(analog) || ([&] {
                          std::uint32_t bits;
                          std::memcpy(&bits, &analog, sizeof bits);
                          return (bits & 1u) == 0;
                      })();
    for (bool up : {false, true}) {
        const long double other = neighbour(up);
        const long double mine = std::fabs(v - r), theirs = std::fabs(v - other);
        FUZZ_CHECK(mine <= theirs);
        if (mine == theirs && other != r) FUZZ_CHECK(even);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkAddress(text);
    checkValue(text);
    const double value = quillon::toValue(text);
    checkStatus(value);
    checkAnalog(value);
    if (size >= sizeof(double)) {
        double raw;
        std::memcpy(&raw, data, sizeof raw);
        checkStatus(raw);
        checkAnalog(raw);
    }
    const std::int32_t a1 = quillon::toAddressNumber(text);
    FUZZ_CHECK(quillon::isValidAddress(a1, 1, 1) == (a1 >= 0));
    return 0;
}
