// Free-space map: one best-fit allocation and one freeing (released at once, as at a
// consistent point) per iteration, in a map holding the given number of holes of mixed
// sizes. Both should stay logarithmic in the number of holes.
#include <benchmark/benchmark.h>

#include <random>

#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/FillMap.h"

namespace {

using kavrell::FillMap;

void BM_FillMapAllocateAndFree(benchmark::State& state) {
  kavrell::testing::TemporaryFolder folder("fillmap-bench");
  auto map = std::make_shared<FillMap>(FillMap::kFileName, kavrell::WBPath::pathWithPath(folder.path()));
  map->prepareWithMode(1 | FillMap::kBuildRangeTree | FillMap::kBuildSizeTree);
  const int64_t holes = state.range(0);
  std::mt19937_64 random(7);
  for (int64_t i = 0; i < holes; ++i) map->makeHoleAt(i * 65536, 8 * int64_t(10 + random() % 4000), 3);
  map->releaseQuarantine();
  map->setEndOfKnownSpace(holes * 65536);
  for (auto _ : state) {
    int64_t length = 8 * int64_t(10 + random() % 4000);
    int64_t position = map->allocateBestFit(length);
    map->makeHoleAt(position, length, 3);
    map->releaseQuarantine();
    benchmark::DoNotOptimize(position);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FillMapAllocateAndFree)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
