/*
 * Turns the diagnostic records of a failed call into an exception and renders them as text. Both
 * constructors end in the private one, which builds the what() text with the same helper that
 * messageText calls, so the two agree. The records stay as they were given, and the other queries
 * read them in order.
 */
#include "database/DatabaseError.h"

#include <algorithm>
#include <utility>

namespace quillon {
namespace {

// The own message goes in unchanged, so its line end must come from the caller; a record with an
// empty message still adds an empty line.
std::string messagesOf(const std::string& ownMessage, const std::vector<DiagnosticRecord>& records) {
    std::string text = ownMessage;
    for (const DiagnosticRecord& record : records) {
        text += record.message;
        // Some drivers (psqlODBC) end their message with a line end already.
        if (record.message.empty() || record.message.back() != '\n') text += '\n';
    }
    return text;
}

}  // namespace

DatabaseError::DatabaseError(std::vector<DiagnosticRecord> records, bool connectionDead)
    : DatabaseError(std::string(), std::move(records), connectionDead) {}

// The base is initialised before the members, so the text is built from both arguments before they
// are moved from.
DatabaseError::DatabaseError(std::string ownMessage, std::vector<DiagnosticRecord> records,
                             bool connectionDead)
    : std::runtime_error(messagesOf(ownMessage, records)),
      ownMessage_(std::move(ownMessage)),
      records_(std::move(records)),
      connectionDead_(connectionDead) {}

// Without records and with the flag false, isLostLink is false for such an error.
DatabaseError DatabaseError::own(std::string message) { return DatabaseError(std::move(message), {}, false); }

std::string DatabaseError::messageText() const { return messagesOf(ownMessage_, records_); }

std::string DatabaseError::stateText() const {
    std::string text;
    for (const DiagnosticRecord& record : records_) {
        text += "SQLSTATE ";
        text += record.state;
        text += ", native ";
        text += std::to_string(record.native);
        text += ", origin ";
        text += record.classOrigin;
        text += '/';
        text += record.subclassOrigin;
        text += '\n';
    }
    return text;
}

std::vector<std::string> DatabaseError::states() const {
    std::vector<std::string> states;
    states.reserve(records_.size());
    for (const DiagnosticRecord& record : records_) states.push_back(record.state);
    return states;
}

bool DatabaseError::isLostLink() const {
    return connectionDead_ ||
           std::any_of(records_.begin(), records_.end(),
                       [](const DiagnosticRecord& record) { return record.state == kLinkFailureState; });
}

}  // namespace quillon
