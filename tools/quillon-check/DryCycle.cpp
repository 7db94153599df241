#include "tools/quillon-check/DryCycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>
#include <utility>

#include "database/DatabaseSession.h"
#include "database/RowConversion.h"
#include "database/StatementCut.h"
#include "host/cordale.h"
#include "host/rexlink.h"
#include "platform/ConfigStore.h"
#include "template/TemplateExpansion.h"
#include "template/TemplateRetrieval.h"
#include "tools/quillon-check/StatementSafety.h"

namespace quillon::check {
namespace {

using State = StatementRecord::State;

// A folder of the check's own, made current while the template is fetched, so
// that the local copy (and any copy a gateway keeps in the caller's folder) is
// left as it was. The caller's folder is current again on destruction.
class PrivateWorkingFolder {
public:
    PrivateWorkingFolder() {
        previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillon-check-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        if (previous_ < 0 || ::chdir(folder_.c_str()) != 0) {
            remove();
            return;
        }
        entered_ = true;
    }
    ~PrivateWorkingFolder() {
        if (entered_ && ::fchdir(previous_) != 0) {
            // Nowhere to go back to; the folder is removed all the same.
        }
        remove();
        if (previous_ >= 0) ::close(previous_);
    }
    PrivateWorkingFolder(const PrivateWorkingFolder&) = delete;
    PrivateWorkingFolder& operator=(const PrivateWorkingFolder&) = delete;

    bool entered() const { return entered_; }

private:
    void remove() {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }

    int previous_ = -1;
    std::string folder_;
    bool entered_ = false;
};

// The TM server connection, given back on every way out.
class TmLink {
public:
    explicit TmLink(const GatewaySettings& settings)
        : handle_(rxlConnect(settings.machineName.c_str(), settings.pipeName.c_str(), kClientName, 0, 0)) {}
    ~TmLink() {
        if (handle_ != 0) rxlDisconnect(handle_);
    }
    TmLink(const TmLink&) = delete;
    TmLink& operator=(const TmLink&) = delete;
    RxlHandle get() const { return handle_; }

private:
    RxlHandle handle_;
};

// The row as the gateway's row mapping reads it: columns in increasing order,
// each once; the same conversions, validity test and kind tags.
RowRecord readRow(ResultSet& rows) {
    RowRecord row;
    const std::int16_t columns = rows.columnCount();
    for (std::int16_t column = 0; column < columns; ++column) {
        std::string text = rows.columnText(column);
        switch (column) {
        case 0: row.kindTag = text; break;
        case 1: row.address[0] = toAddressNumber(text); break;
        case 2: row.address[1] = toAddressNumber(text); break;
        case 3: row.address[2] = toAddressNumber(text); break;
        case 4: row.value = toValue(text); break;
        default: break;
        }
        row.columns.push_back(std::move(text));
    }
    for (int i = 0; i < 3; ++i) row.sentAddress[i] = static_cast<std::int16_t>(row.address[i]);
    if (!isValidAddress(row.address[0], row.address[1], row.address[2])) {
        row.outcome = RowRecord::Outcome::invalidAddress;
    } else if (row.kindTag == "#TC") {
        row.outcome = RowRecord::Outcome::status;
        row.sentStatus = toStatus(row.value);
    } else if (row.kindTag == "#TT") {
        row.outcome = RowRecord::Outcome::analog;
        row.sentAnalog = toAnalog(row.value);
    } else {
        row.outcome = RowRecord::Outcome::otherKindTag;
    }
    return row;
}

// The tables of the current database whose engine has no transactions (the
// MySQL family only); a failure to ask leaves the list empty.
std::vector<std::string> tablesWithoutTransactions(DatabaseSession& session) {
    std::vector<std::string> tables;
    auto rows = session.openResultSet(
        "SELECT t.TABLE_NAME FROM information_schema.TABLES t "
        "JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
        "WHERE t.TABLE_SCHEMA = DATABASE() AND e.TRANSACTIONS <> 'YES'");
    for (; !rows->isAtEnd(); rows->moveNext()) tables.push_back(rows->columnText(0));
    rows->close();
    return tables;
}

// The database's own name and its version, asked of it while autocommit is
// still on, so that a question it does not know leaves no transaction behind.
std::pair<std::string, std::string> askProduct(DatabaseSession& session) {
    const auto ask = [&](const char* question) -> std::optional<std::string> {
        try {
            auto rows = session.openResultSet(question);
            std::string text = rows->isAtEnd() ? std::string() : rows->columnText(0);
            rows->close();
            return text;
        } catch (const DatabaseError&) {
            return std::nullopt;
        }
    };
    if (auto version = ask("SELECT version()")) {
        // PostgreSQL says "PostgreSQL 15.5 on x86_64-pc-linux-gnu, compiled by ...".
        if (version->starts_with("PostgreSQL ")) {
            std::string number = version->substr(11);
            return {"PostgreSQL", number.substr(0, number.find(' '))};
        }
        if (version->find("MariaDB") != std::string::npos) return {"MariaDB", *version};
        return {"MySQL", *version};
    }
    if (auto version = ask("SELECT sqlite_version()")) return {"SQLite", *version};
    return {"unknown", ""};
}

class DatabaseRun {
public:
    DatabaseRun(DatabaseSession& session, Backend backend, bool all)
        : session_(session), backend_(backend), all_(all) {}

    // Runs the statements of the report in order, up to a failure that leaves
    // no transaction to run the rest in.
    void run(std::vector<StatementRecord>& statements) {
        if (all_ && backend_ != Backend::sqlite && backend_ != Backend::postgresql) {
            try {
                unsafeTables_ = tablesWithoutTransactions(session_);
            } catch (const DatabaseError&) {
                // A database without that catalogue: the keyword rules hold alone.
            }
        }
        for (auto& statement : statements) {
            if (!stopped_.empty()) {
                statement.state = State::notRun;
                statement.why = stopped_;
                continue;
            }
            if (!statement.query && !all_) continue;
            if (!statement.query) {
                auto refused = refusal(statement.text, backend_);
                if (!refused) refused = namesTableWithoutTransactions(statement.text, unsafeTables_);
                if (refused) {
                    statement.state = State::refused;
                    statement.why = *refused;
                    continue;
                }
            }
            runOne(statement);
        }
    }

private:
    // PostgreSQL gives up the whole transaction after a failed statement; a
    // savepoint before each statement undoes only the failed one, so the
    // statements after it run as they would in the gateway.
    bool usesSavepoints() const { return backend_ == Backend::postgresql; }

    void runOne(StatementRecord& statement) {
        try {
            if (usesSavepoints()) session_.executeDirect("SAVEPOINT quillon_check");
            if (statement.query) {
                auto rows = session_.openResultSet(statement.text);
                for (; !rows->isAtEnd(); rows->moveNext()) {
                    RowRecord row = readRow(*rows);
                    if (statement.rows.size() < kRowsKept) statement.rows.push_back(std::move(row));
                    ++statement.rowCount;
                }
                rows->close();
            } else {
                session_.executeDirect(statement.text);
            }
            statement.state = State::ran;
        } catch (const DatabaseError& error) {
            statement.state = State::failed;
            statement.message = error.messageText();
            statement.stateText = error.stateText();
            if (error.isLostLink()) {
                stopped_ = "the link to the database was lost";
            } else if (usesSavepoints()) {
                try {
                    session_.executeDirect("ROLLBACK TO SAVEPOINT quillon_check");
                } catch (const DatabaseError&) {
                    stopped_ = "the transaction could not be kept after the failure";
                }
            }
        }
    }

    DatabaseSession& session_;
    Backend backend_;
    bool all_;
    std::vector<std::string> unsafeTables_;
    std::string stopped_;  // why the statements left are not run
};

void runOnDatabase(const GatewaySettings& settings, bool all, CheckReport& report) {
    DatabaseRecord& db = report.database;
    db.asked = true;
    db.all = all;
    db.readOnlyAsked = settings.readOnly;
    DatabaseSession session;
    try {
        openDatabase(session, settings.connectString, settings.readOnly);
    } catch (const DatabaseError& error) {
        e_printf("%s", error.messageText().c_str());
        report.failure = "the database could not be opened";
        return;
    }
    db.opened = true;
    db.readOnlyKept = session.accessModeKept();
    try {
        std::tie(db.product, db.version) = askProduct(session);
        session.beginTransaction();
    } catch (const DatabaseError& error) {
        e_printf("%s", error.messageText().c_str());
        report.failure = "the database cannot hold the check's statements in a transaction";
        return;
    }
    const Backend backend = backendOf(db.product);
    db.limits = rollbackLimits(backend);
    DatabaseRun(session, backend, all).run(report.statements);
    try {
        session.rollback();
        db.endOfTransaction = "rolled back";
    } catch (const DatabaseError&) {
        // Closing rolls back what is still open.
        db.endOfTransaction = "rolled back by closing the connection";
    }
    session.close();
}

}  // namespace

bool looksLikeUtf8(const std::string& text) {
    bool eightBit = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        eightBit = true;
        std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return eightBit;
}

CheckReport runDryCycle(const GatewaySettings& settings, CheckOptions::Database database) {
    CheckReport report;
    report.clientName = kClientName;
    TemplateSource& source = report.source;
    source.machineName = settings.machineName;
    source.pipeName = settings.pipeName;
    source.fileName = settings.configFileName;
    source.remotePath = remoteTemplatePath(settings.pipeName, settings.configFileName);
    source.storeFolder = platform::configStoreFolder(settings.machineName);

    std::optional<std::string> queryTemplate;
    {
        // A store named relative to the caller's folder is found from there.
        platform::anchorConfigStoreFolders();
        PrivateWorkingFolder folder;
        if (!folder.entered()) {
            e_printf("Cannot make a working folder of the check's own: %s\n", std::strerror(errno));
            report.failure = "no working folder for the template's local copy";
            return report;
        }
        queryTemplate = retrieveTemplate(settings.machineName, settings.pipeName, settings.configFileName);
    }
    if (!queryTemplate) {
        report.failure = "the template could not be fetched";
        return report;
    }
    source.fetched = true;
    source.size = queryTemplate->size();
    source.looksUtf8 = looksLikeUtf8(*queryTemplate);

    TmLink link(settings);
    if (rxlIsConnected(link.get()) == 0) {
        e_printf("Невозможно соединиться с ТМ-сервером\n");
        report.failure = "the TM server could not be reached";
        return report;
    }
    report.tmConnected = true;

    // The expansion itself, with every evaluation recorded in the order of the fields.
    for (auto& field : templateFields(*queryTemplate)) {
        FieldRecord record;
        record.line = field.line;
        record.column = field.column;
        record.expression = std::move(field.expression);
        record.closed = field.closed;
        report.fields.push_back(std::move(record));
    }
    std::size_t next = 0;
    char value[256];
    std::string batch;
    std::string substitution;
    expandFields(*queryTemplate, batch, [&](const std::string& expression) -> std::string_view {
        const FieldEvaluation evaluation = evaluateField(link.get(), expression, value);
        if (next < report.fields.size()) {
            FieldRecord& record = report.fields[next];
            record.result = evaluation.result;
            record.value = std::string(evaluation.value);
            record.number = evaluation.number;
            record.substitution = std::string(evaluation.substitution());
        }
        ++next;
        return evaluation.substitution();
    });
    report.fieldsDone = true;

    // The cut, exactly as the batch runner makes it.
    std::string_view rest = batch;
    int number = 0;
    for (;;) {
        const BatchPiece piece = firstPiece(rest);
        const std::string_view statement = trimBlanks(piece.text);
        if (!statement.empty()) {
            StatementRecord record;
            record.number = ++number;
            record.query = isQueryStatement(statement);
            record.text = std::string(statement);
            report.statements.push_back(std::move(record));
        }
        if (piece.restLength <= 0) break;
        rest.remove_prefix(rest.size() - static_cast<std::size_t>(piece.restLength));
    }

    if (database != CheckOptions::Database::none) {
        runOnDatabase(settings, database == CheckOptions::Database::all, report);
    }
    return report;
}

}  // namespace quillon::check
