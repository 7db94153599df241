// What the benchmark programs share: running the registered benchmarks while
// keeping their times, and the summary lines that bench/run gathers.
#pragma once

#include <map>
#include <string>

namespace bench {

// Runs every registered benchmark with the usual console report and gives the
// real time per iteration of each, in nanoseconds, by the name it was
// registered under. A benchmark that failed or was skipped is missing.
std::map<std::string, double> runAll(int argc, char** argv);

// One line of the summary table: "SUMMARY<TAB>figure<TAB>value<TAB>limit<TAB>verdict".
// An empty limit prints "-" and no verdict is judged.
void summary(const std::string& figure, const std::string& value, const std::string& limit = "",
             const std::string& verdict = "");

// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);

// "ok" or "FAILED".
inline std::string verdict(bool ok) { return ok ? "ok" : "FAILED"; }

}  // namespace bench
