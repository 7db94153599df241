#include "database/DatabaseSession.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "host/Odbc.h"

namespace quillon {

namespace {

// The owner of one ODBC handle; freeing it also frees what the driver keeps
// for it (an open cursor of a statement, the diagnostics of any handle).
class OdbcHandle {
public:
    OdbcHandle() noexcept = default;
    OdbcHandle(SQLSMALLINT type, SQLHANDLE handle) noexcept : type_(type), handle_(handle) {}
    OdbcHandle(OdbcHandle&& other) noexcept
        : type_(other.type_), handle_(std::exchange(other.handle_, nullptr)) {}
    OdbcHandle& operator=(OdbcHandle&& other) noexcept {
        if (this != &other) {
            reset();
            type_ = other.type_;
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;
    ~OdbcHandle() { reset(); }

    void reset() noexcept {
        if (handle_ != SQL_NULL_HANDLE) {
            // Nothing useful can be done when the driver refuses to free.
            (void)SQLFreeHandle(type_, handle_);
            handle_ = SQL_NULL_HANDLE;
        }
    }
    SQLHANDLE get() const noexcept { return handle_; }
    SQLSMALLINT type() const noexcept { return type_; }
    explicit operator bool() const noexcept { return handle_ != SQL_NULL_HANDLE; }

private:
    SQLSMALLINT type_ = SQL_HANDLE_ENV;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// The longest text a diagnostic call can give: its buffer length is a
// SQLSMALLINT, and a driver's longer message is cut to this by the interface.
constexpr std::size_t kLongestDiagnostic = std::numeric_limits<SQLSMALLINT>::max();

// The room to read a diagnostic text again into, after a first read in
// `size` bytes reported `length`; 0 when another read cannot give more. A
// length past the SQLSMALLINT range comes back negative from some drivers.
std::size_t diagnosticRoom(SQLSMALLINT length, std::size_t size) {
    if (length >= 0 && static_cast<std::size_t>(length) < size) return 0;
    if (size >= kLongestDiagnostic) return 0;
    if (length < 0) return kLongestDiagnostic;
    return std::min(static_cast<std::size_t>(length) + 1, kLongestDiagnostic);
}

// The bytes of a diagnostic text in a buffer of `size` bytes: as long as the
// driver says when that fits, else up to the terminating zero.
std::size_t diagnosticLength(const char* text, SQLSMALLINT length, std::size_t size) {
    if (length >= 0 && static_cast<std::size_t>(length) < size) return static_cast<std::size_t>(length);
    return ::strnlen(text, size - 1);
}

// One text field of a diagnostic record, read whole whatever its length.
std::string diagnosticField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field) {
    std::string text(64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagField(type, handle, record, field, text.data(),
                                             static_cast<SQLSMALLINT>(text.size()), &length);
        if (!SQL_SUCCEEDED(rc)) return {};
        const std::size_t room = diagnosticRoom(length, text.size());
        if (room == 0 || attempt == 1) {
            text.resize(diagnosticLength(text.data(), length, text.size()));
            return text;
        }
        text.assign(room, '\0');
    }
    return {};
}

// The one place where a failed ODBC call becomes a DatabaseError. Every record
// is taken, since drivers often put the telling SQLSTATE (a lost link) behind a
// first, general record. `openConnection` is the connection the call worked
// on, or null while none is established; only an established connection can
// be asked whether it died.
[[noreturn]] void throwFailure(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, SQLHDBC openConnection) {
    if (rc != SQL_ERROR && rc != SQL_SUCCESS_WITH_INFO) {
        // Not a failure the driver describes: a handle or a call sequence of our own is wrong.
        char text[64];
        std::snprintf(text, sizeof text, "The ODBC call returned %d\n", static_cast<int>(rc));
        throw DatabaseError::own(text);
    }
    std::vector<DiagnosticRecord> records;
    std::string message(SQL_MAX_MESSAGE_LENGTH + 1, '\0');
    for (SQLSMALLINT record = 1; record < std::numeric_limits<SQLSMALLINT>::max(); ++record) {
        SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        SQLRETURN got =
            SQLGetDiagRec(type, handle, record, state, &native, reinterpret_cast<SQLCHAR*>(message.data()),
                          static_cast<SQLSMALLINT>(message.size()), &length);
        if (SQL_SUCCEEDED(got)) {
            if (const std::size_t room = diagnosticRoom(length, message.size()); room != 0) {
                // The message did not fit: read this record again into room for all of it.
                message.assign(room, '\0');
                got = SQLGetDiagRec(type, handle, record, state, &native,
                                    reinterpret_cast<SQLCHAR*>(message.data()),
                                    static_cast<SQLSMALLINT>(message.size()), &length);
            }
        }
        if (!SQL_SUCCEEDED(got)) break;  // SQL_NO_DATA after the last record
        DiagnosticRecord& taken = records.emplace_back();
        // The state is always its five characters, as the interface defines it.
        taken.state.assign(reinterpret_cast<const char*>(state), SQL_SQLSTATE_SIZE);
        taken.native = static_cast<std::int32_t>(native);
        taken.message.assign(message.data(), diagnosticLength(message.data(), length, message.size()));
        taken.classOrigin = diagnosticField(type, handle, record, SQL_DIAG_CLASS_ORIGIN);
        taken.subclassOrigin = diagnosticField(type, handle, record, SQL_DIAG_SUBCLASS_ORIGIN);
    }

    // Asked after the records are read: the question itself resets the
    // connection's diagnostics.
    bool dead = false;
    if (openConnection != SQL_NULL_HDBC) {
        SQLUINTEGER connectionDead = SQL_CD_FALSE;
        if (SQL_SUCCEEDED(
                SQLGetConnectAttr(openConnection, SQL_ATTR_CONNECTION_DEAD, &connectionDead, 0, nullptr))) {
            dead = connectionDead == SQL_CD_TRUE;
        }
    }
    throw DatabaseError(std::move(records), dead);
}

// Passes the codes of a call that did its work (SQL_NO_DATA included: an
// UPDATE of no rows, the end of the rows, the end of a value) back to the
// caller and throws for every other.
SQLRETURN check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, SQLHDBC openConnection) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return rc;
    throwFailure(rc, type, handle, openConnection);
}

[[noreturn]] void throwOwn(const char* message) { throw DatabaseError::own(message); }

// Any negative length but NULL and SQL_NO_TOTAL is the driver's fault.
[[noreturn]] void throwInvalidLength() {
    throwOwn("The ODBC driver gave an invalid length for a column value\n");
}

OdbcHandle allocate(SQLSMALLINT type, const OdbcHandle& parent, SQLHDBC openConnection) {
    SQLHANDLE raw = SQL_NULL_HANDLE;
    check(SQLAllocHandle(type, parent.get(), &raw), parent.type(), parent.get(), openConnection);
    if (raw == SQL_NULL_HANDLE) throwOwn("The ODBC driver manager gave no handle\n");
    return OdbcHandle(type, raw);
}

SQLCHAR* statementText(std::string_view statement) {
    // The driver manager only reads the text; its interface is not const-correct.
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(statement.data()));
}

SQLINTEGER statementLength(std::string_view statement) {
    if (statement.size() > static_cast<std::size_t>(std::numeric_limits<SQLINTEGER>::max())) {
        throwOwn("The statement is too long for the ODBC interface\n");
    }
    return static_cast<SQLINTEGER>(statement.size());
}

// psqlODBC sets the process's LC_CTYPE from the environment while it connects,
// to choose its client encoding. The process's texts are code page 1251 bytes,
// classified in the locale it chose itself, so that one is given back.
class CharacterTypeKept {
public:
    CharacterTypeKept() {
        if (const char* now = std::setlocale(LC_CTYPE, nullptr)) saved_ = now;
    }
    CharacterTypeKept(const CharacterTypeKept&) = delete;
    CharacterTypeKept& operator=(const CharacterTypeKept&) = delete;
    ~CharacterTypeKept() {
        if (!saved_.empty()) (void)std::setlocale(LC_CTYPE, saved_.c_str());
    }

private:
    std::string saved_;
};

// An established connection. Result sets share it, so that a session closed
// (or destroyed) before them frees their statements first: the driver manager
// frees them itself on disconnect, and a later free would touch a dead handle.
struct Connection {
    OdbcHandle handle;
    std::vector<OdbcHandle*> openStatements;
    // The driver reads a bound column again, whole and from its start, with
    // SQLGetData, in any order: values that do not fit their bound buffer are
    // then read that way.
    bool readsBoundColumns = false;

    SQLHDBC get() const noexcept { return handle.get(); }
    void forget(OdbcHandle* statement) noexcept {
        openStatements.erase(std::remove(openStatements.begin(), openStatements.end(), statement),
                             openStatements.end());
    }
};

}  // namespace

struct DatabaseSession::Handles {
    OdbcHandle environment;
    std::shared_ptr<Connection> connection;  // null while closed
    bool accessModeKept = true;
};

// Most values fit this first part of a column, with its terminating zero.
constexpr std::size_t kFirstPart = 1024;
// What a bound column holds, with its terminating zero: the numbers and tags
// of a row's columns, and more. It is kept small because a driver may fill
// the whole of it on every fetch (the SQLite driver pads it with zeros), and
// a longer value is read again anyway.
constexpr std::size_t kBoundPart = 128;

struct ResultSet::Statement {
    std::shared_ptr<Connection> connection;
    OdbcHandle handle;
    SQLSMALLINT columns = 0;
    bool atEnd = true;
    // The buffer that column values are read into, kept from one column to
    // the next so that reading a row allocates nothing but the texts it gives.
    std::string part;
    // With a driver that reads bound columns again, every column is bound to
    // a part of its own here, so that the fetch itself brings the row: one call
    // into the driver manager per row instead of one per column. Never
    // resized while bound; the handle is freed before them.
    std::vector<char> boundParts;      // kBoundPart bytes per column
    std::vector<SQLLEN> boundLengths;  // one indicator per column

    Statement(std::shared_ptr<Connection> owner, OdbcHandle statement)
        : connection(std::move(owner)), handle(std::move(statement)) {
        connection->openStatements.push_back(&handle);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { release(); }

    void release() noexcept {
        if (handle && columns > 0) {
            // Tells the server the rows are no longer wanted before the handle goes.
            (void)SQLCloseCursor(handle.get());
        }
        handle.reset();
        connection->forget(&handle);
        atEnd = true;
    }

    void fetch() {
        if (!handle) throwOwn("The result set is closed\n");
        atEnd =
            check(SQLFetch(handle.get()), SQL_HANDLE_STMT, handle.get(), connection->get()) == SQL_NO_DATA;
    }

    void bindColumns() {
        if (!connection->readsBoundColumns || columns <= 0) return;
        const auto count = static_cast<std::size_t>(columns);
        boundParts.assign(count * kBoundPart, '\0');
        boundLengths.assign(count, 0);
        for (std::size_t column = 0; column < count; ++column) {
            check(SQLBindCol(handle.get(), static_cast<SQLUSMALLINT>(column + 1), SQL_C_CHAR,
                             boundParts.data() + column * kBoundPart, static_cast<SQLLEN>(kBoundPart),
                             &boundLengths[column]),
                  SQL_HANDLE_STMT, handle.get(), connection->get());
        }
    }

    bool bound() const noexcept { return !boundLengths.empty(); }
};

DatabaseSession::DatabaseSession() : handles_(std::make_unique<Handles>()) {}

DatabaseSession::~DatabaseSession() { close(); }

bool DatabaseSession::isOpen() const noexcept { return handles_->connection != nullptr; }

bool DatabaseSession::accessModeKept() const noexcept { return handles_->accessModeKept; }

void DatabaseSession::open(const std::string& connectString, bool readOnly) {
    close();
    if (!handles_->environment) {
        SQLHANDLE raw = SQL_NULL_HANDLE;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &raw)) || raw == SQL_NULL_HANDLE) {
            // A failed environment allocation leaves no handle to take records from.
            throwOwn("The ODBC driver manager gave no environment\n");
        }
        OdbcHandle environment(SQL_HANDLE_ENV, raw);
        check(SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)), 0),
              SQL_HANDLE_ENV, environment.get(), SQL_NULL_HDBC);
        handles_->environment = std::move(environment);
    }

    auto connection = std::make_shared<Connection>();
    connection->handle = allocate(SQL_HANDLE_DBC, handles_->environment, SQL_NULL_HDBC);
    const SQLHDBC dbc = connection->get();
    if (readOnly) {
        check(SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE,
                                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_MODE_READ_ONLY)), 0),
              SQL_HANDLE_DBC, dbc, SQL_NULL_HDBC);
    }
    // On a throw the handle is freed with `connection` and the session stays closed.
    // The string is given terminated, not with its length: a length is 16 bits
    // wide in this call, and a connect string of any length reaches the driver
    // manager whole. It comes from the command line, which holds no NUL.
    const CharacterTypeKept characterType;
    const SQLRETURN rc = check(
        SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectString.data())),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, dbc, SQL_NULL_HDBC);
    if (rc == SQL_NO_DATA) {
        // The connect neither failed nor connected; the session would be
        // closed without a word, so it is reported as a failure to open.
        throwOwn("The driver gave no connection\n");
    }

    bool kept = true;
    if (readOnly) {
        // Drivers accept the attribute and then ignore it; what they answer
        // now is what holds. A driver that cannot answer has not kept it.
        SQLUINTEGER mode = SQL_MODE_READ_WRITE;
        kept = SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, &mode, 0, nullptr)) &&
               mode == SQL_MODE_READ_ONLY;
    }
    // A driver that cannot tell reads every column with SQLGetData.
    SQLUINTEGER extensions = 0;
    constexpr SQLUINTEGER kRereadBound = SQL_GD_BOUND | SQL_GD_ANY_ORDER;
    connection->readsBoundColumns =
        SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr)) &&
        (extensions & kRereadBound) == kRereadBound;
    handles_->connection = std::move(connection);
    handles_->accessModeKept = kept;
}

void DatabaseSession::close() noexcept {
    if (!handles_ || !handles_->connection) return;
    std::shared_ptr<Connection> connection = std::move(handles_->connection);
    handles_->accessModeKept = true;
    for (OdbcHandle* statement : connection->openStatements) statement->reset();
    connection->openStatements.clear();

    const SQLHDBC dbc = connection->get();
    if (!SQL_SUCCEEDED(SQLDisconnect(dbc))) {
        // A driver refuses to disconnect while a transaction is open (SQLSTATE
        // 25000). Closing means giving that work up, so it is rolled back and
        // the disconnect tried once more; the handle is freed either way.
        (void)SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
        (void)SQLDisconnect(dbc);
    }
    connection->handle.reset();
}

void DatabaseSession::executeDirect(std::string_view statement) {
    if (!handles_->connection) throwOwn("The database is not open\n");
    const Connection& connection = *handles_->connection;
    const SQLINTEGER length = statementLength(statement);
    const OdbcHandle handle = allocate(SQL_HANDLE_STMT, connection.handle, connection.get());
    check(SQLExecDirect(handle.get(), statementText(statement), length), SQL_HANDLE_STMT, handle.get(),
          connection.get());
}

std::unique_ptr<ResultSet> DatabaseSession::openResultSet(std::string_view statement) {
    if (!handles_->connection) throwOwn("The database is not open\n");
    const std::shared_ptr<Connection>& connection = handles_->connection;
    const SQLHDBC dbc = connection->get();
    const SQLINTEGER length = statementLength(statement);
    auto owned = std::make_unique<ResultSet::Statement>(connection,
                                                        allocate(SQL_HANDLE_STMT, connection->handle, dbc));
    const SQLHSTMT stmt = owned->handle.get();

    check(SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE,
                         reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_CURSOR_FORWARD_ONLY)), 0),
          SQL_HANDLE_STMT, stmt, dbc);
    check(SQLSetStmtAttr(stmt, SQL_ATTR_CONCURRENCY,
                         reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_CONCUR_READ_ONLY)), 0),
          SQL_HANDLE_STMT, stmt, dbc);
    const SQLRETURN executed =
        check(SQLExecDirect(stmt, statementText(statement), length), SQL_HANDLE_STMT, stmt, dbc);

    // An UPDATE, or the call of a procedure that gives no rows, has no result
    // set: that is a result set at its end, not a failure.
    SQLSMALLINT columns = 0;
    if (executed != SQL_NO_DATA) {
        check(SQLNumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, dbc);
    }
    owned->columns = std::max<SQLSMALLINT>(columns, 0);
    owned->bindColumns();
    if (owned->columns > 0) owned->fetch();
    // The constructor is private, so that only a session makes result sets;
    // std::make_unique cannot reach it.
    return std::unique_ptr<ResultSet>(new ResultSet(std::move(owned)));
}

ResultSet::ResultSet(std::unique_ptr<Statement> statement) : statement_(std::move(statement)) {}

ResultSet::~ResultSet() { close(); }

// A result set whose session closed under it has nothing more to give.
bool ResultSet::isAtEnd() const noexcept { return statement_->atEnd || !statement_->handle; }

void ResultSet::moveNext() {
    // A fetch past the end, or on a statement without columns, is an
    // invalid cursor state to the driver; at the end there is nothing to fetch.
    if (isAtEnd()) return;
    statement_->fetch();
}

std::int16_t ResultSet::columnCount() const noexcept { return statement_->columns; }

namespace {

// What one SQLGetData call put into a buffer of `size` bytes: its count of
// bytes, and whether more of the value follows. The indicator is the length
// of what was left before the call, or SQL_NO_TOTAL when the driver cannot
// tell; any other negative length is the driver's fault.
struct Piece {
    std::size_t bytes;
    bool more;
};

Piece pieceOf(SQLRETURN rc, SQLLEN indicator, const char* buffer, std::size_t size) {
    const std::size_t room = size - 1;  // the terminating zero that SQL_C_CHAR adds
    if (indicator == SQL_NO_TOTAL) {
        // No length: the text ends at its terminating zero, and a part that
        // the driver says was cut has more behind it. A part that brings
        // nothing ends the value, so that a driver cannot keep us reading.
        const std::size_t bytes = ::strnlen(buffer, room);
        return {bytes, rc == SQL_SUCCESS_WITH_INFO && bytes > 0};
    }
    if (indicator < 0) throwInvalidLength();
    if (rc == SQL_SUCCESS_WITH_INFO && static_cast<std::size_t>(indicator) > room) return {room, true};
    return {std::min(room, static_cast<std::size_t>(indicator)), false};
}

}  // namespace

std::string ResultSet::columnText(std::int16_t column) {
    Statement& statement = *statement_;
    if (!statement.handle) throwOwn("The result set is closed\n");
    if (column < 0) throwOwn("The column number is negative\n");
    const SQLHSTMT stmt = statement.handle.get();
    const SQLHDBC dbc = statement.connection->get();
    const auto columnNumber = static_cast<SQLUSMALLINT>(column + 1);
    if (statement.bound() && !statement.atEnd && column < statement.columns) {
        // The fetch brought the value when it fits its part; a NULL gives the
        // empty text; a longer one, or one of unknown length, is read again below.
        const SQLLEN length = statement.boundLengths[static_cast<std::size_t>(column)];
        if (length == SQL_NULL_DATA) return {};
        if (length >= 0 && static_cast<std::size_t>(length) < kBoundPart) {
            return std::string(statement.boundParts.data() + static_cast<std::size_t>(column) * kBoundPart,
                               static_cast<std::size_t>(length));
        }
        if (length < 0 && length != SQL_NO_TOTAL) throwInvalidLength();
    }
    const auto getData = [&](char* buffer, std::size_t size, SQLLEN* indicator) {
        return check(SQLGetData(stmt, columnNumber, SQL_C_CHAR, buffer, static_cast<SQLLEN>(size), indicator),
                     SQL_HANDLE_STMT, stmt, dbc);
    };

    // The first part is read into the statement's own buffer, so that a short
    // value allocates nothing but its text.
    constexpr std::size_t kLargestGuess = std::size_t{1} << 20;
    std::string& part = statement.part;
    if (part.size() != kFirstPart) part.assign(kFirstPart, '\0');
    SQLLEN indicator = 0;
    SQLRETURN rc = getData(part.data(), part.size(), &indicator);
    // A NULL gives the empty text: the rows of a result are taken as texts,
    // and an empty text converts like a missing value does.
    if (rc == SQL_NO_DATA || indicator == SQL_NULL_DATA) return {};
    Piece piece = pieceOf(rc, indicator, part.data(), part.size());
    std::string value(part.data(), piece.bytes);

    // The rest is read straight onto the end of the value: in one part when
    // the driver tells how much is left, else in parts that grow with it.
    while (piece.more) {
        std::size_t want = 0;
        if (indicator >= 0) {
            const auto left = static_cast<std::size_t>(indicator) - piece.bytes;
            if (left >= value.max_size() - value.size()) throwOwn("The column value is too long\n");
            want = left + 1;
        } else {
            want = std::min(std::max(value.size(), kFirstPart), kLargestGuess) + 1;
        }
        const std::size_t at = value.size();
        value.resize(at + want);
        rc = getData(value.data() + at, want, &indicator);
        if (rc == SQL_NO_DATA || indicator == SQL_NULL_DATA) {  // the part before was the last one
            value.resize(at);
            break;
        }
        piece = pieceOf(rc, indicator, value.data() + at, want);
        value.resize(at + piece.bytes);
    }
    return value;
}

void ResultSet::close() noexcept {
    if (statement_) statement_->release();
}

void DatabaseSession::beginTransaction() {
    if (!handles_->connection) throwOwn("The database is not open\n");
    const SQLHDBC dbc = handles_->connection->get();
    check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_OFF)), 0),
          SQL_HANDLE_DBC, dbc, dbc);
}

void DatabaseSession::rollback() {
    if (!handles_->connection) throwOwn("The database is not open\n");
    const SQLHDBC dbc = handles_->connection->get();
    check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_HANDLE_DBC, dbc, dbc);
}

}  // namespace quillon
