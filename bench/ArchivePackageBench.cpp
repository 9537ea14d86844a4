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
// - Ratios against a reference timed in the same pass (BM_Ratio*): each pass runs the
//   archive's work and its reference one after the other, so both see the same load on
//   the machine; the counter "ratio" is the reference's time over the archive's time
//   (1 = as fast as the reference). Unique blocks against a plain write with one
//   fdatasync; all-duplicate blocks against a read from the page cache; unique
//   compressible blocks at compression level 1 against one thread of compress2 level 1
//   over the same blocks. Run with --benchmark_repetitions and read the medians.
// - Peak resident memory of opening an archive of KAVRELL_BENCH_OPEN_RECORDS data
//   records (default 16384) for a capture: measured in a forked child, which resets its
//   peak (/proc/self/clear_refs, 5), notes VmRSS, opens, finishes and closes the
//   archive, and reports VmHWM minus that VmRSS (counter "peak_MiB").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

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

// ---- Ratios against references run in the same pass ----

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Work>
double timed(Work&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return secondsSince(start);
}

void plainWrite(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t at = 0; at < data.size(); at += kBlock)
    if (::write(fd, data.data() + at, kBlock) != ssize_t(kBlock)) std::abort();
  ::fdatasync(fd);
  ::close(fd);
}

void plainRead(const std::string& path, size_t length) {
  std::vector<uint8_t> block(kBlock);
  int fd = ::open(path.c_str(), O_RDONLY);
  for (size_t at = 0; at < length; at += kBlock) {
    if (::read(fd, block.data(), kBlock) != ssize_t(kBlock)) std::abort();
    benchmark::DoNotOptimize(block.data());
  }
  ::close(fd);
}

// Runs pass(reference seconds, archive seconds) per iteration and reports the ratio of
// the sums.
template <typename Pass>
void ratioBenchmark(benchmark::State& state, size_t bytes, Pass&& pass) {
  double reference = 0, archive = 0;
  for (auto _ : state) pass(reference, archive);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["ratio"] = archive > 0 ? reference / archive : 0;
  state.counters["archive_MBps"] = archive > 0 ? double(state.iterations() * bytes) / archive / 1e6 : 0;
  state.counters["reference_MBps"] = reference > 0 ? double(state.iterations() * bytes) / reference / 1e6 : 0;
}

void BM_RatioUniqueBlocksToPlainWrite(benchmark::State& state) {
  const auto& data = sample();
  BenchFolder folder("ratio-unique");
  const std::string plain = folder.at("plain");
  ratioBenchmark(state, data.size(), [&](double& reference, double& archive) {
    auto package = newArchive(folder.path());
    archive += timed([&] { storeOnce(*package, data); });
    reference += timed([&] { plainWrite(plain, data); });
  });
}
BENCHMARK(BM_RatioUniqueBlocksToPlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_RatioDuplicateBlocksToPageCacheRead(benchmark::State& state) {
  const auto& data = sample();
  BenchFolder folder("ratio-duplicate");
  const std::string plain = folder.at("plain");
  plainWrite(plain, data);
  auto package = newArchive(folder.path());
  storeOnce(*package, data);
  plainRead(plain, data.size());
  ratioBenchmark(state, data.size(), [&](double& reference, double& archive) {
    archive += timed([&] { storeOnce(*package, data); });
    reference += timed([&] { plainRead(plain, data.size()); });
  });
}
BENCHMARK(BM_RatioDuplicateBlocksToPageCacheRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Compressible blocks: runs of text-like repeats, small-alphabet noise, random stretches.
const std::vector<uint8_t>& compressibleSample() {
  static const std::vector<uint8_t> bytes = kavrell::bench::mixedBytes(sampleBytes());
  return bytes;
}

void BM_RatioCompressedBlocksToOneCompressThread(benchmark::State& state) {
  const auto& data = compressibleSample();
  BenchFolder folder("ratio-compressed");
  std::vector<uint8_t> out(compressBound(kBlock));
  ratioBenchmark(state, data.size(), [&](double& reference, double& archive) {
    auto package = newArchive(folder.path());
    package->setByteStreamCompressionLevel(1);
    archive += timed([&] { storeOnce(*package, data); });
    reference += timed([&] {
      for (size_t at = 0; at < data.size(); at += kBlock) {
        uLongf length = uLongf(out.size());
        if (compress2(out.data(), &length, data.data() + at, kBlock, 1) != Z_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
      }
    });
  });
}
BENCHMARK(BM_RatioCompressedBlocksToOneCompressThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// ---- Peak memory of an open for capture ----

void BM_PeakMemoryOfOpenForCapture(benchmark::State& state) {
  static BenchFolder folder("open-peak");
  static const uint64_t records = kavrell::bench::environmentSize("KAVRELL_BENCH_OPEN_RECORDS", 16384);
  static const std::string path = [] {
    auto package = newArchive(folder.path());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    std::vector<uint8_t> block(64);  // small records: the record count is what matters
    for (uint64_t n = 0; n < records; ++n) {
      fillRandom(block.data(), block.size(), n + 1);
      package->writeData(block.data(), block.size());
    }
    package->finish();
    package->close();
    return folder.path() + "/archive";
  }();
  double peak = 0;
  for (auto _ : state) {
    auto grown = kavrell::bench::peakGrowthInChild([&] {
      auto package = RepositoryPackage::makeWithRepositoryPath(path);
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      package->finish();
      package->close();
      return true;
    });
    if (!grown) state.SkipWithError("child failed");
    peak = std::max(peak, double(grown.value_or(0)) / 1024.0);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["records"] = double(records);
}
BENCHMARK(BM_PeakMemoryOfOpenForCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
