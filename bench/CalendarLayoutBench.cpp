// The calendar sidebar's layout as the archive's history grows: laying out the week rows
// (and placing a layer's mark a day) from the newest layer back to an oldest one ten
// years earlier, against one a year earlier. The rows are built as far back as the
// oldest layer, so the work grows with the span; the goal is that ten times the span
// takes at most 12 times as long. The program prints that ratio after the benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/RatioReporter.h"
#include "desktop/layers/model/CalendarTimeLayout.h"
#include "desktop/layers/model/LayerMarkLayout.h"

namespace kavrell {
namespace {

constexpr int64_t kOneYear = 1;
constexpr int64_t kTenYears = 10;
constexpr double kSecondsPerDay = 86400;

void layOut(benchmark::State& state, int64_t years) {
  const double now = 1797562800;  // December 2026
  auto environment = std::make_shared<CalendarEnvironment>("Europe/Berlin", "de_DE", [now] { return now; });
  const double epoch = now - double(years) * 365.25 * kSecondsPerDay;
  std::vector<double> dates;
  for (double date = epoch; date <= now; date += kSecondsPerDay) dates.push_back(date);
  CalendarTimeLayout layout(environment);
  layout.setAnchorDate(now);
  layout.setEpochDate(epoch);
  for (auto _ : state) {
    layout.needsCalendarLayout();
    layout.layoutCalendar(200, 600);
    benchmark::DoNotOptimize(LayerMarkLayout::make(layout, dates).markDiameter());
  }
  state.counters["rows"] = double(layout.rows().size());
}
void BM_CalendarLayoutOneYear(benchmark::State& state) { layOut(state, kOneYear); }
void BM_CalendarLayoutTenYears(benchmark::State& state) { layOut(state, kTenYears); }
BENCHMARK(BM_CalendarLayoutOneYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarLayoutTenYears)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("epoch ten years back / one year back", "BM_CalendarLayoutOneYear", "BM_CalendarLayoutTenYears", 12);
  benchmark::Shutdown();
  return 0;
}
