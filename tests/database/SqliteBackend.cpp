// The session bodies on SQLite, through the SQLite3 ODBC driver, on a file
// database that each test makes for itself.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Backend.h"

namespace quillon::test {
namespace {

class SqliteBackend : public Backend {
public:
    SqliteBackend() {
        std::string pattern = std::string(QUILLON_TEST_SCRATCH) + "/sqlite-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        folder_ = pattern;
    }
    ~SqliteBackend() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // StepAPI=1 reads the rows one at a time instead of all at the first
    // fetch; Timeout waits for a lock held by another connection.
    std::string connectString() const override {
        return "DRIVER={SQLite3};Database=" + folder_ + "/test.db;StepAPI=1;Timeout=5000;";
    }
    // This version of the driver has no read-only option of its own; a URI
    // file name reaches SQLite's own open flags.
    std::string readOnlyConnectString() const override {
        return "DRIVER={SQLite3};Database=file:" + folder_ + "/test.db?mode=ro;StepAPI=1;Timeout=5000;";
    }
    std::string unreachableConnectString() const override {
        return "DRIVER={SQLite3};Database=" + folder_ + "/missing/test.db;StepAPI=1;Timeout=5000;";
    }
    std::string unreachableState() const override { return "HY000"; }

private:
    std::string folder_;
};

std::unique_ptr<Backend> makeSqlite() { return std::make_unique<SqliteBackend>(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Sqlite, SessionBodies, testing::Values(NamedBackend{"sqlite", &makeSqlite}),
                         backendName);

}  // namespace quillon::test
