#include "template/NumberTest.h"

#include "common/DecimalNumber.h"
#include "common/TextRules.h"

namespace quillon {

bool isDecimalNumber(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // A number that stops short of the blanks leaves more than one number, an
    // exponent without digits or other text behind it.
    const std::string_view number = text.substr(begin, end - begin);
    const std::size_t length = decimalNumberLength(number);
    return length != 0 && length == number.size();
}

}  // namespace quillon
