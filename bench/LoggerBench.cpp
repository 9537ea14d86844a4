// One million records from 8 threads into a log file in a temporary folder: how fast
// callers hand records over, the longest time one call kept its caller, and how long
// until the file has every line the rate limit lets through.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileLogr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;
// 1,000,000 / 8 is exactly 125,000; a thread count that does not divide the million would drop the
// remainder.
constexpr int kLinesPerThread = 1000000 / kThreads;

void BM_LoggerFlood(benchmark::State& state) {
  char pattern[] = "/tmp/kavrell-loggerbench-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and the folder's
  // name is known only after the call.
  if (!::mkdtemp(pattern)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string folder = pattern;
  double handOverSeconds = 0, totalSeconds = 0;
  int64_t longestBlockNs = 0;
  size_t linesInFile = 0;
  for (auto _ : state) {
    auto logger = std::make_shared<kavrell::FileLogr>(kavrell::FileLogr::Private{}, folder, false);
    logger->open();
    std::atomic<int64_t> longest{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int64_t worst = 0;
        std::string message = "worker " + std::to_string(t) + " record ";
        for (int i = 0; i < kLinesPerThread; ++i) {
          auto before = Clock::now();
          logger->log(kavrell::kLogPlain, nullptr, message + std::to_string(i), true);
          // The interval also covers building the message text, and it stays in clock ticks until
          // the conversion to nanoseconds after the run.
          worst = std::max<int64_t>(worst, (Clock::now() - before).count());
        }
        int64_t seen = longest.load();
        // A failed exchange reloads seen, so the larger value wins: with worst 900 and seen 500,
        // another thread storing 1200 makes seen 1200 and ends the loop.
        while (worst > seen && !longest.compare_exchange_weak(seen, worst)) {
        }
      });
    }
    for (auto& thread : threads) thread.join();
    auto handedOver = Clock::now();
    // The total counts from the same start, so it includes the hand-over; closing falls outside
    // both times.
    logger->flush();
    auto done = Clock::now();
    logger->close();
    handOverSeconds = std::chrono::duration<double>(handedOver - start).count();
    totalSeconds = std::chrono::duration<double>(done - start).count();
    longestBlockNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(longest.load())).count();
    std::ifstream in(folder + "/Kavrell.log");
    // Stream buffer iterators keep whitespace; istream_iterator would skip the newlines being
    // counted.
    linesInFile = size_t(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    std::filesystem::remove(folder + "/Kavrell.log");
  }
  std::filesystem::remove_all(folder);
  state.counters["caller_lines_per_s"] = double(kThreads) * kLinesPerThread / handOverSeconds;
  state.counters["longest_block_us"] = double(longestBlockNs) / 1000.0;
  state.counters["written_lines_per_s"] = double(linesInFile) / totalSeconds;
  state.counters["lines_in_file"] = double(linesInFile);
}
// The counters keep only the last iteration's figures, hence a single one. Real time matters
// because the main thread mostly waits in join.
BENCHMARK(BM_LoggerFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
