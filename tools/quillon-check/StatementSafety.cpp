/*
 * Judges from its text alone whether an SQL statement can run in a transaction that will be rolled
 * back. A product name is first turned into a Backend, and that value decides which comments are
 * skipped and which keywords are refused. Most checks compare only the first three words of the
 * statement; AUTOCOMMIT and table names are searched for in the whole text. No state is kept
 * between calls, and an empty optional means that no objection was found.
 */
#include "tools/quillon-check/StatementSafety.h"

#include <array>

#include "common/TextRules.h"

namespace quillon::check {
namespace {

std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(upperAscii(c));
    return out;
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Skips blanks and comments from `i`; stops at an executable comment.
std::size_t skipSpace(std::string_view s, std::size_t i, Backend backend) {
    // Blanks and comments can alternate, so each skipped comment starts another round. The index
    // never passes the end: an unterminated comment moves it to s.size(), where substr still gives
    // an empty view instead of throwing.
    for (;;) {
        while (i < s.size() && isBlank(s[i])) ++i;
        if (s.substr(i, 2) == "--") {
            const std::size_t end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if ((backend == Backend::mysqlFamily || backend == Backend::other) && i < s.size() &&
                   s[i] == '#') {
            const std::size_t end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else if (s.substr(i, 2) == "/*") {
            // SQLite and PostgreSQL see a plain comment here and skip it. For the other backends
            // the content may be run by the server, so skipping it would hide a statement from the
            // checks.
            if (backend != Backend::sqlite && backend != Backend::postgresql &&
                (s.substr(i, 3) == "/*!" || s.substr(i, 4) == "/*M!")) {
                return i;
            }
            const std::size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else {
            return i;
        }
    }
}

// The upper-cased words of `statement` from its start, at most `count`.
std::array<std::string, 3> firstWords(std::string_view statement, Backend backend) {
    // Words that are not found stay empty, so callers can compare all three without a length
    // check: "ROLLBACK;" gives "ROLLBACK", "" and "".
    std::array<std::string, 3> words;
    std::size_t i = 0;
    for (auto& word : words) {
        i = skipSpace(statement, i, backend);
        if (statement.substr(i, 2) == "/*") {
            word = "/*!";
            return words;
        }
        const std::size_t start = i;
        while (i < statement.size() && isWordChar(statement[i])) ++i;
        // A character outside the word set, such as a semicolon, a quote or a parenthesis, ends
        // the scan, and the words found so far are kept.
        if (i == start) return words;
        word = upper(statement.substr(start, i - start));
    }
    return words;
}

// Expects `word` in upper case already, since only the statement is converted. The search also
// covers string literals and comments, so a mention there counts as a match.
bool containsWord(std::string_view statement, std::string_view word) {
    const std::string text = upper(statement);
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        // Both neighbours must be outside the word set: AUTOCOMMIT is found in "SET
        // @@autocommit=0" but not in "SET my_autocommit=0".
        const bool before = at == 0 || !isWordChar(text[at - 1]);
        const bool after = at + word.size() >= text.size() || !isWordChar(text[at + word.size()]);
        if (before && after) return true;
    }
    return false;
}

}  // namespace

// Looks for a part of the name in any letter case, so text around the product name does no harm. A
// name that matches nothing becomes Backend::other, which gets the stricter rules in refusal().
Backend backendOf(std::string_view productName) {
    const std::string name = upper(productName);
    if (name.find("SQLITE") != std::string::npos) return Backend::sqlite;
    if (name.find("POSTGRES") != std::string::npos) return Backend::postgresql;
    if (name.find("MARIADB") != std::string::npos || name.find("MYSQL") != std::string::npos) {
        return Backend::mysqlFamily;
    }
    return Backend::other;
}

std::string leadingKeyword(std::string_view statement, Backend backend) {
    return firstWords(statement, backend)[0];
}

std::optional<std::string> refusal(std::string_view statement, Backend backend) {
    // The third word is needed because "ROLLBACK TO a" and "ROLLBACK WORK TO a" both go back to a
    // savepoint only, while "ROLLBACK" and "ROLLBACK WORK" end the transaction.
    const auto words = firstWords(statement, backend);
    const std::string& first = words[0];

    // Transaction control would end the check's transaction: a COMMIT keeps
    // everything before it. A rollback to a savepoint stays inside.
    if (first == "COMMIT" || first == "BEGIN" || first == "START" || first == "END" || first == "XA" ||
        first == "ABORT" || (first == "PREPARE" && words[1] == "TRANSACTION") ||
        (first == "ROLLBACK" && words[1] != "TO" && words[2] != "TO")) {
        return "it would end the transaction that the check rolls back";
    }
    // This exit must stay below the transaction control test, which holds for every backend. The
    // list further down concerns implicit commits only, and these two databases roll DDL back.
    if (backend == Backend::sqlite || backend == Backend::postgresql) return std::nullopt;

    // The MySQL family commits the open transaction before and after these,
    // and an unknown database is given the same care.
    if (first == "/*!") return "an executable comment may hold a statement that commits implicitly";
    static constexpr std::array<std::string_view, 22> kImplicitCommit = {
        "ALTER",   "CREATE",    "DROP",  "RENAME",   "TRUNCATE", "GRANT", "REVOKE", "LOCK",
        "UNLOCK",  "ANALYZE",   "CHECK", "OPTIMIZE", "REPAIR",   "CACHE", "FLUSH",  "RESET",
        "INSTALL", "UNINSTALL", "LOAD",  "CALL",     "SHUTDOWN", "PURGE",
    };
    for (std::string_view keyword : kImplicitCommit) {
        if (first != keyword) continue;
        // Temporary tables are the session's own and are not committed.
        if ((first == "CREATE" || first == "DROP") && words[1] == "TEMPORARY") return std::nullopt;
        if (first == "CALL") return "a procedure may commit or change tables, which no rollback undoes";
        return backend == Backend::mysqlFamily
                   ? "this database commits it implicitly, so it cannot be rolled back"
                   : "an unknown database may commit it implicitly, so it cannot be rolled back";
    }
    // One SET can assign several variables, so AUTOCOMMIT is looked for anywhere in the statement,
    // as in "SET a = 1, autocommit = 1". PASSWORD counts only as the second word.
    if (first == "SET" && (containsWord(statement, "AUTOCOMMIT") || words[1] == "PASSWORD")) {
        return "this database commits it implicitly, so it cannot be rolled back";
    }
    return std::nullopt;
}

std::optional<std::string> namesTableWithoutTransactions(std::string_view statement,
                                                         const std::vector<std::string>& tables) {
    for (const std::string& table : tables) {
        // An empty name has to be passed over: containsWord would find it at the start of a
        // statement that begins with a blank.
        if (!table.empty() && containsWord(statement, upper(table))) {
            return "it names the table " + table + ", whose engine has no transactions";
        }
    }
    return std::nullopt;
}

std::string rollbackLimits(Backend backend) {
    switch (backend) {
    case Backend::sqlite:
        return "SQLite rolls back every statement, DDL included; transaction control is refused.";
    case Backend::postgresql:
        return "PostgreSQL rolls back every statement, DDL included, but not the sequence values "
               "taken (serial columns move on); transaction control is refused, and a failed "
               "statement is undone alone.";
    case Backend::mysqlFamily:
        return "MariaDB and MySQL commit DDL and some other statements implicitly, so those are "
               "refused (temporary tables aside); tables of engines without transactions (MyISAM, "
               "Aria) and AUTO_INCREMENT counters are not rolled back.";
    case Backend::other: break;
    }
    return "An unknown database: DDL, procedure calls and transaction control are refused, as "
           "on a database that commits them implicitly.";
}

}  // namespace quillon::check
