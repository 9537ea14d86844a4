// Package lists: appending and encoding, and decoding in place, for the data records of
// one large file (consecutive numbers) and for scattered numbers.
#include <benchmark/benchmark.h>

#include <random>

#include "repository/sets/NewPackageList.h"
#include "repository/sets/PackageList.h"

namespace kavrell {
namespace {

// The fixed seed gives the same numbers on every run. Consecutive numbers start at 1001 and step
// by 1; scattered ones step by 1 to 131,072, the added 1 keeping neighbours from being equal.
std::vector<uint32_t> makeNumbers(bool consecutive, size_t count) {
  std::vector<uint32_t> numbers(count);
  std::mt19937 random(7);
  uint32_t at = 1000;
  for (auto& n : numbers) {
    at += consecutive ? 1 : 1 + random() % 0x20000;
    n = at;
  }
  return numbers;
}

// A container whose spilled chunks are only counted.
class CountingContainer : public NewListContainer {
 public:
  uint32_t writeListRecord(const std::vector<uint8_t>& chunk, int, bool) override {
    bytes += chunk.size();
    // Counts before returning, so the first spilled chunk gets record 1, not 0.
    return ++records;
  }
  uint32_t records = 0;
  size_t bytes = 0;
};

void BM_AppendAndEncode(benchmark::State& state) {
  const auto numbers = makeNumbers(state.range(0) != 0, size_t(state.range(1)));
  for (auto _ : state) {
    // Container and list are new in each pass, so building them is timed too.
    CountingContainer container;
    NewPackageList list(&container);
    for (uint32_t n : numbers) list.append(n);
    benchmark::DoNotOptimize(list.assembledBytes());
    state.counters["chunks"] = double(list.compressedChunks().size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(numbers.size()));
}
BENCHMARK(BM_AppendAndEncode)->Args({1, 1 << 20})->Args({0, 1 << 20})->Unit(benchmark::kMillisecond);

void BM_DecodeChunk(benchmark::State& state) {
  const auto numbers = makeNumbers(state.range(0) != 0, 8000);
  NewPackageList list(nullptr);
  for (uint32_t n : numbers) list.append(n);
  const PackageListChunk chunk = list.compressedChunks().front();
  auto decoded = PackageList::makeWithCompressedData(chunk.bytes, chunk.compression);
  // Counts what the iterator really returns over all passes, so the item rate holds even if the
  // first chunk has fewer than the 8000 numbers.
  int64_t total = 0;
  for (auto _ : state) {
    auto iterator = decoded->packageListIterator();
    // A 0 ends the loop, so it must not be a member: 8000 steps from 1000 reach at most
    // 1,048,577,000 and cannot wrap round to it.
    for (uint32_t n = iterator->next(); n != 0; n = iterator->next()) ++total;
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(total);
  state.counters["bytes"] = double(chunk.bytes.size());
}
BENCHMARK(BM_DecodeChunk)->Arg(1)->Arg(0);

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();
