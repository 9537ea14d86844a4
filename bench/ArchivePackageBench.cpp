// Speed and memory of the archive package.
//
// - Storing data blocks: unique 32 KiB blocks (each one a new data record, no
//   compression, no error-correction files) against writing the same bytes sequentially
//   to a plain file; the same blocks again (every one found in the data hash, read back
//   and compared) against reading those bytes sequentially from a plain file. The sample
//   size is KAVRELL_BENCH_BYTES (default 64 MiB; run by hand with 2G). The archive is
//   opened, written, finished and closed inside each timed pass, so those costs count.
// - Memory of the data hash per million entries, measured as the growth of the
//   process's resident anonymous and file-backed memory while a data hash takes
//   KAVRELL_BENCH_HASH_ENTRIES entries (default 1M), first in its memory cache and then
//   written into its table.
// - The time to open an archive of KAVRELL_BENCH_RECORDS data records (default 20000;
//   run by hand with 10M), built once with small blocks (the record count is what the
//   indexes grow with), for a capture with the data hash and for a plain read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/WBPath.h"
#include "repository/package/DataHash.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace {

using kavrell::RepositoryPackage;
using kavrell::bench::BenchFolder;
namespace PreparationMode = kavrell::PreparationMode;

constexpr size_t kBlock = 32768;

size_t sampleBytes() { return size_t(kavrell::bench::benchBytes(size_t(64) << 20, kBlock)); }

void fillRandom(uint8_t* bytes, size_t length, uint64_t seed) {
  std::mt19937_64 generator(seed);
  for (size_t i = 0; i + 8 <= length; i += 8) {
    uint64_t word = generator();
    std::memcpy(bytes + i, &word, 8);
  }
}

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> data(sampleBytes());
    fillRandom(data.data(), data.size(), 7);
    return data;
  }();
  return bytes;
}

RepositoryPackage::Ref newArchive(const std::string& folder) {
  std::filesystem::remove_all(folder + "/archive");
  auto package = RepositoryPackage::makeCreatingRepository("archive", folder);
  package->prepareWithMode(PreparationMode::kCreateArchive);
  package->finish();
  package->close();
  return RepositoryPackage::makeWithRepositoryPath(folder + "/archive");
}

void storeAll(RepositoryPackage& package, const std::vector<uint8_t>& data) {
  for (size_t at = 0; at < data.size(); at += kBlock) benchmark::DoNotOptimize(package.writeData(data.data() + at, kBlock));
}

void storeOnce(RepositoryPackage& package, const std::vector<uint8_t>& data) {
  package.prepareWithMode(PreparationMode::captureWithDataHash());
  storeAll(package, data);
  package.finish();
  package.close();
}

// ---- Storing blocks ----

void BM_StoreUniqueBlocks(benchmark::State& state) {
  const auto& data = sample();
  BenchFolder folder("store-unique");
  for (auto _ : state) {
    state.PauseTiming();
    auto package = newArchive(folder.path());
    state.ResumeTiming();
    storeOnce(*package, data);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_StoreUniqueBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFileSequentialWrite(benchmark::State& state) {
  const auto& data = sample();
  BenchFolder folder("plain-write");
  auto path = folder.at("plain");
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t at = 0; at < data.size(); at += kBlock)
      if (::write(fd, data.data() + at, kBlock) != ssize_t(kBlock)) state.SkipWithError("write failed");
    ::fdatasync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_PlainFileSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every block is already stored: each write is a hash lookup, a read of the candidate
// record and a byte comparison. The archive's data file was just written, so its pages
// are as warm as those of the plain file read below.
void BM_StoreDuplicateBlocks(benchmark::State& state) {
  const auto& data = sample();
  BenchFolder folder("store-duplicate");
  auto package = newArchive(folder.path());
  storeOnce(*package, data);
  for (auto _ : state) storeOnce(*package, data);
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
  state.counters["lookups/s"] =
      benchmark::Counter(double(state.iterations() * (data.size() / kBlock)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreDuplicateBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFileSequentialRead(benchmark::State& state) {
  const auto& data = sample();
  BenchFolder folder("plain-read");
  auto path = folder.at("plain");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    for (size_t at = 0; at < data.size(); at += kBlock) {
      if (::read(fd, block.data(), kBlock) != ssize_t(kBlock)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(block.data());
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_PlainFileSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Memory of the data hash ----

// Resident anonymous and file-backed bytes of this process (/proc/self/status).
struct Resident {
  double anonymous = 0;
  double file = 0;
};

Resident resident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  std::string key;
  double kib = 0;
  std::string unit;
  while (status >> key) {
    if (key == "RssAnon:" && status >> kib >> unit) r.anonymous = kib * 1024;
    else if (key == "RssFile:" && status >> kib >> unit) r.file = kib * 1024;
    else status.ignore(4096, '\n');
  }
  return r;
}

void BM_DataHashMemoryPerMillionEntries(benchmark::State& state) {
  const uint64_t entries = kavrell::bench::environmentSize("KAVRELL_BENCH_HASH_ENTRIES", 1u << 20);
  constexpr uint64_t kMode = 1 | kavrell::DataHash::kModeKeepCache | kavrell::DataHash::kModeLoadNegativeMap |
                             kavrell::DataHash::kModeMayGrow;
  double cached = 0, cachedFile = 0, tabled = 0, tabledFile = 0;
  for (auto _ : state) {
    BenchFolder folder("hash-memory");
    Resident before = resident();
    auto hash = kavrell::DataHash::make("hash.index", kavrell::WBPath::pathWithPath(folder.path()));
    hash->prepareWithMode(kMode);
    std::mt19937_64 generator(11);
    for (uint64_t n = 1; n <= entries; ++n) {
      uint64_t checksum = generator();
      hash->startTransaction(checksum)->addEntry(checksum, uint32_t(n));
    }
    Resident inCache = resident();
    hash->startCacheWrite();
    hash->sleepUntilCacheWriteFinished();
    Resident inTable = resident();
    cached = inCache.anonymous - before.anonymous;
    cachedFile = inCache.file - before.file;
    tabled = inTable.anonymous - before.anonymous;
    tabledFile = inTable.file - before.file;
    hash->close();
  }
  const double perMillion = 1e6 / double(entries) / double(1 << 20);
  state.counters["cachedAnonMiB/M"] = cached * perMillion;
  state.counters["cachedFileMiB/M"] = cachedFile * perMillion;
  state.counters["tableAnonMiB/M"] = tabled * perMillion;
  state.counters["tableFileMiB/M"] = tabledFile * perMillion;
}
BENCHMARK(BM_DataHashMemoryPerMillionEntries)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Opening a large archive ----

uint64_t recordCount() { return kavrell::bench::environmentSize("KAVRELL_BENCH_RECORDS", 20000); }

// An archive of recordCount() data records of 16 distinct bytes each, built once.
const std::string& largeArchive() {
  static BenchFolder folder("open");
  static const std::string path = [] {
    auto package = newArchive(folder.path());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    uint8_t block[16];
    std::mt19937_64 generator(3);
    for (uint64_t n = 0; n < recordCount(); ++n) {
      uint64_t a = generator(), b = n + 1;
      std::memcpy(block, &a, 8);
      std::memcpy(block + 8, &b, 8);
      package->writeData(block, sizeof block);
    }
    package->finish();
    package->close();
    return folder.path() + "/archive";
  }();
  return path;
}

void openArchive(benchmark::State& state, uint64_t mode) {
  const std::string& path = largeArchive();
  for (auto _ : state) {
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(mode);
    state.PauseTiming();
    package->finish();
    package->close();
    state.ResumeTiming();
  }
  state.counters["records"] = double(recordCount());
}

void BM_OpenArchiveForCapture(benchmark::State& state) { openArchive(state, PreparationMode::captureWithDataHash()); }
BENCHMARK(BM_OpenArchiveForCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenArchiveForReading(benchmark::State& state) { openArchive(state, PreparationMode::kRestore); }
BENCHMARK(BM_OpenArchiveForReading)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
