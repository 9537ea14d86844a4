// One step of a shade drag in the layer list, as the tracker takes it for each pointer
// move: the date under the pointer, the shade's new edge and the date where the other
// shade must stand, over 5,000 layers against 50. The dates are found by bisection, so
// the goal is that a hundred times the layers take at most twice as long. The program
// prints that ratio after the benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/RatioReporter.h"
#include "desktop/layers/model/LayerListShadeDelegate.h"

namespace kavrell {
namespace {

constexpr int kFewLayers = 50;
constexpr int kManyLayers = 5000;
constexpr double kRowHeight = 18;

void dragStep(benchmark::State& state, int layers) {
  LayerListShadeDelegate delegate;
  std::vector<ShadeDate> dates;
  for (int i = 0; i < layers; ++i) dates.push_back(PlistDate{} + std::chrono::hours(400000 + i * 3));
  delegate.setRowDates(dates);
  delegate.setGeometry(kRowHeight, 600, 200);
  // Pointer positions spread over the list, as a drag sweeps it.
  std::vector<PlanePoint> points;
  for (int i = 0; i < 64; ++i) points.push_back({300, kRowHeight * layers * (i + 0.5) / 64});
  size_t next = 0;
  for (auto _ : state) {
    const PlanePoint point = points[next++ % points.size()];
    const ShadeDate date = delegate.dateForPoint(point, true);
    benchmark::DoNotOptimize(delegate.edgeForDate(date, point, true, true));
    ShadeDate unshaded;
    benchmark::DoNotOptimize(delegate.oppositionDate(date, false, &unshaded));
  }
}

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("ShadeDragStep50", [](benchmark::State& s) { kavrell::dragStep(s, kavrell::kFewLayers); });
  benchmark::RegisterBenchmark("ShadeDragStep5000",
                               [](benchmark::State& s) { kavrell::dragStep(s, kavrell::kManyLayers); });
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("5,000 layers / 50 layers", "ShadeDragStep50", "ShadeDragStep5000", 2);
  benchmark::Shutdown();
  return 0;
}
