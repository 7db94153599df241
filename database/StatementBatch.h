// Running one cycle's batch of statements on the database.
#pragma once

#include <string>
#include <string_view>

#include "database/DatabaseSession.h"
#include "host/rexlink.h"

namespace quillon {

// How often one statement may reopen the database within one cycle.
inline constexpr int kMaxReopensPerStatement = 3;

// The reconnection rule: when a statement fails on a lost link, the database
// is closed and, while this rule allows, opened again and the statement
// started once more. A statement is started again once; a query statement
// whose result set opened has run again, and may start once more when the
// link drops while its rows are read. Without a bound a link that drops while
// rows are read would start it again for ever, so past
// kMaxReopensPerStatement reopens the statement is given up as one that has
// already been started again is. One rule lives for one statement.
class ReconnectionRule {
public:
    // A lost link has closed the database: true when the statement is to be
    // started once more on a reopened one, and the reopen is counted.
    bool allowsReconnect() noexcept;

    // The statement's result set opened on the reopened database: it ran
    // again, so a later lost link may start it once more.
    void resultSetOpened() noexcept { startedAgain_ = false; }

private:
    bool startedAgain_ = false;  // started again, and not yet run as far as its rows
    int reopens_ = 0;
};

// What a batch runs on: the session, opened again after a lost link with
// the settings it was first opened with, and the TM link that query rows are
// written to.
struct BatchTarget {
    DatabaseSession& session;
    const std::string& connectString;
    bool readOnly;
    RxlHandle link;
};

// Cuts `batch` at every ";" and runs each statement that is not empty, in
// order: query statements as result sets whose rows mapResultRows writes to
// the TM link, the others directly. Failures are reported on the channels; a
// lost link closes the session, which the reconnection rule may open again
// (openDatabase) before the statement runs once more; a session that cannot
// be opened drops the rest of the batch.
void runStatementBatch(std::string_view batch, const BatchTarget& target);

}  // namespace quillon
