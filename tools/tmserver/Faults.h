// The faults tmserver can put on its clients, set by options and by the control file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmserver {

struct Faults {
    bool refuse = false;      // hello answered with 0, then the connection is closed
    bool failEval = false;    // every evaluation answers 0
    bool failWrites = false;  // status and analog writes answer 0 and change nothing
    bool silent = false;      // requests are read and logged but never answered
    // A copy of each answer sent once more, just before the answer to the next request on
    // the same connection: the client sees an answer too many, late.
    bool extraAnswer = false;
    bool wrongIdentity = false;  // version 2 answers carry the request's identity plus 1
    int lateMs = 0;              // answers (not the hello's) held back this many milliseconds
};

// Each fault that either side holds.
Faults operator|(const Faults& left, const Faults& right);

// The faults named in a control file text: one word a line (refuse, fail-eval, fail-writes,
// silent, extra-answer, wrong-identity, "late-answer MS"); blanks around a word, blank lines and lines
// starting with '#' are ignored. Every other word is added to `unknown` and otherwise ignored.
Faults parseControl(std::string_view text, std::vector<std::string>& unknown);

// Reads a number of milliseconds from 0 to one hour; false when `text` is none.
bool parseMilliseconds(std::string_view text, int& milliseconds);

// The faults as their words, separated by spaces, or "none".
std::string describe(const Faults& faults);

}  // namespace tmserver
