// A scripted ODBC driver manager for tests: the SQL* calls that the database
// session makes, answered from what the test has queued, for the failures no
// real driver can be made to show on demand.
//
// Like the SQLite driver, SQLDisconnect refuses (SQLSTATE 25000) after a
// statement that is exactly "BEGIN", until SQLEndTran. Like the real driver
// manager, SQLFreeHandle refuses a connection still connected.
//
// Link the library `fake_odbc` in place of the real driver manager. All state
// is global and for one thread; reset() between tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fakeodbc {

struct DiagRecord {
    std::string state;  // five characters
    int native = 0;
    std::string message;
};

// What one SQLExecDirect gives.
struct Outcome {
    // Non-empty, or failWithoutRecords: the execution returns SQL_ERROR with these records.
    std::vector<DiagRecord> failure;
    bool failWithoutRecords = false;
    // SQL_ATTR_CONNECTION_DEAD answers SQL_CD_TRUE after the failure (of the
    // execution or of the fetch below).
    bool connectionDead = false;
    // Result rows, columns as text; nullopt is NULL. A row shorter than
    // `columns` is NULL in the columns it lacks.
    std::vector<std::vector<std::optional<std::string>>> rows;
    int columns = 0;  // 0: no result set
    // The SQLFetch of this row index (from 0) fails with fetchFailure.
    int failFetchAtRow = -1;
    std::vector<DiagRecord> fetchFailure;
    // SQLGetData in this row index throws std::bad_alloc.
    int badAllocAtRow = -1;
    // What SQLFetch tells as the length of each bound value that is not NULL,
    // in place of its real length: SQL_NO_TOTAL (-4) as a driver that cannot
    // tell, another negative one as a driver at fault. The text is copied all
    // the same.
    std::optional<long> boundLength;
};

// Forgets everything, handles included; connects succeed again.
void reset();

// Each call fails one later SQLDriverConnect with these records, in order.
void failNextConnect(std::vector<DiagRecord> records);

// The next SQLDriverConnect returns SQL_NO_DATA: no failure, no connection.
void connectNextWithoutConnection();

// From now on the access mode is accepted and not kept: connections stay
// read-write, as with drivers that ignore it.
void ignoreAccessMode();

// From now on connections read bound columns again (SQL_GETDATA_EXTENSIONS
// has SQL_GD_BOUND and SQL_GD_ANY_ORDER), so that the session binds its
// columns; before, they say they cannot, and every column is read with SQLGetData.
void readBoundColumns();

// Queued outcomes, one per SQLExecDirect in order; with none queued an
// execution succeeds without rows.
void pushOutcome(Outcome outcome);

// Every SQLExecDirect text, in order, failed ones included.
const std::vector<std::string>& executed();

// SQLDriverConnect calls that connected.
int connects();

// Handles allocated and not yet freed: 0 when nothing leaked.
int liveHandles();

}  // namespace fakeodbc
