// The client's idle notification queue as it grows: enqueueing 40,000 distinct notices
// (distinct name and object, so none coalesces) against enqueueing 4,000, each followed
// by a duplicate of every notice (which must coalesce) and the idle point that posts them
// to a center without observers. Coalescing that looks each notice up among the pending
// ones grows with the square of the count; the goal is that ten times the notices take at
// most 15 times as long. The program prints that ratio after the benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "desktop/shell/model/IdleNotificationQueue.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

constexpr int64_t kFewNotices = 4000;
constexpr int64_t kManyNotices = 40000;

void BM_EnqueueDistinctNotices(benchmark::State& state) {
  const int64_t count = state.range(0);
  // The names a layer view would use: one per item, and a window object per ten.
  std::vector<std::string> names;
  std::vector<int> objects(size_t(count / 10 + 1));
  for (int64_t i = 0; i < count; ++i) names.push_back("ItemDidChange " + std::to_string(i));
  NotificationCenter center;
  IdleNotificationQueue queue(center);
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (int64_t i = 0; i < count; ++i) {
        const void* object = &objects[size_t(i / 10)];
        queue.enqueueIdleNotificationWithName(names[size_t(i)], object);
      }
    }
    benchmark::DoNotOptimize(queue.pendingCount());
    runMainIdleHandlers();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EnqueueDistinctNotices)->Arg(kFewNotices)->Arg(kManyNotices)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each run's real time per iteration by its argument.
}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double few = reporter.timesByArguments[std::to_string(kavrell::kFewNotices)];
  const double many = reporter.timesByArguments[std::to_string(kavrell::kManyNotices)];
  if (few > 0 && many > 0) {
    const double ratio = many / few;
    std::printf("40,000 notices / 4,000 notices: %.2f (goal at most 15)%s\n", ratio, ratio <= 15 ? "" : "  OVER");
  }
  benchmark::Shutdown();
  return 0;
}
