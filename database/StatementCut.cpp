/*
 * Splits and classifies batch text through views into the caller's characters, which must
 * therefore outlive the results.
 */
#include "database/StatementCut.h"

#include "common/TextRules.h"

namespace quillon {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view keyword) {
    if (text.size() < keyword.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        // Only the text is folded, so the keyword must come in capitals.
        if (upperAscii(text[i]) != keyword[i]) return false;
    }
    return true;
}

}  // namespace

BatchPiece firstPiece(std::string_view batch) {
    std::size_t cut = batch.find(';');
    if (cut == std::string_view::npos) return {batch, -1};
    // For "A;B" the cut is 1 and the rest 3 - 1 - 1 = 1.
    return {batch.substr(0, cut), static_cast<std::ptrdiff_t>(batch.size() - cut - 1)};
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isQueryStatement(std::string_view statement) {
    // Only the prefix counts, so leading blanks must be trimmed first.
    return startsWithIgnoringCase(statement, "SELECT") || startsWithIgnoringCase(statement, "{CALL");
}

}  // namespace quillon
