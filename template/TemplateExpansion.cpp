/*
 * Splits a query template into literal text and "%" fields, and puts evaluated values in place of
 * the fields. expandFields and templateFields both walk with nextField and afterField, so they
 * agree on where each field lies. evaluateField runs one expression on the server and judges the
 * text with isDecimalNumber; evaluateOnServer reduces that to the text for the batch. Values are
 * views into the caller's buffer and last only until it is used again.
 */
#include "template/TemplateExpansion.h"

#include <cstring>

#include "template/NumberTest.h"

namespace quillon {
namespace {

// Where the field that opens at or after `position` stands: the opening "%",
// and its closing "%" or the end of the template. Empty when no field is left.
struct FieldSpan {
    std::size_t open;
    std::size_t end;  // the closing "%", or the template's size
    bool closed;
};

bool nextField(std::string_view queryTemplate, std::size_t position, FieldSpan& span) {
    const std::size_t open = queryTemplate.find('%', position);
    if (open == std::string_view::npos) return false;
    // In "a%b%c" the opening is at 1 and the closing at 3. A "%" as the last character finds no
    // partner and gives an unclosed field with an empty expression.
    const std::size_t close = queryTemplate.find('%', open + 1);
    span.open = open;
    span.closed = close != std::string_view::npos;
    span.end = span.closed ? close : queryTemplate.size();
    return true;
}

std::size_t afterField(std::string_view queryTemplate, const FieldSpan& span) {
    return span.closed ? span.end + 1 : queryTemplate.size();
}

}  // namespace

void expandFields(std::string_view queryTemplate, std::string& batch, const FieldEvaluator& evaluate) {
    batch.clear();
    batch.reserve(queryTemplate.size());
    std::string expression;
    std::size_t position = 0;
    FieldSpan span{};
    while (position < queryTemplate.size()) {
        if (!nextField(queryTemplate, position, span)) {
            batch.append(queryTemplate, position);
            break;
        }
        batch.append(queryTemplate, position, span.open - position);
        expression.assign(queryTemplate, span.open + 1, span.end - span.open - 1);
        // The result is copied before the next evaluation, which may overwrite the buffer that the
        // view points into.
        batch.append(evaluate(expression));
        position = afterField(queryTemplate, span);
    }
}

std::vector<TemplateField> templateFields(std::string_view queryTemplate) {
    std::vector<TemplateField> fields;
    std::size_t position = 0, line = 1, lineStart = 0, counted = 0;
    FieldSpan span{};
    while (position < queryTemplate.size() && nextField(queryTemplate, position, span)) {
        // The count carries on from the previous field, so the template is scanned for line ends
        // only once, and those inside a field are counted on the way to the next.
        for (; counted < span.open; ++counted) {
            if (queryTemplate[counted] == '\n') {
                ++line;
                lineStart = counted + 1;
            }
        }
        TemplateField field;
        field.offset = span.open;
        field.line = line;
        field.column = span.open - lineStart + 1;
        field.expression.assign(queryTemplate, span.open + 1, span.end - span.open - 1);
        field.closed = span.closed;
        fields.push_back(std::move(field));
        position = afterField(queryTemplate, span);
    }
    return fields;
}

std::string_view FieldEvaluation::substitution() const {
    static constexpr std::string_view kFailed = "ERR";
    return number ? value : kFailed;
}

FieldEvaluation evaluateField(RxlHandle link, const std::string& expression, char (&buffer)[256]) {
    FieldEvaluation evaluation;
    evaluation.result = rxlEvaluateExpression(link, expression.c_str(), buffer, 255);
    // Leaves value empty and number false, so substitution() gives "ERR".
    if (evaluation.result != 1) return evaluation;
    buffer[255] = '\0';
    evaluation.value = std::string_view(buffer, std::strlen(buffer));
    evaluation.number = isDecimalNumber(evaluation.value);
    return evaluation;
}

std::string_view evaluateOnServer(RxlHandle link, const std::string& expression, char (&buffer)[256]) {
    // The evaluation object dies here, but the view stays good because it points into the buffer
    // or to the static "ERR".
    return evaluateField(link, expression, buffer).substitution();
}

}  // namespace quillon
