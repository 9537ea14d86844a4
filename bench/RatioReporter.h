// RatioReporter: prints a benchmark program's runs as usual and keeps each benchmark's
// real time per iteration by function name, and each run of a benchmark with arguments
// also by those arguments ("4000"), so that the program's main can print the ratios its
// goals are stated in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kavrell::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (!run.run_name.args.empty()) timesByArguments[run.run_name.args] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
  std::map<std::string, double> timesByArguments;
};

}  // namespace kavrell::bench
