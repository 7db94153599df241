#include "database/StatementBatch.h"

#include <exception>
#include <limits>
#include <new>
#include <string>

#include "common/OperatorTexts.h"
#include "database/RowMapping.h"
#include "database/StatementCut.h"
#include "host/cordale.h"
#include "host/os.h"

namespace quillon {

bool ReconnectionRule::allowsReconnect() noexcept {
    if (startedAgain_ || reopens_ >= kMaxReopensPerStatement) return false;
    startedAgain_ = true;
    ++reopens_;
    return true;
}

namespace {

enum class Next { nextStatement, startAgain, dropBatch };

class StatementRun {
public:
    // `statement` is a part of the batch, which outlives the run: a statement
    // as long as the template is not copied again.
    StatementRun(const BatchTarget& target, std::string_view statement)
        : target_(target), statement_(statement) {}

    // Runs the statement, starting it again after a lost link while the
    // reconnection rule allows. False when the rest of the batch is to be dropped.
    bool run() {
        for (;;) {
            switch (attempt()) {
            case Next::nextStatement:
                host::serviceCycleStep(failed_ ? host::CycleStep::statementFailed
                                               : host::CycleStep::statementDone);
                return true;
            case Next::dropBatch: host::serviceCycleStep(host::CycleStep::statementFailed); return false;
            case Next::startAgain: break;
            }
        }
    }

private:
    Next attempt() {
        failed_ = false;
        if (statement_.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            d_printf("Executing SQL: \n%.*s\n", static_cast<int>(statement_.size()), statement_.data());
        } else {
            d_printf("Executing SQL: \n%s\n", std::string(statement_).c_str());
        }
        if (!target_.session.isOpen()) {
            try {
                openDatabase(target_.session, target_.connectString, target_.readOnly);
            } catch (const DatabaseError& error) {
                e_printf("ReopenERR: %s", error.messageText().c_str());
                host::serviceDatabaseLost(error.messageText());
                return Next::dropBatch;
            } catch (const std::bad_alloc&) {
                e_printf("%s", kOutOfMemoryText);
                return Next::dropBatch;
            } catch (const std::exception& error) {
                e_printf("ReopenERR: %s\n", error.what());
                return Next::dropBatch;
            } catch (...) {
                e_printf("ReopenERR: %s\n", "An unknown exception ended the connect");
                return Next::dropBatch;
            }
        }
        try {
            execute();
        } catch (const DatabaseError& error) {
            return handle(error);
        } catch (const std::bad_alloc&) {
            e_printf("%s", kOutOfMemoryText);
            failed_ = true;
        } catch (const std::exception& error) {
            // A driver or a library that throws fails this statement only.
            e_printf("ExecERR: %s\n", error.what());
            failed_ = true;
        } catch (...) {
            e_printf("ExecERR: %s\n", "An unknown exception ended the statement");
            failed_ = true;
        }
        return Next::nextStatement;
    }

    void execute() {
        if (!isQueryStatement(statement_)) {
            target_.session.executeDirect(statement_);
            return;
        }
        // The result set is closed on every way out, before a failure is reported.
        auto rows = target_.session.openResultSet(statement_);
        reconnection_.resultSetOpened();
        mapResultRows(*rows, target_.link);
        rows->close();
    }

    Next handle(const DatabaseError& error) {
        failed_ = true;
        e_printf("ExecERR: %s", error.messageText().c_str());
        e_printf("%s", error.stateText().c_str());
        if (!error.isLostLink()) return Next::nextStatement;
        host::serviceDatabaseLost(error.messageText());
        m_printf("Closing database\n");
        target_.session.close();
        if (!reconnection_.allowsReconnect()) return Next::nextStatement;
        m_printf("Re-opening database\n");
        return Next::startAgain;
    }

    const BatchTarget& target_;
    const std::string_view statement_;
    ReconnectionRule reconnection_;
    bool failed_ = false;  // the last attempt failed
};

}  // namespace

void runStatementBatch(std::string_view batch, const BatchTarget& target) {
    for (;;) {
        const BatchPiece piece = firstPiece(batch);
        const std::string_view statement = trimBlanks(piece.text);
        if (!statement.empty() && !StatementRun(target, statement).run()) return;
        if (piece.restLength <= 0) return;
        // Consumed from the front: only the view moves, the rest is not copied.
        batch.remove_prefix(batch.size() - static_cast<std::size_t>(piece.restLength));
    }
}

}  // namespace quillon
