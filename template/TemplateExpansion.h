// Expansion of the query template's expression fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/rexlink.h"

namespace quillon {

// Gives the result text of one field's expression.
using FieldEvaluator = std::function<std::string_view(const std::string& expression)>;

// Builds `batch` anew from `queryTemplate`: every character outside a field is
// copied; each field, from a "%" to the next "%" (or to the end of the
// template when it is never closed), is replaced by what `evaluate` gives for
// its expression. Fields are evaluated in the order in which they stand.
void expandFields(std::string_view queryTemplate, std::string& batch, const FieldEvaluator& evaluate);

// One expression field of a template, as expandFields finds it.
struct TemplateField {
    std::size_t offset = 0;  // of the opening "%", in bytes from the start
    std::size_t line = 1;    // of the opening "%", from 1
    std::size_t column = 1;  // of the opening "%" in its line, in bytes from 1
    std::string expression;
    bool closed = true;  // false: it runs to the end of the template
};

// The fields of `queryTemplate`, in the order in which expandFields evaluates them.
std::vector<TemplateField> templateFields(std::string_view queryTemplate);

// One evaluation on the TM server and how the number test judged it.
struct FieldEvaluation {
    std::int16_t result = 0;  // what rxlEvaluateExpression gave; 1 is success
    std::string_view value;   // the value text on success (into the buffer), else empty
    bool number = false;      // success, and the value is one decimal number

    // What stands in the batch in place of the field: the value, or "ERR".
    std::string_view substitution() const;
};

// Evaluates `expression` on the TM server into `buffer` and applies the number
// test; the value points into `buffer`.
FieldEvaluation evaluateField(RxlHandle link, const std::string& expression, char (&buffer)[256]);

// Evaluates `expression` on the TM server: the value text when the call gives 1
// and the text passes the number test, "ERR" otherwise. The returned view
// points into `buffer`, or to static text.
std::string_view evaluateOnServer(RxlHandle link, const std::string& expression, char (&buffer)[256]);

}  // namespace quillon
