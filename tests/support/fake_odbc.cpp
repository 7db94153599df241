/*
 * Answers the ODBC calls from memory, so that database code runs against a scripted driver. A test
 * queues connect failures and statement outcomes; SQLDriverConnect and SQLExecDirect take them in
 * order, and SQLFetch and SQLGetData then serve the rows of the outcome that the statement holds.
 * Handles live in one shared table, where a call looks them up before it touches them. A failing
 * call leaves its records on the handle, and SQLGetDiagRec reads them until the next ordinary call
 * on that handle clears them.
 */
#include "fake_odbc.h"

#include "host/Odbc.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>

namespace {

// One structure serves environments, connections and statements, and `type` tells which fields
// have a meaning. `parent` leads from a statement to its connection and from a connection to its
// environment; an environment has none.
struct Handle {
    SQLSMALLINT type = SQL_HANDLE_ENV;
    Handle* parent = nullptr;
    std::vector<fakeodbc::DiagRecord> diagnostics;
    // A connection.
    bool connected = false;
    // Set by an outcome that loses the connection. `connected` stays true then, so a dead
    // connection must still be disconnected before it can be freed.
    bool dead = false;
    bool inTransaction = false;  // a "BEGIN" ran and no SQLEndTran since
    SQLUINTEGER accessMode = SQL_MODE_READ_WRITE;
    // A statement.
    fakeodbc::Outcome outcome;
    bool cursorOpen = false;
    // -1 before the first fetch, then the index of the current row, and the number of rows once
    // the end is reached. SQLGetData accepts only the values in between.
    int row = -1;
    SQLUSMALLINT dataColumn = 0;  // the column SQLGetData last read, 0 for none
    // How much of the column earlier SQLGetData calls have already given.
    std::size_t dataOffset = 0;
    // Makes the next read of the same column return SQL_NO_DATA, which ends a caller's loop over
    // the parts.
    bool dataDone = false;
    struct Binding {
        SQLPOINTER buffer;
        SQLLEN size;
        SQLLEN* length;
    };
    // The buffers belong to the caller and must live as long as rows are fetched. Neither
    // SQLExecDirect nor SQLCloseCursor clears the bindings; they go with the statement.
    std::map<SQLUSMALLINT, Binding> bindings;  // by column number
};

struct State {
    // The key is the address of the Handle itself, which is also the value the caller gets. The
    // unique_ptr keeps that address fixed while the map changes.
    std::map<SQLHANDLE, std::unique_ptr<Handle>> handles;
    std::deque<std::vector<fakeodbc::DiagRecord>> connectFailures;
    int connectsWithoutConnection = 0;
    bool accessModeIgnored = false;
    bool boundColumnsRead = false;
    // One is taken by each SQLExecDirect that gets past its argument checks, "BEGIN" included, so
    // a test must count such statements when it queues outcomes.
    std::deque<fakeodbc::Outcome> outcomes;
    std::vector<std::string> executed;
    // Counts successful connects only, not the scripted failures.
    int connects = 0;
};

State& state() {
    static State instance;
    return instance;
}

// The handle, when it is live and of that type; its diagnostics are reset, as
// every call but the diagnostic ones does.
Handle* use(SQLHANDLE raw, SQLSMALLINT type) {
    // The raw value serves only as a key here, so a handle that is not in the table is refused
    // without being dereferenced.
    auto found = state().handles.find(raw);
    if (found == state().handles.end() || found->second->type != type) return nullptr;
    found->second->diagnostics.clear();
    return found->second.get();
}

SQLRETURN fail(Handle& handle, std::vector<fakeodbc::DiagRecord> records) {
    handle.diagnostics = std::move(records);
    return SQL_ERROR;
}

// For a single record with native error 0. The parameter `state` hides the function state() inside
// this body.
SQLRETURN fail(Handle& handle, const char* state, const char* message) {
    return fail(handle, {{state, 0, message}});
}

// Copies `text` as ODBC gives a string: cut to the buffer with a terminating
// zero, the whole length told.
template <typename Length>
bool giveText(const std::string& text, SQLPOINTER buffer, SQLLEN bufferLength, Length* length) {
    // The length told is that of the whole text, even when less is copied. "abcdef" in a buffer of
    // 4 gives "abc", a zero, the length 6 and the result true, which means cut.
    if (length != nullptr) *length = static_cast<Length>(text.size());
    // Without a buffer only the length is told. That counts as cut unless the text is empty, since
    // nothing was delivered.
    if (buffer == nullptr || bufferLength <= 0) return !text.empty();
    const std::size_t room = static_cast<std::size_t>(bufferLength) - 1;
    const std::size_t copied = std::min(room, text.size());
    std::memcpy(buffer, text.data(), copied);
    static_cast<char*>(buffer)[copied] = '\0';
    return copied < text.size();
}

}  // namespace

namespace fakeodbc {

// Drops the handles together with the scripts and counters, so objects that own handles should be
// gone before this is called.
void reset() { state() = State(); }

// An empty list still makes the connect fail, but with no record to read.
void failNextConnect(std::vector<DiagRecord> records) {
    state().connectFailures.push_back(std::move(records));
}

// Adds up over several calls. Queued connect failures are used first.
void connectNextWithoutConnection() { ++state().connectsWithoutConnection; }

void ignoreAccessMode() { state().accessModeIgnored = true; }

void readBoundColumns() { state().boundColumnsRead = true; }

void pushOutcome(Outcome outcome) { state().outcomes.push_back(std::move(outcome)); }

// Refers to the live list, so statements run later appear in it and reset() empties it.
const std::vector<std::string>& executed() { return state().executed; }

int connects() { return state().connects; }

// Counts environments, connections and statements together. Zero after a test's objects are gone
// shows that each handle was freed.
int liveHandles() { return static_cast<int>(state().handles.size()); }

}  // namespace fakeodbc

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE* OutputHandle) {
    if (OutputHandle == nullptr) return SQL_ERROR;
    *OutputHandle = SQL_NULL_HANDLE;
    Handle* parent = nullptr;
    if (HandleType == SQL_HANDLE_DBC) {
        parent = use(InputHandle, SQL_HANDLE_ENV);
        if (parent == nullptr) return SQL_INVALID_HANDLE;
    } else if (HandleType == SQL_HANDLE_STMT) {
        parent = use(InputHandle, SQL_HANDLE_DBC);
        if (parent == nullptr) return SQL_INVALID_HANDLE;
        // The record goes to the connection, because there is no statement handle yet that could
        // carry it.
        if (!parent->connected) return fail(*parent, "08003", "Connection not open");
    } else if (HandleType != SQL_HANDLE_ENV) {
        return SQL_ERROR;
    }
    auto handle = std::make_unique<Handle>();
    handle->type = HandleType;
    handle->parent = parent;
    // Taken before the move below, after which `handle` is null.
    SQLHANDLE raw = handle.get();
    state().handles.emplace(raw, std::move(handle));
    *OutputHandle = raw;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE raw) {
    Handle* handle = use(raw, HandleType);
    if (handle == nullptr) return SQL_INVALID_HANDLE;
    // As the real driver manager does: a connected connection, or an
    // environment with connections, is not freed.
    if (handle->connected) return fail(*handle, "HY010", "Function sequence error");
    // Refuses only an environment in practice: statements are made on open connections alone and
    // go when SQLDisconnect succeeds, so a connection that gets this far has none. The order of
    // release is therefore disconnect, free the connection, free the environment.
    for (const auto& [key, other] : state().handles) {
        if (other->parent == handle) return fail(*handle, "HY010", "Function sequence error");
    }
    state().handles.erase(raw);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
    return use(EnvironmentHandle, SQL_HANDLE_ENV) == nullptr ? SQL_INVALID_HANDLE : SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                    SQLINTEGER) {
    Handle* connection = use(ConnectionHandle, SQL_HANDLE_DBC);
    if (connection == nullptr) return SQL_INVALID_HANDLE;
    // An ignored access mode still returns success, so the caller finds out only by reading the
    // attribute back with SQLGetConnectAttr.
    if (Attribute == SQL_ATTR_ACCESS_MODE && !state().accessModeIgnored) {
        // ODBC passes an integer attribute inside the pointer argument itself. The value is
        // converted and never dereferenced.
        connection->accessMode = static_cast<SQLUINTEGER>(reinterpret_cast<SQLULEN>(Value));
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                    SQLINTEGER, SQLINTEGER*) {
    Handle* connection = use(ConnectionHandle, SQL_HANDLE_DBC);
    if (connection == nullptr) return SQL_INVALID_HANDLE;
    if (Value == nullptr) return SQL_ERROR;
    if (Attribute == SQL_ATTR_CONNECTION_DEAD) {
        *static_cast<SQLUINTEGER*>(Value) = connection->dead ? SQL_CD_TRUE : SQL_CD_FALSE;
        return SQL_SUCCESS;
    }
    if (Attribute == SQL_ATTR_ACCESS_MODE) {
        *static_cast<SQLUINTEGER*>(Value) = connection->accessMode;
        return SQL_SUCCESS;
    }
    return fail(*connection, "HYC00", "Optional feature not implemented");
}

// The scripts are used up in a fixed order. With one failure and one empty connect queued, the
// first call returns SQL_ERROR, the second SQL_NO_DATA, and the third connects. The connection
// string is not looked at.
SQLRETURN SQL_API SQLDriverConnect(SQLHDBC hdbc, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                   SQLSMALLINT*, SQLUSMALLINT) {
    Handle* connection = use(hdbc, SQL_HANDLE_DBC);
    if (connection == nullptr) return SQL_INVALID_HANDLE;
    if (connection->connected) return fail(*connection, "08002", "Connection name in use");
    State& s = state();
    if (!s.connectFailures.empty()) {
        // Moved out first, because pop_front destroys the element.
        std::vector<fakeodbc::DiagRecord> records = std::move(s.connectFailures.front());
        s.connectFailures.pop_front();
        return fail(*connection, std::move(records));
    }
    if (s.connectsWithoutConnection > 0) {
        --s.connectsWithoutConnection;
        // The handle stays unconnected and has no diagnostics, so a caller that looks only for
        // SQL_ERROR would miss that there is no connection.
        return SQL_NO_DATA;
    }
    // The access mode is left alone, so a mode set before connecting holds afterwards.
    connection->connected = true;
    connection->dead = false;
    ++s.connects;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
    Handle* connection = use(ConnectionHandle, SQL_HANDLE_DBC);
    if (connection == nullptr) return SQL_INVALID_HANDLE;
    if (!connection->connected) return fail(*connection, "08003", "Connection not open");
    // As the SQLite driver does.
    if (connection->inTransaction) return fail(*connection, "25000", "incomplete transaction");
    // The driver manager frees the statements of a connection it disconnects.
    std::erase_if(state().handles,
                  [connection](const auto& entry) { return entry.second->parent == connection; });
    // The handle itself stays in the table and can be connected again or freed.
    connection->connected = false;
    return SQL_SUCCESS;
}

// Commit and rollback are not told apart. The flag cleared is that of the handle given, and
// SQLDisconnect looks at the connection's own, so a caller must pass the connection.
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE raw, SQLSMALLINT) {
    Handle* handle = use(raw, HandleType);
    if (handle == nullptr) return SQL_INVALID_HANDLE;
    handle->inTransaction = false;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
    return use(StatementHandle, SQL_HANDLE_STMT) == nullptr ? SQL_INVALID_HANDLE : SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength) {
    Handle* statement = use(StatementHandle, SQL_HANDLE_STMT);
    if (statement == nullptr) return SQL_INVALID_HANDLE;
    if (StatementText == nullptr) return fail(*statement, "HY009", "Invalid use of null pointer");
    const char* text = reinterpret_cast<const char*>(StatementText);
    State& s = state();
    // Recorded before the outcome is applied, so executed() lists failed statements as well. The
    // length is taken as given unless it is SQL_NTS, which means that the text ends with a zero.
    s.executed.emplace_back(text,
                            TextLength == SQL_NTS ? std::strlen(text) : static_cast<std::size_t>(TextLength));
    // Only this exact text counts: "begin" or "BEGIN;" would not start a transaction here.
    if (s.executed.back() == "BEGIN") statement->parent->inTransaction = true;
    // With nothing queued, a default Outcome applies.
    fakeodbc::Outcome outcome;
    if (!s.outcomes.empty()) {
        outcome = std::move(s.outcomes.front());
        s.outcomes.pop_front();
    }
    // The second condition allows an error with no records, for callers that must cope with an
    // empty diagnosis.
    if (!outcome.failure.empty() || outcome.failWithoutRecords) {
        if (outcome.connectionDead) statement->parent->dead = true;
        return fail(*statement, std::move(outcome.failure));
    }
    statement->outcome = std::move(outcome);
    // A statement without columns opens no cursor, so SQLFetch and SQLCloseCursor then answer with
    // state 24000.
    statement->cursorOpen = statement->outcome.columns > 0;
    statement->row = -1;
    statement->dataColumn = 0;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount) {
    Handle* statement = use(StatementHandle, SQL_HANDLE_STMT);
    if (statement == nullptr) return SQL_INVALID_HANDLE;
    if (ColumnCount != nullptr) *ColumnCount = static_cast<SQLSMALLINT>(statement->outcome.columns);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
    Handle* statement = use(StatementHandle, SQL_HANDLE_STMT);
    if (statement == nullptr) return SQL_INVALID_HANDLE;
    if (!statement->cursorOpen) return fail(*statement, "24000", "Invalid cursor state");
    const fakeodbc::Outcome& outcome = statement->outcome;
    const int next = statement->row + 1;
    // Tested before the end of the rows, so a failure can also follow the last one: with 2 rows, a
    // value of 2 fails the third fetch. The row does not advance, so fetching again fails in the
    // same way.
    if (next == outcome.failFetchAtRow) {
        if (outcome.connectionDead) statement->parent->dead = true;
        return fail(*statement, outcome.fetchFailure);
    }
    // Makes SQLGetData start afresh on the new row, even for the column it read last.
    statement->dataColumn = 0;
    if (next >= static_cast<int>(outcome.rows.size())) {
        // Stands one past the last row, where SQLGetData refuses to read.
        statement->row = static_cast<int>(outcome.rows.size());
        return SQL_NO_DATA;
    }
    statement->row = next;
    const auto& row = outcome.rows[static_cast<std::size_t>(next)];
    for (const auto& [column, binding] : statement->bindings) {
        // Columns count from 1. A row scripted shorter than the column number reads as null there.
        if (column > row.size() || !row[column - 1]) {
            *binding.length = SQL_NULL_DATA;
            continue;
        }
        // The result is not passed on, so a caller recognises a cut value by a length not smaller
        // than its buffer.
        giveText(*row[column - 1], binding.buffer, binding.size, binding.length);
        // Replaces only the length told, not the bytes copied. Null columns never get here.
        if (outcome.boundLength) *binding.length = static_cast<SQLLEN>(*outcome.boundLength);
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                             SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
    Handle* statement = use(StatementHandle, SQL_HANDLE_STMT);
    if (statement == nullptr) return SQL_INVALID_HANDLE;
    if (TargetType != SQL_C_CHAR) return fail(*statement, "HYC00", "Only SQL_C_CHAR is scripted");
    // SQLFetch writes through these pointers without testing them, so incomplete bindings are
    // refused here.
    if (TargetValue == nullptr || BufferLength <= 0 || StrLen_or_Ind == nullptr) {
        return fail(*statement, "HY009", "Invalid use of null pointer");
    }
    // Binding a column again replaces its earlier buffer.
    statement->bindings[ColumnNumber] = {TargetValue, BufferLength, StrLen_or_Ind};
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType, SQLPOINTER InfoValue,
                             SQLSMALLINT, SQLSMALLINT*) {
    Handle* connection = use(ConnectionHandle, SQL_HANDLE_DBC);
    if (connection == nullptr) return SQL_INVALID_HANDLE;
    // Only this one question is answered. The answer tells the caller whether it may use
    // SQLGetData on bound columns; SQLGetData itself does not check it.
    if (InfoType != SQL_GETDATA_EXTENSIONS || InfoValue == nullptr) {
        return fail(*connection, "HY096", "Information type out of range");
    }
    *static_cast<SQLUINTEGER*>(InfoValue) =
        state().boundColumnsRead ? SQL_GD_BOUND | SQL_GD_ANY_ORDER | SQL_GD_ANY_COLUMN : 0;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                             SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
    Handle* statement = use(StatementHandle, SQL_HANDLE_STMT);
    if (statement == nullptr) return SQL_INVALID_HANDLE;
    const fakeodbc::Outcome& outcome = statement->outcome;
    if (!statement->cursorOpen || statement->row < 0 ||
        statement->row >= static_cast<int>(outcome.rows.size())) {
        return fail(*statement, "24000", "Invalid cursor state");
    }
    // Throws out of the call instead of returning an error, so that a test can see how the caller
    // copes with running out of memory in the middle of a row.
    if (statement->row == outcome.badAllocAtRow) throw std::bad_alloc();
    if (ColumnNumber < 1 || ColumnNumber > outcome.columns) {
        return fail(*statement, "07009", "Invalid descriptor index");
    }
    if (TargetType != SQL_C_CHAR) return fail(*statement, "HYC00", "Only SQL_C_CHAR is scripted");
    if (StrLen_or_Ind == nullptr) return fail(*statement, "22002", "Indicator variable required");

    const auto& row = outcome.rows[static_cast<std::size_t>(statement->row)];
    // Gives the reference below something to refer to when the row is shorter than the column
    // count. The column then reads as null.
    const std::optional<std::string> none;
    const std::optional<std::string>& value = ColumnNumber <= row.size() ? row[ColumnNumber - 1] : none;
    // Another column starts from its beginning, so going back to an earlier one gives its value
    // again from the start.
    if (statement->dataColumn != ColumnNumber) {
        statement->dataColumn = ColumnNumber;
        statement->dataOffset = 0;
        statement->dataDone = false;
    }
    if (statement->dataDone) return SQL_NO_DATA;
    // A null is told once through the indicator, and the next read of the column gives
    // SQL_NO_DATA. An empty string differs: it succeeds with length 0.
    if (!value) {
        statement->dataDone = true;
        *StrLen_or_Ind = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    // Long values come in parts. "abcdef" with a buffer of 4 gives "abc" and length 6, then "def"
    // and length 3, then SQL_NO_DATA. The length told is always what was left before the call.
    const std::string rest = value->substr(statement->dataOffset);
    const bool cut = giveText(rest, TargetValue, BufferLength, StrLen_or_Ind);
    if (cut) {
        // One byte of each part goes to the terminating zero. A buffer length of 0 moves nothing,
        // so a caller can ask for the length first and then read.
        statement->dataOffset += BufferLength > 0 ? static_cast<std::size_t>(BufferLength) - 1 : 0;
        statement->diagnostics = {{"01004", 0, "String data, right truncated"}};
        return SQL_SUCCESS_WITH_INFO;
    }
    statement->dataDone = true;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
    Handle* statement = use(StatementHandle, SQL_HANDLE_STMT);
    if (statement == nullptr) return SQL_INVALID_HANDLE;
    if (!statement->cursorOpen) return fail(*statement, "24000", "Invalid cursor state");
    // The outcome stays in place, but its rows cannot be read until SQLExecDirect opens a cursor
    // again.
    statement->cursorOpen = false;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT HandleType, SQLHANDLE raw, SQLSMALLINT RecNumber,
                                SQLCHAR* Sqlstate, SQLINTEGER* NativeError, SQLCHAR* MessageText,
                                SQLSMALLINT BufferLength, SQLSMALLINT* TextLength) {
    // Looked up directly and not through use(), which would clear the very records that are asked
    // for.
    auto found = state().handles.find(raw);
    if (found == state().handles.end() || found->second->type != HandleType) return SQL_INVALID_HANDLE;
    const auto& records = found->second->diagnostics;
    if (RecNumber < 1) return SQL_ERROR;
    // Records count from 1, and this result ends a caller's loop over them. A handle without
    // records gives it at once.
    if (static_cast<std::size_t>(RecNumber) > records.size()) return SQL_NO_DATA;
    const fakeodbc::DiagRecord& record = records[static_cast<std::size_t>(RecNumber) - 1];
    // A state has five characters, so the caller's buffer must hold six with the terminating zero.
    if (Sqlstate != nullptr)
        giveText(record.state.substr(0, 5), Sqlstate, 6, static_cast<SQLSMALLINT*>(nullptr));
    if (NativeError != nullptr) *NativeError = record.native;
    return giveText(record.message, MessageText, BufferLength, TextLength) ? SQL_SUCCESS_WITH_INFO
                                                                           : SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT HandleType, SQLHANDLE raw, SQLSMALLINT RecNumber,
                                  SQLSMALLINT DiagIdentifier, SQLPOINTER DiagInfo, SQLSMALLINT BufferLength,
                                  SQLSMALLINT* StringLength) {
    auto found = state().handles.find(raw);
    if (found == state().handles.end() || found->second->type != HandleType) return SQL_INVALID_HANDLE;
    const auto& records = found->second->diagnostics;
    if (RecNumber < 1) return SQL_ERROR;
    if (static_cast<std::size_t>(RecNumber) > records.size()) return SQL_NO_DATA;
    // The record must exist before the field is considered, and every record names the same origin
    // for class and subclass.
    if (DiagIdentifier != SQL_DIAG_CLASS_ORIGIN && DiagIdentifier != SQL_DIAG_SUBCLASS_ORIGIN)
        return SQL_ERROR;
    return giveText("ISO 9075", DiagInfo, BufferLength, StringLength) ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

}  // extern "C"
