// Running one cycle's batch of statements on the database.
#pragma once

#include <functional>
#include <string_view>

#include "database/DatabaseSession.h"

namespace quillon {

// How often one statement may reopen the database within one cycle. Each open
// of a query statement's result set lets it start once more after a lost link,
// so without a bound a link that drops while rows are read would start it again
// for ever; past this bound it is given up as a statement that has already been
// retried is.
inline constexpr int kMaxReopensPerStatement = 3;

struct BatchTarget {
    DatabaseSession& session;
    // Opens the session as start-up does; throws DatabaseError.
    std::function<void()> openSession;
    // Reads an open result set to its end.
    std::function<void(ResultSet&)> mapRows;
};

// Cuts `batch` at every ";" and runs each statement that is not empty, in
// order: query statements as result sets handed to `mapRows`, the others
// directly. Failures are reported on the channels; a lost link closes the
// session, which is opened again before the statement runs once more; a
// session that cannot be opened drops the rest of the batch.
void runStatementBatch(std::string_view batch, const BatchTarget& target);

}  // namespace quillon
