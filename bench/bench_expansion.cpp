// Template expansion: a large template without fields against a plain copy of
// the same bytes, and the cost per field with a trivial evaluator against the
// real evaluation on the TM server.
//
// The real evaluation needs a running tmserver: QUILLON_BENCH_PIPE names its
// pipe (in RXL_PIPE_DIR) and QUILLON_BENCH_EXPRESSION a point of its table.
// Without them those benchmarks are left out and said so.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/BenchReport.h"
#include "host/rexlink.h"
#include "template/TemplateExpansion.h"

namespace {

// Also the divisor that turns the time of one iteration into nanoseconds per byte in main, so both
// 10 MB benchmarks must work on a text of exactly this size.
constexpr std::size_t kPlainSize = 10 * 1024 * 1024;
// Doubles as the text expected from the TM server when QUILLON_BENCH_VALUE is not set.
constexpr std::string_view kFakeValue = "42.5";

// Statement text without any field, repeated to `size` bytes.
std::string plainTemplate(std::size_t size) {
    // Must stay free of '%', which marks a field in fieldTemplate; otherwise the run would no
    // longer measure pure copying.
    static constexpr std::string_view kLine = "UPDATE plant SET reading = 1.25 WHERE point = 'T.P1';\r\n";
    std::string text;
    // The last line is cut to hit the size exactly: the line has 55 bytes, so 10485760 bytes take
    // 190650 whole lines and the first 10 bytes of another.
    text.reserve(size);
    while (text.size() < size) text.append(kLine.substr(0, std::min(kLine.size(), size - text.size())));
    return text;
}

// `fields` statements of one field each.
std::string fieldTemplate(std::size_t fields, const std::string& expression) {
    std::string text;
    for (std::size_t i = 0; i < fields; ++i)
        text += "UPDATE plant SET reading=%" + expression + "% WHERE id=1;\n";
    return text;
}

// The baseline for expandPlain. The target is allocated and filled before the timed loop, so
// neither the allocation nor the first touch of its pages counts.
void plainCopy(benchmark::State& state, const std::string& source) {
    std::string target(source.size(), '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // Exposes the pointer, and the clobber then counts as a read of all memory: without the
        // pair the compiler could drop a copy whose result nobody uses.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void expandPlain(benchmark::State& state, const std::string& source) {
    // Kept outside the loop so that its storage can be reused from one iteration to the next, as
    // the target of plainCopy is.
    std::string batch;
    const quillon::FieldEvaluator never = [](const std::string&) { return std::string_view(); };
    for (auto _ : state) {
        quillon::expandFields(source, batch, never);
        benchmark::DoNotOptimize(batch.data());
        benchmark::ClobberMemory();
    }
    // Compared after the timed loop, so the check costs no measured time. An error here keeps the
    // benchmark out of the times that runAll returns, and main then prints no ratio.
    if (batch != source) state.SkipWithError("the batch differs from the template");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// `fields` must be the number of fields in `source`; it only feeds the reported item rate.
void expandFake(benchmark::State& state, const std::string& source, std::size_t fields) {
    std::string batch;
    // The view refers to a string literal, so it stays valid after the evaluator returns.
    const quillon::FieldEvaluator fake = [](const std::string&) { return kFakeValue; };
    for (auto _ : state) {
        quillon::expandFields(source, batch, fake);
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields));
}

void expandReal(benchmark::State& state, const std::string& source, std::size_t fields, RxlHandle link,
                const std::string& expected) {
    std::string batch;
    // Declared outside the evaluator so that the buffer outlives each call; every field reuses it.
    char value[256];
    const quillon::FieldEvaluator real = [&](const std::string& expression) {
        return quillon::evaluateOnServer(link, expression, value);
    };
    for (auto _ : state) {
        quillon::expandFields(source, batch, real);
        benchmark::DoNotOptimize(batch.data());
    }
    // Every field must have been answered by the server, or the time says nothing.
    if (batch.find("ERR") != std::string::npos || batch.find(expected) == std::string::npos) {
        // Drops this benchmark from the collected times, so main leaves out the server figures and
        // the share for this field count.
        state.SkipWithError("the TM server did not evaluate every field");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fields));
}

// Gives a connected link that the caller must disconnect, or 0. The connection may come up after
// rxlConnect has returned, so it is polled up to 100 times at 50 ms, about five seconds.
RxlHandle connectToServer(const char* pipe) {
    RxlHandle link = rxlConnect(".", pipe, "bench_expansion", 0, 0);
    for (int i = 0; link != 0 && !rxlIsConnected(link) && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (link != 0 && rxlIsConnected(link)) return link;
    // A handle that never connected is still released before failure is reported.
    if (link != 0) rxlDisconnect(link);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string plain = plainTemplate(kPlainSize);
    const char* pipe = std::getenv("QUILLON_BENCH_PIPE");
    const char* expression = std::getenv("QUILLON_BENCH_EXPRESSION");
    const char* expectedValue = std::getenv("QUILLON_BENCH_VALUE");
    // Used in the templates of both evaluators, so the trivial and the real run expand identical
    // text and their times can be subtracted.
    const std::string fieldExpression = expression ? expression : "T.P1";
    const std::string expected = expectedValue ? expectedValue : std::string(kFakeValue);
    const std::string fields1k = fieldTemplate(1000, fieldExpression);
    const std::string fields100k = fieldTemplate(100000, fieldExpression);

    // Memory bandwidth varies from run to run on a shared machine: the medians of five runs are compared.
    benchmark::RegisterBenchmark("copy/memcpy_10MB", plainCopy, plain)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
    benchmark::RegisterBenchmark("expand/no_fields_10MB", expandPlain, plain)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5);
    benchmark::RegisterBenchmark("expand/fake_1000_fields", expandFake, fields1k, 1000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("expand/fake_100000_fields", expandFake, fields100k, 100000)
        ->Unit(benchmark::kMillisecond);

    RxlHandle link = pipe ? connectToServer(pipe) : 0;
    if (link != 0) {
        benchmark::RegisterBenchmark("expand/server_1000_fields", expandReal, fields1k, 1000, link, expected)
            ->Unit(benchmark::kMillisecond);
        // Three iterations are already 300000 evaluations on the server; a fixed count keeps the
        // library from choosing its own.
        benchmark::RegisterBenchmark("expand/server_100000_fields", expandReal, fields100k, 100000, link,
                                     expected)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    } else {
        std::printf("No TM server (QUILLON_BENCH_PIPE %s): the real evaluation is left out\n",
                    pipe ? "names no server that answers" : "not set");
    }

    // The link must stay open until this returns, because the server benchmarks run in here. Names
    // can be missing afterwards, through a command-line filter or an error, hence the check before
    // each lookup.
    const auto times = bench::runAll(argc, argv);
    auto has = [&](const char* name) { return times.count(name) != 0; };

    if (has("copy/memcpy_10MB") && has("expand/no_fields_10MB")) {
        const double copy = times.at("copy/memcpy_10MB") / kPlainSize;
        const double expand = times.at("expand/no_fields_10MB") / kPlainSize;
        bench::summary("expansion, no fields: ns per byte", bench::fixed(expand, 4));
        bench::summary("plain copy (memcpy): ns per byte", bench::fixed(copy, 4));
        // At 0.6 ns per byte against 0.4 the ratio is 1.50 and passes.
        bench::summary("expansion / copy", bench::fixed(expand / copy, 2), "<= 2",
                       bench::verdict(expand / copy <= 2.0));
    }
    for (const auto& [count, label] :
         {std::pair<std::size_t, const char*>{1000, "1000"}, {100000, "100000"}}) {
        // These names must match the registered ones letter for letter, or the figures are
        // silently left out.
        const std::string fake = std::string("expand/fake_") + label + "_fields";
        const std::string real = std::string("expand/server_") + label + "_fields";
        if (!has(fake.c_str())) continue;
        const double fakePerField = times.at(fake) / static_cast<double>(count);
        bench::summary(std::string("field, trivial evaluator (") + label + " fields): ns per field",
                       bench::fixed(fakePerField, 1));
        if (!has(real.c_str())) continue;
        const double realPerField = times.at(real) / static_cast<double>(count);
        // The trivial run stands for the cost of expansion itself, so the difference is the
        // evaluation call: 5000 ns against 100 ns gives 0.98. Reaching 0.9 takes a real field at
        // least ten times as slow as a trivial one.
        const double share = (realPerField - fakePerField) / realPerField;
        bench::summary(std::string("field, TM server evaluation (") + label + " fields): ns per field",
                       bench::fixed(realPerField, 1));
        // The verdict uses the unrounded share: 0.8996 prints as 90.0 % and still fails.
        bench::summary(std::string("share of the evaluation call (") + label + " fields)",
                       bench::fixed(100.0 * share, 1) + " %", ">= 90 %", bench::verdict(share >= 0.9));
    }
    if (link != 0) rxlDisconnect(link);
    return 0;
}
