#include "bench/BenchReport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace bench {
namespace {

class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(std::map<std::string, double>& times) : times_(times) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // The time in the run's own unit, turned back into nanoseconds.
            const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
            times_[run.run_name.function_name] = run.GetAdjustedRealTime() / perSecond * 1e9;
        }
    }

private:
    std::map<std::string, double>& times_;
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
    std::printf("SUMMARY\t%s\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), limit.empty() ? "-" : limit.c_str(),
                verdict.empty() ? "-" : verdict.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace bench
