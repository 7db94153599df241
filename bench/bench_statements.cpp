// The statement cut, and the run of a whole batch, for a small and a large
// batch: the cost per statement must not grow with the batch.
//
// Built twice: against unixODBC, where QUILLON_BENCH_CONNECT gives the connect
// string of an SQLite database holding a table t(v), and against a driver
// manager that does nothing (QUILLON_BENCH_STANDIN), which leaves only the
// gateway's own work per statement.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchReport.h"
#include "database/DatabaseSession.h"
#include "database/StatementBatch.h"
#include "database/StatementCut.h"
#include "platform/OutputGather.h"

namespace {

#ifdef QUILLON_BENCH_STANDIN
constexpr const char* kRunName = "stand-in driver manager";
#else
constexpr const char* kRunName = "SQLite over unixODBC";
#endif

std::string batchOf(std::size_t statements) {
    std::string text;
    for (std::size_t i = 0; i < statements; ++i) text += "  UPDATE t SET v=v WHERE 0 ;\r\n";
    return text;
}

#ifndef QUILLON_BENCH_STANDIN
// The cut exactly as the batch run walks it, without running anything.
void cutOnly(benchmark::State& state, const std::string& batch, std::size_t statements) {
    for (auto _ : state) {
        std::string_view rest = batch;
        std::size_t found = 0;
        for (;;) {
            const quillon::BatchPiece piece = quillon::firstPiece(rest);
            const std::string_view statement = quillon::trimBlanks(piece.text);
            if (!statement.empty()) found += quillon::isQueryStatement(statement) ? 2 : 1;
            if (piece.restLength <= 0) break;
            rest.remove_prefix(rest.size() - static_cast<std::size_t>(piece.restLength));
        }
        benchmark::DoNotOptimize(found);
        if (found != statements) state.SkipWithError("the cut found other statements");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * statements));
}
#endif

// Standard error for the time of a scope goes to /dev/null: the batch run
// writes every statement on the detail channel, which is part of its cost but
// not of the report. The channel gathers its lines, so what was gathered
// before the scope goes out before it, and what the scope gathered goes to
// /dev/null at its end.
class QuietErrors {
public:
    QuietErrors() {
        platform::flushGathered();
        saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietErrors() {
        platform::flushGathered();
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    int saved_ = -1;
};

void runBatch(benchmark::State& state, const std::string& batch, std::size_t statements,
              quillon::DatabaseSession& session, const std::string& connect) {
    // No statement of the batch is a query: no row reaches the TM link.
    const quillon::BatchTarget target{session, connect, false, 0};
    QuietErrors quiet;
    for (auto _ : state) quillon::runStatementBatch(batch, target);
    if (!session.isOpen()) state.SkipWithError("the database session was lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * statements));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string small = batchOf(100);
    const std::string large = batchOf(100000);

#ifdef QUILLON_BENCH_STANDIN
    const std::string connect = "DSN=none";
#else
    const char* configured = std::getenv("QUILLON_BENCH_CONNECT");
    const std::string connect = configured ? configured : "";
#endif
    quillon::DatabaseSession session;
    bool haveDatabase = false;
    if (!connect.empty()) {
        try {
            session.open(connect, false);
            haveDatabase = true;
        } catch (const quillon::DatabaseError& error) {
            std::printf("No database (%s): the batch run is left out\n", error.messageText().c_str());
        }
    } else {
        std::printf("QUILLON_BENCH_CONNECT not set: the batch run is left out\n");
    }

#ifndef QUILLON_BENCH_STANDIN
    // The cut alone is the same in both builds: timed once.
    benchmark::RegisterBenchmark("cut/100", cutOnly, small, 100)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cut/100000", cutOnly, large, 100000)->Unit(benchmark::kMillisecond);
#endif
    if (haveDatabase) {
        benchmark::RegisterBenchmark("batch/100", runBatch, small, 100, std::ref(session), connect)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("batch/100000", runBatch, large, 100000, std::ref(session), connect)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2);
    }

    const auto times = bench::runAll(argc, argv);
    auto perStatement = [&](const std::string& name, double statements) {
        return times.count(name) ? times.at(name) / statements : -1.0;
    };
    for (const char* kind : {"cut", "batch"}) {
        const double perSmall = perStatement(std::string(kind) + "/100", 100);
        const double perLarge = perStatement(std::string(kind) + "/100000", 100000);
        if (perSmall < 0 || perLarge < 0) continue;
        const std::string what =
            std::string(kind) == "cut" ? std::string("statement cut") : std::string("batch run, ") + kRunName;
        bench::summary(what + ": ns per statement, 100", bench::fixed(perSmall, 1));
        bench::summary(what + ": ns per statement, 100000", bench::fixed(perLarge, 1));
        const double ratio = perLarge / perSmall;
        bench::summary(what + ": 100000 / 100", bench::fixed(ratio, 2), "<= 1.5",
                       bench::verdict(ratio <= 1.5));
    }
    return 0;
}
