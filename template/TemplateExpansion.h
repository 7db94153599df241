// Expansion of the query template's expression fields.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/rexlink.h"

namespace quillon {

// Gives the result text of one field's expression.
using FieldEvaluator = std::function<std::string_view(const std::string& expression)>;

// Builds `batch` anew from `queryTemplate`: every character outside a field is
// copied; each field, from a "%" to the next "%" (or to the end of the
// template when it is never closed), is replaced by what `evaluate` gives for
// its expression. Fields are evaluated in the order in which they stand.
void expandFields(std::string_view queryTemplate, std::string& batch, const FieldEvaluator& evaluate);

// Evaluates `expression` on the TM server: the value text when the call gives 1
// and the text passes the number test, "ERR" otherwise. The returned view
// points into `buffer`, or to static text.
std::string_view evaluateOnServer(RxlHandle link, const std::string& expression, char (&buffer)[256]);

}  // namespace quillon
