/*
 * Turns control file text into fault switches, joins two sets of them and prints a set as words.
 * describe puts its words on one line, so its output for several faults cannot be read back by
 * parseControl, which wants one word a line.
 */
#include "tools/tmserver/Faults.h"

namespace tmserver {

// The values follow the field order in Faults; a field added there but not here would stay false
// in every joined set.
Faults operator|(const Faults& left, const Faults& right) {
    return Faults{left.refuse || right.refuse, left.failEval || right.failEval,
                  left.failWrites || right.failWrites, left.silent || right.silent};
}

Faults parseControl(std::string_view text, std::vector<std::string>& unknown) {
    Faults faults;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        // For "  refuse \r" first is 2 and the last letter is at 7, so 7 + 1 - 2 = 6 characters
        // remain.
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        if (line == "refuse") {
            faults.refuse = true;
        } else if (line == "fail-eval") {
            faults.failEval = true;
        } else if (line == "fail-writes") {
            faults.failWrites = true;
        } else if (line == "silent") {
            faults.silent = true;
        } else {
            // Copied into a string, since the view points into the caller's text.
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
    return out.empty() ? "none" : out;
}

}  // namespace tmserver
