// The bare loops that the gateway's row handling is measured against, and the
// measuring of a child process.
//
//   bench_rows fetch CONNECT QUERY
//       fetches every row, SQLGetData of the first five columns, nothing else
//   bench_rows full CONNECT QUERY PIPE ECHO_FILE DETAIL_FILE
//       the gateway's work in the fewest lines: fetch, echo the columns to
//       ECHO_FILE, one synchronous analog (or, for "#TC", status) write per
//       row to the TM server on PIPE over a socket of its own (BareWire.h,
//       not the project's client; in the protocol version that the gateway
//       agrees with that server, QUILLON_BENCH_BARE_PROTOCOL=1: version 1
//       always), and the detail line the gateway writes
//       to DETAIL_FILE; both outputs gathered into larger writes and each
//       line out at most 20 ms late, as the gateway gathers its standard
//       output and standard error into a file (QUILLON_BENCH_UNBOUNDED=1:
//       no time bound, a line may wait until its 64 KiB block is full)
//   bench_rows measure STDOUT_FILE STDERR_FILE -- PROGRAM ARGS...
//       runs PROGRAM with standard input from /dev/null and prints
//       "wall_seconds peak_rss_kb exit_status cpu_seconds" of it (user and
//       system time of all its threads)
//
// Both loops print "rows N" on standard output when done.
#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "BareWire.h"

namespace {

// Runs one of three modes chosen by main: two loops over the rows of an ODBC query, and the timing
// of a child process. Query opens the session and hands rows to both loops through next; the full
// loop adds a Link to the TM server and two output files. A failed ODBC step ends the process in
// fail, so the loops check no return codes of their own. On a normal return the destructors
// release handles, files and link in reverse order of declaration. The measuring mode shares none
// of this.
class OdbcHandle {
public:
    OdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
        // A failed allocation leaves a null handle, which the destructor skips. Query notices it
        // through get(): a null environment makes the connection's allocation fail too, and that
        // is reported.
        if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
    }
    ~OdbcHandle() {
        if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
    }
    // A copy would free the same handle a second time.
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;
    SQLHANDLE get() const noexcept { return handle_; }

private:
    SQLSMALLINT type_;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Reports the first diagnostic record and exits with 1. std::exit does not unwind the stack, so
// the destructors of the caller's Query and Link do not run.
[[noreturn]] void fail(const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // A null handle has no records to ask for; the zeroed buffers then print as empty texts.
    if (handle) SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    std::fprintf(stderr, "bench_rows: %s failed: %s %s\n", what, reinterpret_cast<char*>(state),
                 reinterpret_cast<char*>(message));
    std::exit(1);
}

// A connected session with the query executed, closed in reverse order.
struct Query {
    // Declared before the connection, whose initializer uses it, and therefore destroyed after it.
    OdbcHandle environment{SQL_HANDLE_ENV, SQL_NULL_HANDLE};
    OdbcHandle connection;
    // Held by pointer because it can be allocated only once the connection is established, and
    // must be freed before the disconnect.
    std::unique_ptr<OdbcHandle> statement;
    bool connected = false;

    Query(const char* connect, const char* query) : connection(SQL_HANDLE_DBC, prepare(environment)) {
        if (!connection.get()) fail("connection handle", SQL_HANDLE_ENV, environment.get());
        auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(connect));
        if (!SQL_SUCCEEDED(SQLDriverConnect(connection.get(), nullptr, text, SQL_NTS, nullptr, 0, nullptr,
                                            SQL_DRIVER_NOPROMPT))) {
            fail("connect", SQL_HANDLE_DBC, connection.get());
        }
        connected = true;
        statement = std::make_unique<OdbcHandle>(SQL_HANDLE_STMT, connection.get());
        auto* sql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(query));
        if (!SQL_SUCCEEDED(SQLExecDirect(statement->get(), sql, SQL_NTS))) {
            fail("query", SQL_HANDLE_STMT, statement->get());
        }
    }
    ~Query() {
        // Disconnecting frees the statements of the connection, so the statement has to go first;
        // a later free would use a dead handle.
        statement.reset();
        if (connected) SQLDisconnect(connection.get());
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Runs inside the initializer of the connection, because ODBC wants the version set on the
    // environment before a connection handle is allocated from it.
    static SQLHANDLE prepare(const OdbcHandle& env) {
        SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return env.get();
    }

    // Fetches the next row into `columns`; false at the end.
    bool next(char (&columns)[5][256]) {
        const SQLRETURN rc = SQLFetch(statement->get());
        if (rc == SQL_NO_DATA) return false;
        if (!SQL_SUCCEEDED(rc)) fail("fetch", SQL_HANDLE_STMT, statement->get());
        for (SQLUSMALLINT c = 0; c < 5; ++c) {
            SQLLEN indicator = 0;
            if (!SQL_SUCCEEDED(
                    SQLGetData(statement->get(), c + 1, SQL_C_CHAR, columns[c], 256, &indicator))) {
                fail("get data", SQL_HANDLE_STMT, statement->get());
            }
            if (indicator == SQL_NULL_DATA) columns[c][0] = '\0';
        }
        return true;
    }
};

int fetchOnly(const char* connect, const char* query) {
    Query rows(connect, query);
    char columns[5][256];
    long count = 0;
    while (rows.next(columns)) ++count;
    std::printf("rows %ld\n", count);
    return 0;
}

// std::unique_ptr does not call its deleter for a null pointer, so a failed fopen needs no test
// here.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The TM server link of the bare loop: its own socket code, blocking, one
// send per request and the reply read whole, normally in one receive. No time
// limit and no reconnection: the fewest system calls a call can take.
class BareLink {
public:
    explicit BareLink(const std::string& pipe) {
        sockaddr_un address{};
        if (!barewire::address(barewire::pipePath(pipe), address)) return;
        // The server may still be starting: try for up to five seconds.
        for (int i = 0; i < 100; ++i) {
            barewire::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (socket &&
                ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                socket_ = std::move(socket);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!socket_) return;
        // The version the gateway agrees with the same server, so that both
        // put the same bytes on the wire and the server does the same work
        // for each (QUILLON_BENCH_BARE_PROTOCOL=1: always version 1).
        const char* offer = std::getenv("QUILLON_BENCH_BARE_PROTOCOL");
        const bool offerTwo = offer == nullptr || std::strcmp(offer, "1") != 0;
        barewire::begin(frame_, 'H');
        frame_ += "bench_rows";
        if (offerTwo) {
            frame_.push_back('\0');
            barewire::put(frame_, std::uint16_t{2});
        }
        barewire::finish(frame_);
        if (call('h') != 1) {
            socket_.reset();
            return;
        }
        // A server of version 2 names it after the result: a body of 5 bytes.
        if (offerTwo && barewire::get<std::uint32_t>(reply_) == 5 &&
            barewire::get<std::uint16_t>(reply_ + 7) == 2)
            identified_ = true;
    }

    bool connected() const noexcept { return static_cast<bool>(socket_); }

    std::int16_t setAnalog(std::int16_t a1, std::int16_t a2, std::int16_t a3, float value, const char* text) {
        barewire::begin(frame_, 'A');
        identify();
        barewire::put(frame_, a1);
        barewire::put(frame_, a2);
        barewire::put(frame_, a3);
        barewire::put(frame_, value);
        frame_ += text;
        barewire::finish(frame_);
        return call('a');
    }

    std::int16_t setStatus(std::int16_t a1, std::int16_t a2, std::int16_t a3, std::int32_t value,
                           const char* text, std::int32_t flag) {
        barewire::begin(frame_, 'S');
        identify();
        barewire::put(frame_, a1);
        barewire::put(frame_, a2);
        barewire::put(frame_, a3);
        barewire::put(frame_, value);
        barewire::put(frame_, flag);
        frame_ += text;
        barewire::finish(frame_);
        return call('s');
    }

private:
    // Under version 2 a request carries its identity right after the opcode.
    void identify() {
        if (identified_) barewire::put(frame_, ++identity_);
    }

    // Sends the frame and gives the result of a plain reply with `expected`
    // (under version 2 with the request's identity), 0 when there is none.
    std::int16_t call(char expected) {
        if (!socket_ || !barewire::sendAll(socket_.get(), frame_)) return 0;
        std::size_t have = 0, want = 4;
        while (have < want) {
            const ssize_t n = ::recv(socket_.get(), reply_ + have, sizeof reply_ - have, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            have += static_cast<std::size_t>(n);
            if (have >= 4) want = 4 + barewire::get<std::uint32_t>(reply_);
            if (want > sizeof reply_) return 0;  // no plain reply is that long
        }
        const std::size_t result = identified_ ? 9 : 5;
        if (want < result + 2 || reply_[4] != expected) return 0;
        if (identified_ && barewire::get<std::uint32_t>(reply_ + 5) != identity_) return 0;
        return barewire::get<std::int16_t>(reply_ + result);
    }

    barewire::Fd socket_;
    std::string frame_;
    char reply_[256];
    bool identified_ = false;  // version 2 agreed
    std::uint32_t identity_ = 0;
};

int fullWork(const char* connect, const char* query, const char* pipe, const char* echoPath,
             const char* detailPath) {
    BareLink link(pipe);
    if (!link.connected()) {
        std::fprintf(stderr, "bench_rows: no TM server on %s\n", pipe);
        return 1;
    }
    // The echo and the detail lines are buffered in blocks of 64 KiB, and a
    // line is out at most 20 ms after it was written, as the gateway gathers
    // its standard output and standard error into a file. The time bound is
    // what a loop that is blocked (in a fetch, in a call) needs a second
    // thread for: the fewest lines for it are stdio's own buffers, which lock
    // themselves, and a thread that flushes them every 20 ms.
    File echo(std::fopen(echoPath, "we"));
    File detail(std::fopen(detailPath, "we"));
    if (!echo || !detail) {
        std::fprintf(stderr, "bench_rows: cannot open the output files: %s\n", std::strerror(errno));
        return 1;
    }
    static char echoBuffer[64 * 1024];
    static char detailBuffer[64 * 1024];
    std::setvbuf(echo.get(), echoBuffer, _IOFBF, sizeof echoBuffer);
    std::setvbuf(detail.get(), detailBuffer, _IOFBF, sizeof detailBuffer);
    const char* unbounded = std::getenv("QUILLON_BENCH_UNBOUNDED");
    std::jthread flusher;  // stopped and joined before the files close
    if (unbounded == nullptr || std::strcmp(unbounded, "1") != 0) {
        flusher = std::jthread([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            for (;;) {
                wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
                if (stop.stop_requested()) return;
                std::fflush(echo.get());
                std::fflush(detail.get());
            }
        });
    }
    Query rows(connect, query);
    char columns[5][256];
    char line[1024];
    long count = 0;
    while (rows.next(columns)) {
        std::fprintf(echo.get(), "\n%s %s %s %s %s \n", columns[0], columns[1], columns[2], columns[3],
                     columns[4]);
        const long a1 = std::strtol(columns[1], nullptr, 0), a2 = std::strtol(columns[2], nullptr, 0),
                   a3 = std::strtol(columns[3], nullptr, 0);
        const double value = std::strtod(columns[4], nullptr);
        const bool status = std::strcmp(columns[0], "#TC") == 0;
        const std::int16_t result =
            status ? link.setStatus(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(a2),
                                    static_cast<std::int16_t>(a3), static_cast<std::int32_t>(value), "N/A", 0)
                   : link.setAnalog(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(a2),
                                    static_cast<std::int16_t>(a3), static_cast<float>(value), "N/A");
        const int length = std::snprintf(line, sizeof line, "%s\t%ld\t%ld\t%ld\t%g %s\n", columns[0], a1, a2,
                                         a3, value, result == 1 ? "OK" : "!!Ошибка!!");
        if (length > 0 && std::fwrite(line, 1, static_cast<std::size_t>(length), detail.get()) !=
                              static_cast<std::size_t>(length)) {
            std::perror("bench_rows: detail");
            return 1;
        }
        if (result == 1) std::fputs("*", echo.get());
        ++count;
    }
    std::printf("rows %ld\n", count);
    return 0;
}

// Gives `fd`, or -1 on failure. The opened descriptor closes on exec, but dup2 does not pass that
// flag on, so the program started later keeps `fd` and nothing else from here.
int redirect(int fd, const char* path, int flags) {
    const int opened = ::open(path, flags | O_CLOEXEC, 0644);
    if (opened < 0) return -1;
    const int result = ::dup2(opened, fd);
    ::close(opened);
    return result;
}

int measure(const char* outPath, const char* errPath, char** program) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("bench_rows: fork");
        return 1;
    }
    if (child == 0) {
        if (redirect(0, "/dev/null", O_RDONLY) < 0 ||
            redirect(1, outPath, O_WRONLY | O_CREAT | O_TRUNC) < 0 ||
            redirect(2, errPath, O_WRONLY | O_CREAT | O_TRUNC) < 0) {
            _exit(126);
        }
        ::execvp(program[0], program);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    pid_t waited;
    do {
        waited = ::wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child's CPU time, user and system, all its threads.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.6f %ld %d %.6f\n", wall, usage.ru_maxrss, exitStatus, cpu);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_rows fetch CONNECT QUERY\n"
                 "       bench_rows full CONNECT QUERY PIPE ECHO_FILE DETAIL_FILE\n"
                 "       bench_rows measure STDOUT_FILE STDERR_FILE -- PROGRAM ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "fetch" && argc == 4) return fetchOnly(argv[2], argv[3]);
    if (mode == "full" && argc == 7) return fullWork(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (mode == "measure" && argc >= 6 && std::strcmp(argv[4], "--") == 0)
        return measure(argv[2], argv[3], argv + 5);
    return usage();
}
