// One evaluation on the TM server: evaluateOnServer against a fake
// rxlEvaluateExpression that gives any result and writes any bytes, up to the
// whole capacity without a NUL, over a buffer that holds anything beforehand.
// The value text must be the buffer's text up to its first NUL within 255
// bytes, and reach the caller only when the call gave 1 and the text is a number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "host/rexlink.h"
#include "template/TemplateExpansion.h"

namespace {

struct Call {
    std::int16_t result = 0;
    std::vector<char> written;
    // Set by the fake.
    std::string expressionSeen;
    int capacitySeen = -1;
    char* bufferSeen = nullptr;
    int calls = 0;
};
Call call;

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// sign? digits with at most one point (at least one digit), exponent?, between blanks.
bool modelNumber(std::string_view t) {
    std::size_t i = 0, end = t.size();
    while (i < end && blank(t[i])) ++i;
    while (end > i && blank(t[end - 1])) --end;
    if (i < end && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0, points = 0;
    while (i < end && (digit(t[i]) || t[i] == '.')) {
        if (t[i] == '.')
            ++points;
        else
            ++digits;
        ++i;
    }
    if (digits == 0 || points > 1) return false;
    if (i < end && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < end && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t first = i;
        while (i < end && digit(t[i])) ++i;
        if (i == first) return false;
    }
    return i == end;
}

}  // namespace

extern "C" std::int16_t rxlEvaluateExpression(RxlHandle handle, const char* expression, char* buffer,
                                              int capacity) {
    FUZZ_CHECK(handle == 3);
    ++call.calls;
    call.expressionSeen = expression;
    call.capacitySeen = capacity;
    call.bufferSeen = buffer;
    // A well-behaved library writes at most `capacity` bytes.
    std::size_t n = call.written.size() < static_cast<std::size_t>(capacity)
                        ? call.written.size()
                        : static_cast<std::size_t>(capacity);
    if (n > 0) std::memcpy(buffer, call.written.data(), n);
    return call.result;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    call = Call{};
    call.result = input.PickValueInArray<std::int16_t>({1, 1, 1, 0, -1, 2, 257, -32768});
    if (input.ConsumeBool()) call.result = input.ConsumeIntegral<std::int16_t>();
    const char fill = input.ConsumeIntegral<char>();
    // Often the whole capacity with no NUL: the case where the text must stop
    // at the buffer's last byte.
    const bool full = input.ConsumeBool();
    std::string bytes =
        input.ConsumeBytesAsString(full ? 255 : input.ConsumeIntegralInRange<std::size_t>(0, 300));
    if (full) {
        bytes.resize(255, '7');
        for (char& c : bytes)
            if (c == '\0') c = ' ';
    }
    call.written.assign(bytes.begin(), bytes.end());
    const std::string expression = input.ConsumeRemainingBytesAsString();

    char buffer[256];
    std::memset(buffer, fill, sizeof buffer);
    std::string expected(buffer, sizeof buffer);  // what the buffer holds after the call
    if (!call.written.empty()) {
        std::memcpy(expected.data(), call.written.data(), std::min<std::size_t>(call.written.size(), 255));
    }

    const std::string_view value = quillon::evaluateOnServer(3, expression, buffer);

    FUZZ_CHECK(call.calls == 1);
    FUZZ_CHECK(call.capacitySeen == 255);
    FUZZ_CHECK(call.bufferSeen == buffer);
    // The expression goes as a C text: up to its first NUL, if it holds one.
    FUZZ_CHECK(call.expressionSeen == std::string(expression.c_str()));

    if (call.result != 1) {
        FUZZ_CHECK(value == "ERR");
        FUZZ_CHECK(!(value.data() >= buffer && value.data() < buffer + sizeof buffer));
        return 0;
    }
    expected[255] = '\0';
    const std::string text(expected.c_str());
    FUZZ_CHECK(text.size() <= 255);
    if (modelNumber(text)) {
        FUZZ_CHECK(value.data() == buffer);
        FUZZ_CHECK(value == text);
    } else {
        FUZZ_CHECK(value == "ERR");
        FUZZ_CHECK(!(value.data() >= buffer && value.data() < buffer + sizeof buffer));
    }
    return 0;
}
