// The failure of a database operation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon {

// One diagnostic record of a failed ODBC call, as the driver gave it.
struct DiagnosticRecord {
    std::string state;           // the SQLSTATE, five characters
    std::int32_t native = 0;     // the driver's or the server's own error code
    std::string message;         // may already end in a line end (psqlODBC)
    std::string classOrigin;     // the standard that defines the state's class
    std::string subclassOrigin;  // the standard that defines its subclass
};

// The SQLSTATE of a communication link failure: the link to the server is
// gone, and the connection is no longer of any use.
inline constexpr char kLinkFailureState[] = "08S01";

class DatabaseError : public std::runtime_error {
public:
    // A failure that the driver described in `records`, in the driver's
    // order (none when it gave no record). `connectionDead`: the driver said,
    // right after the failure, that the connection is dead.
    explicit DatabaseError(std::vector<DiagnosticRecord> records, bool connectionDead = false);

    // A failure that no driver record describes: a call of our own made
    // wrongly, or a limit of the interface. `message` ends in a line end.
    static DatabaseError own(std::string message);

    const std::vector<DiagnosticRecord>& records() const noexcept { return records_; }
    bool connectionDead() const noexcept { return connectionDead_; }

    // The message of each record, each ending in one line end; for a failure
    // of our own, its message. Empty when the driver gave no record.
    std::string messageText() const;

    // One line per record, "SQLSTATE <state>, native <code>, origin
    // <class origin>/<subclass origin>"; empty without records.
    std::string stateText() const;

    // The SQLSTATE of each record, in order.
    std::vector<std::string> states() const;

    // A lost link: a communication link failure in any record (drivers often
    // put it behind a first, more general record), or a dead connection.
    bool isLostLink() const;

private:
    DatabaseError(std::string ownMessage, std::vector<DiagnosticRecord> records, bool connectionDead);

    std::string ownMessage_;
    std::vector<DiagnosticRecord> records_;
    bool connectionDead_;
};

}  // namespace quillon
