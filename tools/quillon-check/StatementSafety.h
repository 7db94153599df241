// Which statements a check may run inside the transaction that it always
// rolls back, on each kind of database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::check {

enum class Backend { sqlite, postgresql, mysqlFamily, other };

// The kind of database from the product name that the driver reports.
Backend backendOf(std::string_view productName);

// The first word of `statement`, in upper case, after blanks and SQL comments;
// "/*!" when the statement begins with an executable comment of the MySQL
// family (whose content the server runs).
std::string leadingKeyword(std::string_view statement, Backend backend);

// Why `statement` may not run inside the check's transaction on `backend`
// (it would end the transaction, or the database would commit it whatever
// the rollback says); empty when it may.
std::optional<std::string> refusal(std::string_view statement, Backend backend);

// Why `statement` may not run: it names one of `tables`, tables whose writes no
// rollback undoes (compared as whole words, letters in any case).
std::optional<std::string> namesTableWithoutTransactions(std::string_view statement,
                                                         const std::vector<std::string>& tables);

// What the rollback cannot undo on `backend`, in plain words, for the report.
std::string rollbackLimits(Backend backend);

}  // namespace quillon::check
