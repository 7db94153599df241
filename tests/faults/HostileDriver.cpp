// An ODBC driver that misbehaves on purpose, loaded by the real driver manager
// like any other. It keeps no data: a statement that starts with SELECT gives
// HOSTILE_ROWS rows (default 1) of the '|'-separated texts of HOSTILE_ROW
// (default "#TT|1|2|3|4"); every other statement does nothing and succeeds.
// The environment chooses the fault:
//   HOSTILE_LENGTH=no_total   column values come in parts of HOSTILE_PIECE bytes
//                             (default 3) with SQL_NO_TOTAL as the length, the
//                             last part too
//   HOSTILE_LENGTH=<number>   a cut first part whose length is that number (-5)
//   HOSTILE_THROW=execute|getdata   that call throws a C++ exception (on a SELECT)
//   HOSTILE_MESSAGE=<bytes>   SELECT fails with a message of that many bytes:
//                             "<" then 'm's then ">", its length given as the
//                             interface's SQLSMALLINT, as a careless driver does
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An ODBC driver whose result rows and faults both come from environment variables, so a run is
// set up without touching the code. Each ODBC handle, of whatever type, is one heap-allocated
// Handle that carries the last error text and, for a statement, the result and the read position.
// SQLExecDirect fills in the columns and the row count, SQLFetch moves to a row and rewinds its
// columns, and SQLGetData hands out the column texts piece by piece. A failing call leaves its
// text on its own handle, where SQLGetDiagRec and SQLGetDiagField find it.
struct Handle {
    SQLSMALLINT type;
    std::string message;  // the diagnostic of the last failed call
    std::vector<std::string> columns;
    long rowsLeft = 0;
    bool onRow = false;
    std::vector<std::size_t> offsets;  // how much of each column is read
};

Handle* handleOf(SQLHANDLE h) { return static_cast<Handle*>(h); }

// A variable that is set but empty counts as unset and gives the fallback. The environment is read
// anew at each call, so a change made inside the process acts from the next ODBC call.
std::string setting(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Empty fields are kept: "a||b" gives three columns, the middle one empty, and a text without a
// bar gives one column.
std::vector<std::string> splitRow(const std::string& row) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = row.find('|', start);
        out.push_back(row.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

// The message stays on the handle until a later failure replaces it; a call that succeeds does not
// clear it.
SQLRETURN failWith(Handle* h, std::string message) {
    h->message = std::move(message);
    return SQL_ERROR;
}

}  // namespace

extern "C" {

// Ownership leaves as a raw pointer here and is taken back in SQLFreeHandle, so each handle must
// be freed there exactly once, or through SQLFreeStmt with SQL_DROP.
SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
    *out = std::make_unique<Handle>(Handle{type, {}, {}, 0, false, {}}).release();
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT, SQLHANDLE h) {
    std::unique_ptr<Handle> owned(handleOf(h));
    return SQL_SUCCESS;
}

// Every option but SQL_DROP ends the result: the rows are gone, but the columns stay, so
// SQLNumResultCols still reports them until the next SQLExecDirect.
SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
    if (option == SQL_DROP) return SQLFreeHandle(SQL_HANDLE_STMT, h);
    handleOf(h)->onRow = false;
    handleOf(h)->rowsLeft = 0;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                    SQLINTEGER*) {
    // Zero means a live connection for the first attribute and read-write access for the second.
    // Any other attribute leaves the caller's value untouched although the call succeeds.
    if (value && (attribute == SQL_ATTR_CONNECTION_DEAD || attribute == SQL_ATTR_ACCESS_MODE)) {
        *static_cast<SQLUINTEGER*>(value) = 0;
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT size,
                             SQLSMALLINT* length) {
    const char* text = type == SQL_DRIVER_ODBC_VER ? "03.00" : "";
    if (value && size > 0) {
        // Zeroing the whole buffer makes an information type with a numeric answer read as 0, and
        // keeps the last byte as the terminator, since the copy stops one byte short of the size.
        std::memset(value, 0, static_cast<std::size_t>(size));
        std::strncpy(static_cast<char*>(value), text, static_cast<std::size_t>(size) - 1);
    }
    if (length) *length = static_cast<SQLSMALLINT>(std::strlen(text));
    return SQL_SUCCESS;
}

// The connection string is never read, so every connect succeeds and the completed string comes
// back empty.
SQLRETURN SQL_API SQLDriverConnect(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR* out, SQLSMALLINT size,
                                   SQLSMALLINT* length, SQLUSMALLINT) {
    if (out && size > 0) out[0] = '\0';
    if (length) *length = 0;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLConnect(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT) {
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) { return SQL_SUCCESS; }

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT hs, SQLCHAR* text, SQLINTEGER length) {
    Handle* h = handleOf(hs);
    std::string statement(reinterpret_cast<const char*>(text),
                          length == SQL_NTS ? std::strlen(reinterpret_cast<const char*>(text))
                                            : static_cast<std::size_t>(length));
    // The old result goes before anything can fail, so after an error, a throw or a statement
    // other than SELECT there are no columns and no rows.
    h->columns.clear();
    h->rowsLeft = 0;
    h->onRow = false;
    // The match is exact: lower case or a leading blank makes the statement one that does nothing.
    if (statement.compare(0, 6, "SELECT") != 0) return SQL_SUCCESS;
    // Nothing here catches the exception, so it leaves through the C interface into the caller.
    if (setting("HOSTILE_THROW") == "execute")
        throw std::runtime_error("the hostile driver threw in SQLExecDirect");
    if (std::string bytes = setting("HOSTILE_MESSAGE"); !bytes.empty()) {
        const std::size_t n = std::strtoul(bytes.c_str(), nullptr, 10);
        // The count includes both brackets: 10 gives "<", eight 'm's and ">". A reader that loses
        // the end of the text loses the ">".
        return failWith(h, "<" + std::string(n - 2, 'm') + ">");
    }
    h->columns = splitRow(setting("HOSTILE_ROW", "#TT|1|2|3|4"));
    h->rowsLeft = std::strtol(setting("HOSTILE_ROWS", "1").c_str(), nullptr, 10);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT hs, SQLSMALLINT* count) {
    *count = static_cast<SQLSMALLINT>(handleOf(hs)->columns.size());
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT, SQLLEN* count) {
    *count = 0;
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT) { return SQL_NO_DATA; }

// Each row repeats the same column texts, so the offsets must go back to 0 for them to be read
// again. With HOSTILE_ROWS=2 two fetches succeed and the third gives SQL_NO_DATA; a count of zero
// or less gives it at once.
SQLRETURN SQL_API SQLFetch(SQLHSTMT hs) {
    Handle* h = handleOf(hs);
    if (h->rowsLeft <= 0) {
        h->onRow = false;
        return SQL_NO_DATA;
    }
    --h->rowsLeft;
    h->onRow = true;
    h->offsets.assign(h->columns.size(), 0);
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT hs) { return SQLFreeStmt(hs, SQL_CLOSE); }

SQLRETURN SQL_API SQLGetData(SQLHSTMT hs, SQLUSMALLINT column, SQLSMALLINT, SQLPOINTER target, SQLLEN size,
                             SQLLEN* indicator) {
    Handle* h = handleOf(hs);
    if (setting("HOSTILE_THROW") == "getdata")
        throw std::runtime_error("the hostile driver threw in SQLGetData");
    // Columns count from 1, and a row must be current: before the first fetch, after the last one
    // or after a close this is an error.
    if (!h->onRow || column < 1 || column > h->columns.size()) return failWith(h, "no such column");
    const std::string& value = h->columns[column - 1];
    std::size_t& offset = h->offsets[column - 1];
    // The test for offset > 0 lets an empty value come back once as a success of length 0 instead
    // of as SQL_NO_DATA.
    if (offset > 0 && offset >= value.size()) return SQL_NO_DATA;
    char* out = static_cast<char*>(target);
    // One byte is kept for the terminator, so a buffer of 4 bytes takes 3 bytes of text.
    const auto room = static_cast<std::size_t>(size) - 1;
    const std::string mode = setting("HOSTILE_LENGTH");

    if (mode == "no_total") {
        // Parts of the chosen size, or the whole buffer when it is smaller.
        const std::size_t piece =
            std::min(room, std::strtoul(setting("HOSTILE_PIECE", "3").c_str(), nullptr, 10));
        // With HOSTILE_PIECE=2, "#TT" comes as "#T" with SQL_SUCCESS_WITH_INFO, then "T" with
        // SQL_SUCCESS, then SQL_NO_DATA. Only the return code tells the caller that the value is
        // complete.
        const std::size_t n = std::min(piece, value.size() - offset);
        std::memcpy(out, value.data() + offset, n);
        out[n] = '\0';
        offset += n;
        *indicator = SQL_NO_TOTAL;
        return offset < value.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    }
    const std::size_t n = std::min(room, value.size() - offset);
    std::memcpy(out, value.data() + offset, n);
    out[n] = '\0';
    // The offset does not move here, so each further call gives the same first part and the same
    // false length.
    if (!mode.empty()) {
        *indicator = std::strtol(mode.c_str(), nullptr, 10);
        return SQL_SUCCESS_WITH_INFO;
    }
    *indicator = static_cast<SQLLEN>(value.size() - offset);
    // The offset moves only after the indicator has taken the length left before this part. With a
    // 3-byte buffer "#TT" gives "#T" and 3, then "T" and 1.
    offset += n;
    return offset < value.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// There is at most one record, so a caller that loops over the records stops at number 2. The six
// bytes of the state include its terminator.
SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT, SQLHANDLE hh, SQLSMALLINT record, SQLCHAR* state,
                                SQLINTEGER* native, SQLCHAR* text, SQLSMALLINT size, SQLSMALLINT* length) {
    Handle* h = handleOf(hh);
    if (record != 1 || h->message.empty()) return SQL_NO_DATA;
    if (state) std::memcpy(state, "HY000", 6);
    if (native) *native = 7;
    if (text && size > 0) {
        const std::size_t n = std::min(h->message.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(text, h->message.data(), n);
        text[n] = '\0';
    }
    // The careless part: the length is not checked against the type's range.
    if (length) *length = static_cast<SQLSMALLINT>(h->message.size());
    // The full size is compared, not the narrowed length: a message of 40000 bytes reports -25536
    // as its length, yet still returns SQL_SUCCESS_WITH_INFO for a buffer too small for it.
    return h->message.size() < static_cast<std::size_t>(size) ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT, SQLHANDLE hh, SQLSMALLINT record, SQLSMALLINT field,
                                  SQLPOINTER value, SQLSMALLINT size, SQLSMALLINT* length) {
    Handle* h = handleOf(hh);
    // The number of records belongs to the handle, not to a record, so it is answered before the
    // record number is checked.
    if (field == SQL_DIAG_NUMBER) {
        if (value) *static_cast<SQLINTEGER*>(value) = h->message.empty() ? 0 : 1;
        return SQL_SUCCESS;
    }
    if (record != 1 || h->message.empty()) return SQL_NO_DATA;
    const char* text = field == SQL_DIAG_CLASS_ORIGIN || field == SQL_DIAG_SUBCLASS_ORIGIN ? "ISO 9075" : "";
    if (value && size > 0) {
        std::strncpy(static_cast<char*>(value), text, static_cast<std::size_t>(size) - 1);
        static_cast<char*>(value)[size - 1] = '\0';
    }
    if (length) *length = static_cast<SQLSMALLINT>(std::strlen(text));
    return SQL_SUCCESS;
}

}  // extern "C"
