// Sequential read of one file (on the page cache) through the checksummed paged content,
// every page checked against its Adler-32, against a plain read of the same file. Goal:
// the checked read runs at 0.7x the plain one or better.
//
// The file is 64 MiB by default; KAVRELL_BENCH_BYTES sets another size (1073741824 for
// 1 GiB). It lives in a temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "repository/io/ChecksumedFileContent.h"
#include "bench/BenchSupport.h"

namespace {

using namespace kavrell;

constexpr size_t kChunk = 1 << 20;

struct BenchFile {
  bench::BenchFolder folder{"pagedbench"};
  std::string path;
  uint64_t bytes = 64ull << 20;

  BenchFile() {
    bytes = bench::benchBytes(bytes, kChunk);
    path = folder.at("repository.data");
    auto content = ChecksumedFileContent::make(WBPath::pathWithPath(path), 4096, 32);
    content->openForUpdating();
    std::vector<uint8_t> chunk(kChunk);
    std::mt19937_64 random(1);
    for (uint64_t at = 0; at < bytes; at += kChunk) {
      for (size_t i = 0; i < kChunk; i += 8) {
        uint64_t word = random();
        std::memcpy(&chunk[i], &word, sizeof word);
      }
      content->writeAtPosition(at, chunk.data(), kChunk);
    }
    content->close();
  }
};

BenchFile& benchFile() {
  static BenchFile file;
  return file;
}

void readAll(WBFileContent& content, uint64_t bytes, std::vector<uint8_t>& buffer) {
  for (uint64_t at = 0; at < bytes; at += kChunk) {
    size_t n = content.readAtPosition(at, buffer.data(), kChunk);
    if (n != kChunk) std::abort();
  }
  benchmark::DoNotOptimize(buffer.data());
}

void BM_PlainRead(benchmark::State& state) {
  BenchFile& file = benchFile();
  auto content = WBFileContent::contentOfPath(file.path);
  content->openForReading();
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) readAll(*content, file.bytes, buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}

// Page count 1 (4 KiB buffer) or 32 (one 128 KiB stripe, as the error-correcting content
// uses); 1 MiB reads go straight to the checked read operation either way.
void BM_ChecksumedRead(benchmark::State& state) {
  BenchFile& file = benchFile();
  auto content = ChecksumedFileContent::make(WBPath::pathWithPath(file.path), 4096, static_cast<uint64_t>(state.range(0)));
  content->openForReading();
  content->setValidateChecksums(true);
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) readAll(*content, file.bytes, buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}

// Unaligned 100 000-byte reads: every read passes through the page buffer.
void BM_ChecksumedBufferedRead(benchmark::State& state) {
  BenchFile& file = benchFile();
  auto content = ChecksumedFileContent::make(WBPath::pathWithPath(file.path), 4096, 32);
  content->openForReading();
  std::vector<uint8_t> buffer(100000);
  for (auto _ : state) {
    for (uint64_t at = 0; at + buffer.size() <= file.bytes; at += buffer.size())
      content->readAtPosition(at, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (file.bytes - file.bytes % buffer.size())));
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecksumedRead)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecksumedBufferedRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
