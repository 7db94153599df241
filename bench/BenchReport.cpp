#include "bench/BenchReport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

namespace bench {
namespace {

class Collector : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: the output is also kept in files.
    explicit Collector(std::map<std::string, double>& times)
        : ConsoleReporter(::isatty(1) == 1 ? OO_Defaults : OO_Tabular), times_(times) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A benchmark with repetitions counts with its median, else with its one run.
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            const std::string& name = run.run_name.function_name;
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            // The time in the run's own unit, turned back into nanoseconds.
            const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
            times_[name] = run.GetAdjustedRealTime() / perSecond * 1e9;
        }
    }

private:
    std::map<std::string, double>& times_;
    std::set<std::string> medians_;
};

}  // namespace

std::map<std::string, double> runAll(int argc, char** argv) {
    std::map<std::string, double> times;
    benchmark::Initialize(&argc, argv);
    Collector collector(times);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    std::fflush(stdout);
    return times;
}

void summary(const std::string& figure, const std::string& value, const std::string& limit,
             const std::string& verdict) {
    std::printf("SUMMARY\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(),
                limit.empty() ? "-" : limit.c_str(), verdict.empty() ? "-" : verdict.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace bench
