// The failure of a database operation.
#pragma once

#include <stdexcept>
#include <string>

namespace quillon {

class DatabaseError : public std::runtime_error {
public:
    // `messageText`: the message texts of the diagnostic records, each ending in
    // a line end. `stateText`: one line per record, "SQLSTATE <state>, native
    // <code>, origin <class>/<subclass origin>". Both are empty when the driver
    // gave no record. `connectionDead`: the driver said, right after the
    // failure, that the connection is dead.
    DatabaseError(std::string messageText, std::string stateText, bool connectionDead = false);

    const std::string& messageText() const noexcept { return messageText_; }
    const std::string& stateText() const noexcept { return stateText_; }
    bool connectionDead() const noexcept { return connectionDead_; }

    // A lost link: "08S01" anywhere in the state text, or a dead connection.
    bool isLostLink() const;

private:
    std::string messageText_;
    std::string stateText_;
    bool connectionDead_;
};

}  // namespace quillon
