// Throughput of the dispatch layer: blocks through a serial queue, blocks through an
// elastic dispatcher, objects handed between two threads, and an ordered batch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/BlockingFIFO.h"
#include "foundation/DispatchElastic.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

void BM_SerialQueueAsync(benchmark::State& state) {
  DispatchQueue queue = DispatchQueue::serial("bench.serial");
  const int64_t blocks = state.range(0);
  for (auto _ : state) {
    std::atomic<int64_t> ran{0};
    for (int64_t i = 0; i < blocks; ++i) queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    // On a serial queue this empty block runs after all those queued before it, so the count is
    // complete here and `ran`, which the blocks hold by reference, is not destroyed under them.
    queue.sync([] {});
    benchmark::DoNotOptimize(ran.load());
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_SerialQueueAsync)->Arg(10000);

void BM_ElasticDispatch(benchmark::State& state) {
  DispatchElastic elastic(DispatchQueue::concurrent("bench.elastic", 16));
  // The second argument is the limit, so the same 10000 blocks are timed once with a limit of 1
  // and once with 4.
  elastic.setLimit(uint64_t(state.range(1)));
  elastic.setOrdered(true);
  const int64_t blocks = state.range(0);
  for (auto _ : state) {
    std::atomic<int64_t> ran{0};
    for (int64_t i = 0; i < blocks; ++i) elastic.dispatch([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    // Has to come before the iteration ends, because the blocks write to this iteration's `ran`.
    elastic.join();
    benchmark::DoNotOptimize(ran.load());
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_ElasticDispatch)->Args({10000, 1})->Args({10000, 4});

void BM_BlockingFIFOHandOver(benchmark::State& state) {
  const int64_t objects = state.range(0);
  for (auto _ : state) {
    // Made anew for each iteration, since the producer ends by killing it; starting and joining
    // the thread is timed too.
    BlockingFIFO<std::shared_ptr<int64_t>> fifo(uint64_t(state.range(1)));
    std::thread producer([&] {
      for (int64_t i = 0; i < objects; ++i) fifo.push(std::make_shared<int64_t>(i));
      // Drains the queue first, so that no object is still waiting in it at the kill.
      fifo.waitUntilEmpty();
      fifo.kill();
    });
    // The loop tests the pointer, not the number, so the first object, which holds 0, does not end
    // it.
    int64_t sum = 0;
    while (auto object = fifo.pop()) sum += *object;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * objects);
}
BENCHMARK(BM_BlockingFIFOHandOver)->Args({100000, 64})->Args({100000, 4});

void BM_OrderedBatch(benchmark::State& state) {
  std::vector<int> items(size_t(state.range(0)));
  for (size_t i = 0; i < items.size(); ++i) items[i] = int(i);
  for (auto _ : state) {
    int64_t sum = 0;
    // The second block adds to a plain `sum` without a lock, so it relies on its calls not
    // overlapping. For 10000 items the sum is 333283335000, too large for 32 bits.
    DispatchOrderedBatch(
        items, [](int item, size_t) { return std::make_shared<int64_t>(int64_t(item) * item); },
        [&sum](int, const std::shared_ptr<int64_t>& square, size_t) { sum += *square; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderedBatch)->Arg(10000);

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();
