// The console echo as journal records. On a terminal the "*" that marks a
// written row stands at the start of the line after the row and is ended by
// the next row's line end; in the journal every record must be one whole line
// that begins with its own text, so the "*" joins the record of its row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class JournalEcho {
public:
    // Takes console text; gives the records (lines without their line end,
    // empty lines left out) that are whole now. A row's line is whole when its
    // star comes (written alone, as the row mapping writes it), or when the
    // next line begins or the echo is flushed.
    std::vector<std::string> take(std::string_view text);

    // Gives everything held as whole records (the end of a cycle, the end of
    // the task). A line end that the console writes later for a line given
    // here is not a line of its own.
    std::vector<std::string> flush();

private:
    void complete(std::string line, std::vector<std::string>& records);

    std::string open_;                 // the line the console is writing
    std::optional<std::string> held_;  // the last whole line, waiting for its "*"
    bool lineEndOwed_ = false;
};

}  // namespace platform
