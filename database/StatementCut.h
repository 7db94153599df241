// The statement syntax of a batch: statements separated by ";".
#pragma once

#include <cstddef>
#include <string_view>

namespace quillon {

struct BatchPiece {
    // The text before the batch's first ";", or the whole batch without one; untrimmed.
    std::string_view text;
    // Characters after the first ";": -1 without one, 0 when it ends the batch.
    std::ptrdiff_t restLength;
};

// The first piece of `batch`. The cut ignores SQL quotes and comments.
BatchPiece firstPiece(std::string_view batch);

// `text` without blanks at either end.
std::string_view trimBlanks(std::string_view text);

// A query statement begins with "SELECT" or "{CALL", letters in any case.
bool isQueryStatement(std::string_view statement);

}  // namespace quillon
