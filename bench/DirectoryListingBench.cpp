// Recursive listing of /usr/share with every entry's attributes, in entries per
// second, beside GNU find printing size, modification date and mode of each entry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/WBDirectory.h"

namespace kavrell {
namespace {

const char* kRoot = "/usr/share";

// Walks a folder tree through the listings; answers the number of entries seen.
uint64_t walk(WBDirectory& directory, uint64_t& checksum) {
  uint64_t entries = 0;
  for (auto entry = directory.firstObject(); entry; entry = entry->nextObj()) {
    ++entries;
    WBFileAttributes* record = entry->attrs();
    checksum += record->logicalSize + record->access + uint64_t(record->modified.tv_sec);
    if (auto sub = entry->asDirectory()) entries += walk(*sub, checksum);
  }
  directory.flushDirectoryContents();
  return entries;
}

void BM_WBDirectoryRecursiveListing(benchmark::State& state) {
  uint64_t entries = 0;
  for (auto _ : state) {
    auto root = WBDirectory::directoryWithPath(kRoot);
    if (!root) {
      state.SkipWithError("no /usr/share");
      return;
    }
    uint64_t checksum = 0;
    entries += walk(*root, checksum);
    benchmark::DoNotOptimize(checksum);
  }
  state.counters["entries/s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
  state.counters["entries"] = double(entries / state.iterations());
}
BENCHMARK(BM_WBDirectoryRecursiveListing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_GnuFindRecursiveListing(benchmark::State& state) {
  uint64_t entries = 0;
  {
    auto root = WBDirectory::directoryWithPath(kRoot);
    uint64_t checksum = 0;
    entries = root ? walk(*root, checksum) : 0;
  }
  const std::string command = std::string("find ") + kRoot + " -printf '%s %T@ %m\\n' > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) == -1) {
      state.SkipWithError("cannot run find");
      return;
    }
  }
  state.counters["entries/s"] =
      benchmark::Counter(double(entries) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GnuFindRecursiveListing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();
