// The statement syntax of a batch. Each call against its own model, and then
// the whole batch cut from its front exactly as a cycle consumes it, to its
// end: every piece is what stands between two ";", the pieces and their ";"
// make up the batch again, and the cut ends after one more piece than ";".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/StatementCut.h"
#include "fuzz/support/Check.h"

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool modelQuery(std::string_view statement) {
    auto begins = [&](std::string_view keyword) {
        if (statement.size() < keyword.size()) return false;
        for (std::size_t i = 0; i < keyword.size(); ++i) {
            if (upper(statement[i]) != keyword[i]) return false;
        }
        return true;
    };
    return begins("SELECT") || begins("{CALL");
}

void checkTrim(std::string_view text) {
    const std::string_view t = quillon::trimBlanks(text);
    // A part of the text itself, not a copy.
    FUZZ_CHECK(t.data() >= text.data() && t.data() + t.size() <= text.data() + text.size());
    FUZZ_CHECK(t.empty() || (!blank(t.front()) && !blank(t.back())));
    const std::size_t front = static_cast<std::size_t>(t.data() - text.data());
    for (std::size_t i = 0; i < front; ++i) FUZZ_CHECK(blank(text[i]));
    for (std::size_t i = front + t.size(); i < text.size(); ++i) FUZZ_CHECK(blank(text[i]));
    if (t.empty()) {
        for (char c : text) FUZZ_CHECK(blank(c));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    FUZZ_CHECK(quillon::isQueryStatement(input) == modelQuery(input));
    checkTrim(input);

    // The model's pieces: the texts between the ";" of the batch.
    std::vector<std::string_view> expected;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == ';') {
            expected.push_back(input.substr(from, i - from));
            from = i + 1;
        }
    }

    std::string_view batch = input;
    std::vector<std::string_view> pieces;
    std::string rebuilt;
    for (;;) {
        FUZZ_CHECK(pieces.size() <= input.size() + 1);  // the cut always moves on
        const quillon::BatchPiece piece = quillon::firstPiece(batch);
        FUZZ_CHECK(piece.text.data() == batch.data());
        FUZZ_CHECK(piece.text.find(';') == std::string_view::npos);
        if (piece.restLength < 0) {
            FUZZ_CHECK(piece.restLength == -1);
            FUZZ_CHECK(piece.text.size() == batch.size());
        } else {
            FUZZ_CHECK(batch[piece.text.size()] == ';');
            FUZZ_CHECK(static_cast<std::size_t>(piece.restLength) == batch.size() - piece.text.size() - 1);
        }
        pieces.push_back(piece.text);
        rebuilt += piece.text;

        const std::string_view statement = quillon::trimBlanks(piece.text);
        checkTrim(piece.text);
        FUZZ_CHECK(quillon::isQueryStatement(statement) == modelQuery(statement));

        // The same steps as a cycle's batch run: stop at the last piece or at a
        // ";" that ends the batch, otherwise go on after the ";".
        if (piece.restLength <= 0) {
            if (piece.restLength == 0) {
                rebuilt += ';';
                pieces.push_back(batch.substr(batch.size()));  // the empty piece after it
            }
            break;
        }
        rebuilt += ';';
        batch.remove_prefix(batch.size() - static_cast<std::size_t>(piece.restLength));
    }
    FUZZ_CHECK(rebuilt == input);
    FUZZ_CHECK(pieces == expected);
    return 0;
}
