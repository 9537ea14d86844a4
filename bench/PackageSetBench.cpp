// Package-number sets: inserts and lookups per second, and the memory a set takes
// (bytes per member, from the allocator's own count of bytes in use).
// The number of members is 1 million unless KAVRELL_BENCH_COUNT says otherwise
// (10000000 for the full measure).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberSet.h"
#include "bench/BenchSupport.h"

namespace kavrell {
namespace {

// The figure covers the whole process, so only the difference between two readings tells what a
// set takes.
size_t bytesInUse() { return mallinfo2().uordblks; }

std::vector<uint32_t> sequentialNumbers(size_t count) {
  std::vector<uint32_t> numbers(count);
  std::iota(numbers.begin(), numbers.end(), 1u);
  return numbers;
}

std::vector<uint32_t> shuffledNumbers(size_t count) {
  auto numbers = sequentialNumbers(count);
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(42));
  return numbers;
}

// Members spread over 16 times as many numbers, in random order.
std::vector<uint32_t> sparseNumbers(size_t count) {
  std::mt19937 random(7);
  std::vector<uint32_t> numbers(count);
  // Draws can repeat, so a set built from these may hold fewer than count members. For 1,000,000
  // the numbers run from 1 to 16,000,000; the limit on count in main keeps 16 * count within 32
  // bits.
  for (auto& n : numbers) n = 1 + uint32_t(random() % (16 * count));
  return numbers;
}

template <class Set>
void insertBenchmark(benchmark::State& state, const std::vector<uint32_t>& numbers) {
  double bytesPerMember = 0;
  for (auto _ : state) {
    // Read before the set exists, so the difference below includes the set object itself as well
    // as its storage.
    const size_t before = bytesInUse();
    auto set = Set::make();
    for (uint32_t n : numbers) set->addPackage(n);
    benchmark::DoNotOptimize(set.get());
    state.PauseTiming();
    // The set's own count is the divisor, since repeated numbers in the input add no member.
    const uint64_t members = set->packageCount();
    bytesPerMember = double(bytesInUse() - before) / double(members);
    // Freed while the timer is paused, so the time covers inserts only, and the next pass starts
    // its reading without this set.
    set.reset();
    state.ResumeTiming();
  }
  // Counts every addPackage call, repeats included, unlike bytes_per_number, which is per distinct
  // member.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(numbers.size()));
  state.counters["bytes_per_number"] = bytesPerMember;
}

template <class Set>
void lookupBenchmark(benchmark::State& state, const std::vector<uint32_t>& members,
                     const std::vector<uint32_t>& probes) {
  auto set = Set::make();
  for (uint32_t n : members) set->addPackage(n);
  for (auto _ : state) {
    // Summing the hits and handing the sum to DoNotOptimize keeps the compiler from dropping the
    // lookups.
    size_t found = 0;
    for (uint32_t n : probes) found += set->containsPackage(n);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(probes.size()));
}

void registerAll(size_t count) {
  // The benchmarks run after this function has returned. Each lambda copies the shared pointers,
  // which keeps the vectors alive until then without copying the numbers.
  auto sequential = std::make_shared<std::vector<uint32_t>>(sequentialNumbers(count));
  auto shuffled = std::make_shared<std::vector<uint32_t>>(shuffledNumbers(count));
  auto sparse = std::make_shared<std::vector<uint32_t>>(sparseNumbers(count));
  auto reg = [](const char* name, auto function) {
    benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->MinTime(0.5);
  };
  reg("PackageNumberSet/InsertSequential", [=](benchmark::State& s) { insertBenchmark<PackageNumberSet>(s, *sequential); });
  reg("PackageNumberSet/InsertRandomOrder", [=](benchmark::State& s) { insertBenchmark<PackageNumberSet>(s, *shuffled); });
  reg("PackageNumberSet/InsertRandomSparse", [=](benchmark::State& s) { insertBenchmark<PackageNumberSet>(s, *sparse); });
  reg("BigPackageSet/InsertSequential", [=](benchmark::State& s) { insertBenchmark<BigPackageSet>(s, *sequential); });
  reg("BigPackageSet/InsertRandomOrder", [=](benchmark::State& s) { insertBenchmark<BigPackageSet>(s, *shuffled); });
  reg("PackageNumberSet/LookupSequential",
      [=](benchmark::State& s) { lookupBenchmark<PackageNumberSet>(s, *sequential, *sequential); });
  reg("PackageNumberSet/LookupRandom",
      [=](benchmark::State& s) { lookupBenchmark<PackageNumberSet>(s, *sequential, *shuffled); });
  // Mostly misses: the probes are 1 to count, while the members spread over 16 times that range,
  // so about 6 probes in 100 find a member. The other lookup benchmarks hit on every probe.
  reg("PackageNumberSet/LookupRandomSparse",
      [=](benchmark::State& s) { lookupBenchmark<PackageNumberSet>(s, *sparse, *shuffled); });
  reg("BigPackageSet/LookupRandom", [=](benchmark::State& s) { lookupBenchmark<BigPackageSet>(s, *sequential, *shuffled); });
}

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  size_t count = 1'000'000;
  const uint64_t value = kavrell::bench::environmentSize("KAVRELL_BENCH_COUNT", count);
  // Zero or a too large value leaves the default of 1 million. The largest count accepted,
  // 268,435,439, times 16 is 4,294,967,024, which still fits the 32-bit numbers of the sparse
  // input.
  if (value > 0 && value < 0xFFFFFF00ull / 16) count = size_t(value);
  // Must come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  kavrell::registerAll(count);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
