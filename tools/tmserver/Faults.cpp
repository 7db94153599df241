/*
 * Converts fault words to a Faults value and back, and merges two such values. parseControl and
 * describe share the same spelling, so a new fault needs an entry in both as well as in operator|.
 */
#include "tools/tmserver/Faults.h"

#include <algorithm>
#include <charconv>

namespace tmserver {

Faults operator|(const Faults& left, const Faults& right) {
    // The values are given by position and must follow the member order in Faults. Delays are not
    // added up: 200 and 500 give 500.
    return Faults{left.refuse || right.refuse,           left.failEval || right.failEval,
                  left.failWrites || right.failWrites,   left.silent || right.silent,
                  left.extraAnswer || right.extraAnswer, left.wrongIdentity || right.wrongIdentity,
                  std::max(left.lateMs, right.lateMs)};
}

bool parseMilliseconds(std::string_view text, int& milliseconds) {
    int value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test rejects trailing text such as "10s", and the range test rejects "-5".
    // `milliseconds` is left unchanged on failure.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 3'600'000)
        return false;
    milliseconds = value;
    return true;
}

Faults parseControl(std::string_view text, std::vector<std::string>& unknown) {
    Faults faults;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline takes the whole rest, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        if (line == "refuse") {
            faults.refuse = true;
        } else if (line == "fail-eval") {
            faults.failEval = true;
        } else if (line == "fail-writes") {
            faults.failWrites = true;
        } else if (line == "silent") {
            faults.silent = true;
        } else if (line == "extra-answer") {
            faults.extraAnswer = true;
        } else if (line == "wrong-identity") {
            // A number that does not parse, as in "late-answer 5s", sends the whole line to
            // `unknown`. When the word is repeated, the last valid delay wins.
            faults.wrongIdentity = true;
        } else if (int ms = 0; line.starts_with("late-answer ") &&
                               parseMilliseconds(line.substr(std::string_view("late-answer ").size()), ms)) {
            faults.lateMs = ms;
        } else {
            unknown.emplace_back(line);
        }
    }
    return faults;
}

std::string describe(const Faults& faults) {
    std::string out;
    auto add = [&](bool on, const char* word) {
        if (!on) return;
        if (!out.empty()) out.push_back(' ');
        out += word;
    };
    add(faults.refuse, "refuse");
    add(faults.failEval, "fail-eval");
    add(faults.failWrites, "fail-writes");
    add(faults.silent, "silent");
    add(faults.extraAnswer, "extra-answer");
    add(faults.wrongIdentity, "wrong-identity");
    std::string late = "late-answer " + std::to_string(faults.lateMs);
    add(faults.lateMs > 0, late.c_str());
    return out.empty() ? "none" : out;
}

}  // namespace tmserver
