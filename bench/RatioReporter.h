// RatioReporter: prints a benchmark program's runs as usual and keeps each benchmark's
// real time per iteration by function name, and each run of a benchmark with arguments
// also by those arguments ("4000"), so that the program's main can print the ratios its
// goals are stated in.
#pragma once

#include <cstdio>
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

  // Prints "<what>: <measured / reference>" with its goal and "OVER" past it; nothing when
  // either benchmark was filtered out. A goal of 0 prints the ratio for information only.
  void printRatio(const char* what, const std::string& reference, const std::string& measured, double goal = 0,
                  int digits = 2) {
    const double base = times[reference];
    const double time = times[measured];
    if (base <= 0 || time <= 0) return;
    const double ratio = time / base;
    std::printf("%s: %.*f", what, digits, ratio);
    if (goal > 0) std::printf(" (goal at most %g)%s", goal, ratio <= goal ? "" : "  OVER");
    std::printf("\n");
  }
};

}  // namespace kavrell::bench
