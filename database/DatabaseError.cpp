#include "database/DatabaseError.h"

#include <utility>

namespace quillon {

DatabaseError::DatabaseError(std::string messageText, std::string stateText, bool connectionDead)
    : std::runtime_error(messageText),
      messageText_(std::move(messageText)),
      stateText_(std::move(stateText)),
      connectionDead_(connectionDead) {}

bool DatabaseError::isLostLink() const {
    // "08S01" is searched in the whole text, not only at the first record:
    // drivers often report the lost link behind a first, more general record.
    return connectionDead_ || stateText_.find("08S01") != std::string::npos;
}

}  // namespace quillon
