/*
 * Derives texts and the exit code from the records anew on each call and stores nothing, so the
 * records must be filled in before a renderer asks.
 */
#include "tools/quillon-check/CheckReport.h"

#include <cstdio>

namespace quillon::check {

std::string FieldRecord::reason() const {
    if (number) return {};
    if (result != 1) return "the TM server's result was " + std::to_string(result) + ", not 1";
    return "the value is not one decimal number";
}

std::string RowRecord::sentValue() const {
    char text[64];
    switch (outcome) {
    case Outcome::status: std::snprintf(text, sizeof text, "%d", sentStatus); return text;
    // Nine significant digits name every single-precision number exactly.
    case Outcome::analog:
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(sentAnalog));
        return text;
    default: return {};
    }
}

std::string RowRecord::detailLine() const {
    if (outcome == Outcome::invalidAddress) return {};
    char numbers[128];
    // Shows the address and value as converted, not as sent; %g rounds the value to six
    // significant digits.
    std::snprintf(numbers, sizeof numbers, "\t%d\t%d\t%d\t%g", address[0], address[1], address[2], value);
    return kindTag + numbers + (outcome == Outcome::otherKindTag ? " !!Ошибка!!" : " OK");
}

// A failure outranks the rest: with an ERR field as well, the code is 2, not 1. Refused statements
// do not count.
int CheckReport::exitCode() const {
    if (!failure.empty()) return 2;
    for (const auto& field : fields) {
        if (!field.number) return 1;
    }
    for (const auto& statement : statements) {
        if (statement.state == StatementRecord::State::failed) return 1;
    }
    return 0;
}

}  // namespace quillon::check
