// SpiralChoiceBench: choosing the rewind spiral (every ring count on every time scale)
// for 2,000 layers should take at most 15 times as long as for 200. The program prints
// that ratio after the benchmarks.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/RatioReporter.h"
#include "desktop/layers/model/SpiralLayerDistribution.h"
#include "desktop/layers/model/SpiralLayout.h"

namespace kavrell {
namespace {

// A history as captures make it: mostly daily, some hourly bursts, a few long pauses.
std::shared_ptr<const std::vector<WayBackLayerInfo>> historyOf(size_t count) {
  std::mt19937 random(7);
  auto layers = std::make_shared<std::vector<WayBackLayerInfo>>();
  double date = 5e8;
  for (size_t k = 0; k < count; ++k) {
    const unsigned kind = random() % 10;
    date += kind < 6 ? 86400 : kind < 9 ? 3600 : 86400 * 20;
    layers->push_back({int64_t(k), date, {}});
  }
  return layers;
}

void chooseFor(benchmark::State& state, size_t count) {
  const auto layers = historyOf(count);
  SpiralLayout layout;
  layout.setBounds({0, 0, 1000, 1000});
  layout.setSizesForSide(1000);
  const std::vector<unsigned> maximums = layout.maximumLayersWithRings(kSpiralMaximumRings);
  for (auto _ : state) {
    auto choice = chooseSpiralDistribution(layers, maximums);
    benchmark::DoNotOptimize(choice);
  }
}

void BM_ChooseSpiral200(benchmark::State& state) { chooseFor(state, 200); }
void BM_ChooseSpiral2000(benchmark::State& state) { chooseFor(state, 2000); }
BENCHMARK(BM_ChooseSpiral200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChooseSpiral2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("2,000 layers / 200 layers", "BM_ChooseSpiral200", "BM_ChooseSpiral2000", 15);
  benchmark::Shutdown();
  return 0;
}
