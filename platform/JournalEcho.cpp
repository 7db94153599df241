#include "platform/JournalEcho.h"

#include <utility>

namespace platform {
namespace {

void give(std::string line, std::vector<std::string>& records) {
    if (!line.empty()) records.push_back(std::move(line));
}

}  // namespace

void JournalEcho::complete(std::string line, std::vector<std::string>& records) {
    // A star joins the line held before it; nothing more can join that row,
    // so its record is given at once.
    if (line == "*" && held_) {
        *held_ += '*';
        give(std::move(*held_), records);
        held_.reset();
        return;
    }
    if (held_) give(std::move(*held_), records);
    held_ = std::move(line);
}

std::vector<std::string> JournalEcho::take(std::string_view text) {
    std::vector<std::string> records;
    // A written row's star comes alone, after the row's whole line: its line
    // is whole at once, and the line end that ends it on the console is owed.
    if (text == "*" && open_.empty()) {
        complete(std::string(text), records);
        lineEndOwed_ = true;
        return records;
    }
    for (char c : text) {
        if (c != '\n') {
            lineEndOwed_ = false;
            open_ += c;
            continue;
        }
        if (lineEndOwed_) {
            lineEndOwed_ = false;
            continue;
        }
        complete(std::exchange(open_, {}), records);
    }
    return records;
}

std::vector<std::string> JournalEcho::flush() {
    std::vector<std::string> records;
    if (!open_.empty()) {
        complete(std::exchange(open_, {}), records);
        lineEndOwed_ = true;
    }
    if (held_) give(std::move(*held_), records);
    held_.reset();
    return records;
}

}  // namespace platform
