/*
 * expandFields makes one pass over the template and never rescans inserted text, while
 * evaluateOnServer yields the number or fixed marker that a field can be given.
 */
#include "template/TemplateExpansion.h"

#include <cstring>

#include "template/NumberTest.h"

namespace quillon {

void expandFields(std::string_view queryTemplate, std::string& batch, const FieldEvaluator& evaluate) {
    batch.clear();
    batch.reserve(queryTemplate.size());
    std::string expression;
    std::size_t position = 0;
    while (position < queryTemplate.size()) {
        std::size_t open = queryTemplate.find('%', position);
        if (open == std::string_view::npos) {
            batch.append(queryTemplate, position);
            break;
        }
        batch.append(queryTemplate, position, open - position);
        std::size_t close = queryTemplate.find('%', open + 1);
        std::size_t end = close == std::string_view::npos ? queryTemplate.size() : close;
        // In "a%x%b" the expression is "x" and copying resumes at "b"; "%%" is no escape but
        // evaluates an empty expression.
        expression.assign(queryTemplate, open + 1, end - open - 1);
        // The view is copied at once, so an evaluator may reuse one buffer for each field.
        batch.append(evaluate(expression));
        position = close == std::string_view::npos ? queryTemplate.size() : close + 1;
    }
}

std::string_view evaluateOnServer(RxlHandle link, const std::string& expression, char (&buffer)[256]) {
    static constexpr std::string_view kFailed = "ERR";
    if (rxlEvaluateExpression(link, expression.c_str(), buffer, 255) != 1) return kFailed;
    // The size passed leaves the last byte for this terminator, which bounds strlen.
    buffer[255] = '\0';
    std::string_view value(buffer, std::strlen(buffer));
    return isDecimalNumber(value) ? value : kFailed;
}

}  // namespace quillon
