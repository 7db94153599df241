// What one dry cycle of a template found, for the table and the JSON output.
// Texts from the template, the TM server and the database are code page 1251
// bytes as they came; the renderers convert them for the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::check {

struct TemplateSource {
    std::string machineName;
    std::string pipeName;
    std::string fileName;
    std::string remotePath;
    std::optional<std::string> storeFolder;
    bool fetched = false;
    std::size_t size = 0;
    bool looksUtf8 = false;  // holds 8-bit bytes and all of them form UTF-8
};

struct FieldRecord {
    std::size_t line = 0, column = 0;
    std::string expression;
    bool closed = true;
    std::int16_t result = 0;  // the TM server's result; 1 is success
    std::string value;        // the value bytes (only when the result is 1)
    bool number = false;      // the number test passed
    std::string substitution;

    // Why "ERR" stands in its place; empty when the number test passed.
    std::string reason() const;
};

// One row of a query statement and the write that the gateway would make of it.
struct RowRecord {
    enum class Outcome { status, analog, invalidAddress, otherKindTag };
    std::vector<std::string> columns;
    std::string kindTag;
    std::int32_t address[3] = {0, 0, 0};  // as converted (and logged)
    double value = 0.0;                   // as converted (and logged)
    Outcome outcome = Outcome::invalidAddress;
    std::int16_t sentAddress[3] = {0, 0, 0};
    std::int32_t sentStatus = 0;
    float sentAnalog = 0.0f;

    // The value as the TM server would receive it ("" for a row not written).
    std::string sentValue() const;
    // The gateway's detail line for the row, without its line end ("" when none).
    std::string detailLine() const;
};

struct StatementRecord {
    enum class State { listed, ran, failed, refused, notRun };
    int number = 0;
    bool query = false;
    std::string text;
    State state = State::listed;
    std::string why;        // the refusal, or why it was not run
    std::string message;    // the database's messages on failure
    std::string stateText;  // the SQLSTATE lines on failure
    std::vector<RowRecord> rows;
    std::size_t rowCount = 0;  // all rows read, also those past the ones kept
};

struct DatabaseRecord {
    bool asked = false;
    bool all = false;  // every statement, not only the queries
    bool opened = false;
    std::string product;  // SQLite, PostgreSQL, MariaDB, MySQL or unknown
    std::string version;
    bool readOnlyAsked = false;
    bool readOnlyKept = true;
    std::string limits;            // what the rollback cannot undo
    std::string endOfTransaction;  // "rolled back", or why not
};

struct CheckReport {
    TemplateSource source;
    std::string clientName;
    bool tmConnected = false;
    bool fieldsDone = false;
    std::vector<FieldRecord> fields;
    std::vector<StatementRecord> statements;
    DatabaseRecord database;
    std::string failure;  // why the check could not be done (exit code 2)

    // 2 when the check could not be done; 1 when a field gave "ERR" or a
    // statement that was run failed; 0 otherwise.
    int exitCode() const;
};

// How many rows of one statement the report keeps; the rest are counted.
inline constexpr std::size_t kRowsKept = 1000;

}  // namespace quillon::check
