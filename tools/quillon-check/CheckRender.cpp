/*
 * Turns a finished CheckReport, which it only reads, into one string for the caller to print. The
 * table form collects rows of cells for table() to align, with control bytes made visible by
 * printable(); the JSON form is joined by hand, with strings quoted and escaped by q(). Both take
 * outcome names, skip reasons and the exit code from the same functions, so that the two forms
 * agree.
 */
#include "tools/quillon-check/CheckRender.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quillon::check {
namespace {

using State = StatementRecord::State;
using Outcome = RowRecord::Outcome;

std::string hexByte(const char* prefix, unsigned char c) {
    char text[8];
    std::snprintf(text, sizeof text, "%s%02X", prefix, c);
    return text;
}

const char* stateName(State state) {
    switch (state) {
    case State::listed: return "listed";
    case State::ran: return "ran";
    case State::failed: return "failed";
    case State::refused: return "refused";
    case State::notRun: return "not run";
    }
    return "";
}

// Both skipped outcomes share one word here; skipReason() tells them apart. The first two names
// also serve as the write's "kind" in JSON.
const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::status: return "status";
    case Outcome::analog: return "analog";
    case Outcome::invalidAddress: return "skipped";
    case Outcome::otherKindTag: return "skipped";
    }
    return "";
}

std::string skipReason(const RowRecord& row) {
    if (row.outcome == Outcome::invalidAddress) return "not a valid address";
    if (row.outcome == Outcome::otherKindTag) return "another kind tag";
    return {};
}

// Meant for rows that are written: address 1, 2, 3 with status 1 gives "status 1 2 3 1". A skipped
// row has an empty sentValue(), so renderTable() asks skipReason() first.
std::string sentWrite(const RowRecord& row) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %d %d %d ", outcomeName(row.outcome), row.sentAddress[0],
                  row.sentAddress[1], row.sentAddress[2]);
    return text + row.sentValue();
}

// Rows of cells, each column as wide as its widest cell; one byte is one
// character in code page 1251.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    // The widths must be known before the first line is built, hence two passes. Rows may differ
    // in length; a short one has no say in the columns it lacks.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // In a column 5 wide, a cell of 3 bytes gets 5 - 3 + 2 = 4 spaces, so at least two
            // part neighbouring cells. The last cell is not padded.
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// Continuation lines of a multi-line text, indented under its first line.
std::string indented(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += indent;
    }
    return out;
}

std::string number(long long value) { return std::to_string(value); }

// Seventeen significant digits bring any double back exactly. JSON has no number for infinity or
// NaN, which print as inf and nan: the letters n and i give them away and they go out as strings,
// while 1e+20 has neither and stays a number.
std::string jsonNumberOrText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    const std::string_view shown = text;
    if (shown.find_first_of("ni") != std::string_view::npos) return "\"" + std::string(shown) + "\"";
    return text;
}

std::string q(std::string_view text) { return "\"" + jsonString(text) + "\""; }

std::string optionalText(const std::string& text) { return text.empty() ? "null" : q(text); }

}  // namespace

// The byte is made unsigned first, because a plain char may be negative from 0x80 up and would
// then pass the < 0x20 test. Letters beyond ASCII thus go through unchanged, while 0x1B becomes
// \x1B.
std::string printable(std::string_view text, bool keepLineEnds) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n' && keepLineEnds)
            out.push_back(c);
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (byte < 0x20 || byte == 0x7F)
            out += hexByte("\\x", byte);
        else
            out.push_back(c);
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                out += hexByte("\\u00", byte);
            else
                out.push_back(c);
        }
    }
    return out;
}

// How much appears follows how far the cycle got: Template, Store and Result in any case, size and
// TM server once the template was fetched, fields and statements once fieldsDone is set. A check
// that stopped early still ends with its reason.
std::string renderTable(const CheckReport& report) {
    const TemplateSource& source = report.source;
    std::vector<std::vector<std::string>> head;
    head.push_back(
        {"Template", printable(source.remotePath) + " on machine " + printable(source.machineName)});
    head.push_back(
        {"Store", source.storeFolder ? printable(*source.storeFolder) : "(none for this machine)"});
    if (source.fetched) {
        head.push_back({"Size", number(static_cast<long long>(source.size)) + " bytes, " +
                                    (source.looksUtf8 ? "UTF-8?" : "code page 1251")});
        if (source.looksUtf8) {
            head.push_back({"Warning",
                            "the template looks like UTF-8; the gateway sends its bytes as "
                            "code page 1251, so its letters beyond ASCII change"});
        }
        head.push_back({"TM server", report.tmConnected ? "connected as " + printable(report.clientName)
                                                        : "not connected"});
    }
    std::string out = table(head, "");

    if (report.fieldsDone) {
        out += "\nFields (" + number(static_cast<long long>(report.fields.size())) + ")\n";
        std::vector<std::vector<std::string>> rows = {
            {"#", "Line:Col", "Expression", "Result", "Value", "Number test"}};
        int n = 0;
        for (const auto& field : report.fields) {
            std::string test = field.number ? "passed" : "ERR: " + field.reason();
            if (!field.closed) test += " (field not closed)";
            // The value is quoted so that an empty or blank one can be seen. It is shown only for
            // result 1, the one case in which a value is recorded.
            rows.push_back({number(++n),
                            number(static_cast<long long>(field.line)) + ":" +
                                number(static_cast<long long>(field.column)),
                            printable(field.expression), number(field.result),
                            field.result == 1 ? "\"" + printable(field.value) + "\"" : "", test});
        }
        out += table(rows, "  ");

        out += "\nStatements (" + number(static_cast<long long>(report.statements.size())) + ")\n";
        for (const auto& statement : report.statements) {
            char head_[64];
            // The padding gives 2 + 3 + 1 + 7 + 1 + 8 = 22 columns for numbers up to 999. The
            // indent is measured from the finished text, so later lines stay aligned when a longer
            // number widens it.
            std::snprintf(head_, sizeof head_, "  %-3d %-7s %-8s", statement.number,
                          statement.query ? "query" : "direct", stateName(statement.state));
            const std::string indent(std::string(head_).size(), ' ');
            out += head_ + indented(printable(statement.text, true), indent) + "\n";
            if (!statement.why.empty()) out += indent + "(" + statement.why + ")\n";
            if (!statement.message.empty()) {
                // Message and state text are joined without a separator: a line end that closes
                // the message also brings the indent for the state text. Spaces left over after
                // the last line end are stripped below, since the next line brings its own indent.
                out += indent + indented(printable(statement.message, true), indent);
                out += indented(printable(statement.stateText, true), indent);
                while (out.size() > 1 && out.back() == ' ') out.pop_back();
            }
            std::vector<std::vector<std::string>> rows_;
            std::size_t i = 0;
            for (const auto& row : statement.rows) {
                std::string columns;
                for (const auto& column : row.columns) columns += printable(column) + " ";
                if (!columns.empty()) columns.pop_back();
                const std::string skip = skipReason(row);
                rows_.push_back({"row " + number(static_cast<long long>(++i)), columns,
                                 skip.empty() ? "-> " + sentWrite(row) : "-> skipped: " + skip});
            }
            out += table(rows_, indent);
            // Only the first kRowsKept rows are stored while rowCount goes on: 1200 read and 1000
            // kept end in "... and 200 more rows". The test also keeps the unsigned subtraction
            // from wrapping.
            if (statement.rowCount > statement.rows.size()) {
                out += indent + "... and " +
                       number(static_cast<long long>(statement.rowCount - statement.rows.size())) +
                       " more rows\n";
            }
        }
    }

    const DatabaseRecord& db = report.database;
    std::vector<std::vector<std::string>> tail;
    // A database that was asked for but not opened adds no row here; the failure in the Result row
    // tells of it. The hint about --database appears only when the fields were done.
    if (db.asked && db.opened) {
        tail.push_back({"Database", printable(db.product) + ", " +
                                        (db.all ? "all statements" : "queries only") + ", " +
                                        db.endOfTransaction});
        if (db.readOnlyAsked) {
            tail.push_back({"Read-only", db.readOnlyKept ? "kept by the driver" : "not kept by the driver"});
        }
        tail.push_back({"Rollback", db.limits});
    } else if (report.fieldsDone && !db.asked) {
        tail.push_back({"Database", "not opened (give --database to run the queries)"});
    }
    const int code = report.exitCode();
    std::string result = number(code);
    if (code == 2)
        result += ": the check could not be done: " + report.failure;
    else if (code == 1)
        result += ": a field gave ERR or a statement failed";
    else
        result += ": every field gave a number and every statement run succeeded";
    tail.push_back({"Result", result});
    out += "\n" + table(tail, "");
    return out;
}

// The keys of each object are the same whatever happened, with null for what is missing, so
// scripts need not test whether a key exists. Only "database" and "write" are null as whole
// objects.
std::string renderJson(const CheckReport& report) {
    const TemplateSource& source = report.source;
    std::string out = "{\n  \"template\": {";
    out += "\"machine\": " + q(source.machineName) + ", \"pipe\": " + q(source.pipeName) +
           ", \"file\": " + q(source.fileName) + ", \"remote_path\": " + q(source.remotePath) +
           ", \"store\": " + (source.storeFolder ? q(*source.storeFolder) : "null") +
           ", \"fetched\": " + (source.fetched ? "true" : "false") +
           ", \"size\": " + number(static_cast<long long>(source.size)) +
           ", \"encoding\": " + (source.looksUtf8 ? "\"UTF-8?\"" : "\"CP1251\"") + "},\n";
    out += "  \"tm_server\": {\"client_name\": " + q(report.clientName) +
           ", \"connected\": " + (report.tmConnected ? "true" : "false") + "},\n";

    out += "  \"fields\": [";
    for (std::size_t i = 0; i < report.fields.size(); ++i) {
        const auto& f = report.fields[i];
        // The comma goes before each element but the first, so none trails. An empty array is
        // closed on the same line.
        out += i ? ",\n    " : "\n    ";
        out += "{\"line\": " + number(static_cast<long long>(f.line)) +
               ", \"column\": " + number(static_cast<long long>(f.column)) +
               ", \"expression\": " + q(f.expression) + ", \"closed\": " + (f.closed ? "true" : "false") +
               ", \"result\": " + number(f.result) + ", \"value\": " + (f.result == 1 ? q(f.value) : "null") +
               ", \"number\": " + (f.number ? "true" : "false") + ", \"substitution\": " + q(f.substitution) +
               ", \"reason\": " + optionalText(f.reason()) + "}";
    }
    out += report.fields.empty() ? "],\n" : "\n  ],\n";

    out += "  \"statements\": [";
    for (std::size_t i = 0; i < report.statements.size(); ++i) {
        const auto& s = report.statements[i];
        out += i ? ",\n    " : "\n    ";
        out += "{\"number\": " + number(s.number) + ", \"kind\": " + (s.query ? "\"query\"" : "\"direct\"") +
               ", \"text\": " + q(s.text) + ", \"state\": " + q(stateName(s.state)) +
               ", \"why\": " + optionalText(s.why) + ", \"message\": " + optionalText(s.message) +
               ", \"sqlstate\": " + optionalText(s.stateText) +
               ", \"row_count\": " + number(static_cast<long long>(s.rowCount)) + ", \"rows\": [";
        for (std::size_t r = 0; r < s.rows.size(); ++r) {
            const auto& row = s.rows[r];
            out += r ? ",\n      " : "\n      ";
            out += "{\"columns\": [";
            for (std::size_t c = 0; c < row.columns.size(); ++c) out += (c ? ", " : "") + q(row.columns[c]);
            out += "], \"kind_tag\": " + q(row.kindTag) + ", \"address\": [" + number(row.address[0]) + ", " +
                   number(row.address[1]) + ", " + number(row.address[2]) +
                   "], \"value\": " + jsonNumberOrText(row.value) + ", \"write\": ";
            // The address above is the 32-bit one as converted, the one here the 16-bit form that
            // would be sent. A row that is not written has null, with the reason under "skipped".
            if (row.outcome == Outcome::status || row.outcome == Outcome::analog) {
                out += "{\"kind\": " + q(outcomeName(row.outcome)) + ", \"address\": [" +
                       number(row.sentAddress[0]) + ", " + number(row.sentAddress[1]) + ", " +
                       number(row.sentAddress[2]) + "], \"value\": " + q(row.sentValue()) + "}";
            } else {
                out += "null";
            }
            out += ", \"skipped\": " + optionalText(skipReason(row)) +
                   ", \"detail\": " + optionalText(row.detailLine()) + "}";
        }
        out += s.rows.empty() ? "]}" : "\n    ]}";
    }
    out += report.statements.empty() ? "],\n" : "\n  ],\n";

    const DatabaseRecord& db = report.database;
    // Null covers both a check without --database and one that stopped before the database stage,
    // since runOnDatabase() is what sets asked. A failed opening still gives the object, with
    // "opened" false.
    if (db.asked) {
        out += "  \"database\": {\"mode\": " + std::string(db.all ? "\"all\"" : "\"queries\"") +
               ", \"opened\": " + (db.opened ? "true" : "false") + ", \"product\": " + q(db.product) +
               ", \"version\": " + q(db.version) +
               ", \"read_only_asked\": " + (db.readOnlyAsked ? "true" : "false") +
               ", \"read_only_kept\": " + (db.readOnlyKept ? "true" : "false") +
               ", \"transaction\": " + optionalText(db.endOfTransaction) +
               ", \"rollback_limits\": " + optionalText(db.limits) + "},\n";
    } else {
        out += "  \"database\": null,\n";
    }
    out += "  \"failure\": " + optionalText(report.failure) + ",\n";
    out += "  \"exit_code\": " + number(report.exitCode()) + "\n}\n";
    return out;
}

}  // namespace quillon::check
