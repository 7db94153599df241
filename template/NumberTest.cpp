/*
 * Checks number syntax in one left-to-right pass over an index, without converting the value, so
 * magnitude is not limited.
 */
#include "template/NumberTest.h"

namespace quillon {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isDecimalNumber(std::string_view text) {
    std::size_t i = 0, end = text.size();
    while (i < end && isBlank(text[i])) ++i;
    while (end > i && isBlank(text[end - 1])) --end;

    if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
    bool digits = false, point = false;
    for (; i < end; ++i) {
        if (isDigit(text[i])) {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            // Stopping is not yet a refusal: "1.2.3" stops at its second point and fails only at
            // the final end test.
            break;
        }
    }
    if (!digits) return false;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t first = i;
        while (i < end && isDigit(text[i])) ++i;
        // "1e" and "1e+" fail here.
        if (i == first) return false;
    }
    return i == end;
}

}  // namespace quillon
