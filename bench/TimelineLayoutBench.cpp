// Laying out the item timelines of a window: the history rows in view and every visible
// item's history line and dot, for 1,000 items against 100 (items in a few columns, as
// the icon and column views show them). The goal is that ten times the items take at most
// 15 times as long. The program prints that ratio after the benchmarks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "desktop/layers/model/TimelineLayout.h"

namespace kavrell {
namespace {

constexpr int kFewItems = 100;
constexpr int kManyItems = 1000;

void layoutTimelines(benchmark::State& state, int count) {
  std::vector<TimelinePlacement> items;
  for (int i = 0; i < count; ++i) {
    const PlaneRect raw{double(i % 8) * 90, 200 + double(i / 8) * 24, 80, 20};
    items.push_back({std::to_string(i), TimelineLayout::insetItemRect(raw), {}, 0});
  }
  const PlaneRect history{100, 0, 900, 180};
  auto rectOfRow = [](int64_t row) { return PlaneRect{0, double(row) * 18, 1000, 18}; };
  auto layerOfRow = [](int64_t row) { return row; };
  auto same = [](PlaneRect r) { return r; };
  for (auto _ : state) {
    auto rows = TimelineHistoryRows::build({{0, 3600, 1000, 180}, 200, 10}, rectOfRow, layerOfRow, same);
    benchmark::DoNotOptimize(rows.data());
    auto placed = TimelineLayout::layout(items, history);
    benchmark::DoNotOptimize(placed.data());
  }
}

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("TimelineLayout100",
                               [](benchmark::State& s) { kavrell::layoutTimelines(s, kavrell::kFewItems); });
  benchmark::RegisterBenchmark("TimelineLayout1000",
                               [](benchmark::State& s) { kavrell::layoutTimelines(s, kavrell::kManyItems); });
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("1,000 items / 100 items", "TimelineLayout100", "TimelineLayout1000", 15);
  benchmark::Shutdown();
  return 0;
}
