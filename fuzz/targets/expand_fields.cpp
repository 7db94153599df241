// Template expansion: expandFields against a model that walks the template one
// character at a time, with a fake evaluator whose result texts come from the
// input; then the same template through evaluateOnServer, where no value that
// reaches the batch may add a ";" to it.
//
// Input: the template, then a NUL, then result texts separated by NUL, used in
// turn for the fields (cycling; an empty text when there are none).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/Check.h"
#include "host/rexlink.h"
#include "template/TemplateExpansion.h"

namespace {

struct Model {
    std::string batch;
    std::vector<std::string> expressions;
};

Model modelExpansion(std::string_view queryTemplate, const std::vector<std::string>& results) {
    Model model;
    std::size_t position = 0;
    while (position < queryTemplate.size()) {
        if (queryTemplate[position] != '%') {
            model.batch.push_back(queryTemplate[position++]);
            continue;
        }
        std::string expression;
        ++position;
        while (position < queryTemplate.size() && queryTemplate[position] != '%') {
            expression.push_back(queryTemplate[position++]);
        }
        if (position < queryTemplate.size()) ++position;  // the closing sign
        const std::size_t call = model.expressions.size();
        model.expressions.push_back(expression);
        if (!results.empty()) model.batch += results[call % results.size()];
    }
    return model;
}

// The TM server for the second pass: the value of an expression is the
// expression itself, so the template decides which values pass the test.
std::size_t serverCalls = 0;

}  // namespace

extern "C" std::int16_t rxlEvaluateExpression(RxlHandle handle, const char* expression, char* buffer,
                                              int capacity) {
    FUZZ_CHECK(handle == 7);
    FUZZ_CHECK(capacity == 255);
    ++serverCalls;
    const std::size_t length = std::strlen(expression);
    std::memcpy(buffer, expression, length < 255 ? length + 1 : 255);
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view queryTemplate = input.substr(0, cut);
    std::vector<std::string> results;
    if (cut != std::string_view::npos) {
        std::size_t from = cut + 1;
        for (;;) {
            std::size_t at = input.find('\0', from);
            results.emplace_back(input.substr(from, at == std::string_view::npos ? at : at - from));
            if (at == std::string_view::npos) break;
            from = at + 1;
        }
    }

    const Model model = modelExpansion(queryTemplate, results);
    std::vector<std::string> asked;
    std::string batch = "left over from the last cycle";
    quillon::expandFields(queryTemplate, batch, [&](const std::string& expression) -> std::string_view {
        const std::size_t call = asked.size();
        asked.push_back(expression);
        if (results.empty()) return {};
        return results[call % results.size()];
    });
    FUZZ_CHECK(asked == model.expressions);
    FUZZ_CHECK(batch == model.batch);

    // Expressions hold no NUL here (the template ends at the first one), so the
    // server sees each one whole.
    std::size_t outsideSemicolons = 0;
    bool inField = false;
    for (char c : queryTemplate) {
        if (c == '%')
            inField = !inField;
        else if (c == ';' && !inField)
            ++outsideSemicolons;
    }
    serverCalls = 0;
    char buffer[256];
    quillon::expandFields(queryTemplate, batch, [&](const std::string& expression) {
        std::string_view value = quillon::evaluateOnServer(7, expression, buffer);
        // The view is copied before the next call reuses the buffer.
        return value;
    });
    FUZZ_CHECK(serverCalls == model.expressions.size());
    std::size_t batchSemicolons = 0;
    for (char c : batch) batchSemicolons += c == ';';
    FUZZ_CHECK(batchSemicolons == outsideSemicolons);
    return 0;
}
