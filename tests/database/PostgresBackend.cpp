// The session bodies on PostgreSQL through psqlODBC, against the server that
// the test run starts (tests/support/pgserver.sh), and what only a server
// shows: a connection cut from the other side.
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "database/DatabaseSession.h"

namespace quillon::test {
namespace {

// What the server's start left in its folder: its password, and the port
// that it took.
std::string serverFile(const char* name) {
    std::ifstream file(std::string(QUILLON_TEST_PG_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    std::string value = text.str();
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!file || value.empty())
        throw std::runtime_error(std::string("the test server's ") + name + " cannot be read");
    return value;
}

std::string password() { return serverFile("password"); }

// The ANSI driver hands the code page 1251 bytes of a WIN1251 database over
// unchanged. connect_timeout bounds a connect to a server that never answers.
std::string connectStringTo(const std::string& port, const std::string& options) {
    return "DRIVER={PostgreSQL ANSI};Servername=127.0.0.1;Port=" + port +
           ";Database=quillon;UID=quillon_test;PWD=" + password() +
           ";pqopt={connect_timeout=10};ConnSettings={SET client_encoding TO WIN1251};" + options;
}

class PostgresBackend : public Backend {
public:
    explicit PostgresBackend(std::string options) : options_(std::move(options)) {}

    std::string connectString() const override { return connectStringTo(serverFile("port"), options_); }
    std::string readOnlyConnectString() const override { return connectString() + "ReadOnly=1;"; }
    // Nothing listens on the port below 1024 that no server of ours uses.
    std::string unreachableConnectString() const override { return connectStringTo("1", options_); }
    std::string unreachableState() const override { return "08001"; }

private:
    std::string options_;
};

std::unique_ptr<Backend> makeBuffered() { return std::make_unique<PostgresBackend>(""); }
// With a cursor of its own the driver streams the rows in groups instead of
// taking the whole result at the first fetch.
std::unique_ptr<Backend> makeStreamed() {
    return std::make_unique<PostgresBackend>("UseDeclareFetch=1;Fetch=2;");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Postgres, SessionBodies,
                         testing::Values(NamedBackend{"buffered", &makeBuffered},
                                         NamedBackend{"streamed", &makeStreamed}),
                         backendName);

namespace {

std::string singleValue(DatabaseSession& session, const std::string& statement) {
    const auto rows = session.openResultSet(statement);
    if (rows->isAtEnd()) return {};
    return rows->columnText(0);
}

}  // namespace

// The server ends the backend of one session from a second one: the next
// statement of the first fails as a lost link.
TEST(PostgresLink, TerminatedBackendIsALostLink) {
    const PostgresBackend backend("");
    DatabaseSession victim;
    victim.open(backend.connectString(), false);
    const std::string pid = singleValue(victim, "SELECT pg_backend_pid()");
    ASSERT_FALSE(pid.empty());

    DatabaseSession killer;
    killer.open(backend.connectString(), false);
    ASSERT_EQ(singleValue(killer, "SELECT pg_terminate_backend(" + pid + ")"), "1");
    // pg_terminate_backend only signals; wait until the backend is gone.
    for (int i = 0;
         i < 100 && singleValue(killer, "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + pid) != "0";
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The first statement gets the server's farewell (57P01) alone: only the
    // driver's word that the connection is dead makes it a lost link. The
    // next one fails as a communication link failure.
    for (const char* expected : {"57P01", "08S01"}) {
        try {
            victim.executeDirect("SELECT 1");
            ADD_FAILURE() << "a statement ran on a terminated backend";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.states(), std::vector<std::string>{expected}) << error.stateText();
            EXPECT_TRUE(error.connectionDead());
            EXPECT_TRUE(error.isLostLink());
        }
    }
    EXPECT_TRUE(victim.isOpen());
    victim.close();
    EXPECT_FALSE(victim.isOpen());
    victim.open(backend.connectString(), false);
    EXPECT_EQ(singleValue(victim, "SELECT 42"), "42");
}

// The password comes after an attribute longer than a 16-bit length can
// count: a connect string cut anywhere would not log in. (The SQLite driver
// cuts a long string itself, so only this driver can show it.)
TEST(PostgresLink, ConnectStringOfAnyLengthReachesTheDriverWhole) {
    const PostgresBackend backend("");
    DatabaseSession session;
    session.open("QuillonPadding=" + std::string(40000, 'p') + ";" + backend.connectString(), false);
    EXPECT_EQ(singleValue(session, "SELECT 42"), "42");
}

// The driver sets the process's character type from the environment while it
// connects; the session gives the process its own back.
TEST(PostgresLink, OpenKeepsTheCharacterTypeOfTheProcess) {
    ASSERT_EQ(setenv("LC_CTYPE", "C.UTF-8", 1), 0);
    ASSERT_STREQ(std::setlocale(LC_CTYPE, "C"), "C");
    const PostgresBackend backend("");
    DatabaseSession session;
    session.open(backend.connectString(), false);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    EXPECT_EQ(singleValue(session, "SELECT 'caf\xE9 \xC0\xFF'"), "caf\xE9 \xC0\xFF");
}

}  // namespace quillon::test
