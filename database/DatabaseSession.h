// The one ODBC connection of the task, and the result set of a query statement.
//
// Every failure is reported by throwing DatabaseError, built from all the
// diagnostic records of the failed call. Memory running out is std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "database/DatabaseError.h"

namespace quillon {

class ResultSet;

class DatabaseSession {
public:
    DatabaseSession();
    ~DatabaseSession();  // closes
    DatabaseSession(const DatabaseSession&) = delete;
    DatabaseSession& operator=(const DatabaseSession&) = delete;

    // True while a connection is held; asks nothing of the database.
    bool isOpen() const noexcept;

    // Connects with `connectString`, given to the driver manager whole. With
    // `readOnly` the access mode is set to read-only before connecting. Throws
    // DatabaseError when the connect fails or leaves no connection; the
    // session then stays closed.
    void open(const std::string& connectString, bool readOnly);

    // After an open with `readOnly`: false when the driver did not keep the
    // read-only access mode. True when it did, or when readOnly was off.
    bool accessModeKept() const noexcept;

    // Disconnects and frees the connection whatever the driver says (an open
    // transaction is rolled back first). Does nothing when closed. Never fails.
    void close() noexcept;

    // Executes `statement` once, directly, on a statement handle of its own that
    // is freed before returning. Nothing it gives back is read.
    void executeDirect(std::string_view statement);

    // Executes a query statement directly with a forward-only, read-only cursor
    // and fetches the first row. A statement that gives no result set gives a
    // result set at its end.
    std::unique_ptr<ResultSet> openResultSet(std::string_view statement);

    // Turns autocommit off: the statements that follow form one transaction,
    // which only rollback() (or close()) ends. Throws DatabaseError.
    void beginTransaction();

    // Rolls the open transaction back. Throws DatabaseError.
    void rollback();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

// Opens `session` as the task does, at start-up and after a lost link: as
// DatabaseSession::open, and then, when a read-only connection was asked for
// and the driver did not keep it, says so on the error channel (the
// connection is then open for writing too, and stays open). Throws
// DatabaseError as open does.
void openDatabase(DatabaseSession& session, const std::string& connectString, bool readOnly);

class ResultSet {
public:
    ~ResultSet();  // closes
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // True when the last fetch found no row; asks nothing of the database.
    bool isAtEnd() const noexcept;

    // Fetches the next row.
    void moveNext();

    std::int16_t columnCount() const noexcept;

    // The current row's value in `column` (from 0), fetched as character data
    // and read whole however long it is, in parts when the driver cannot tell
    // its length (SQL_NO_TOTAL). A NULL gives the empty text; any other
    // negative length from the driver is a DatabaseError.
    std::string columnText(std::int16_t column);

    // Closes the cursor and frees the statement handle. Never fails.
    void close() noexcept;

private:
    friend class DatabaseSession;
    struct Statement;
    explicit ResultSet(std::unique_ptr<Statement> statement);
    std::unique_ptr<Statement> statement_;
};

}  // namespace quillon
