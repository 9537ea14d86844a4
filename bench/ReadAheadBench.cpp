// Read-ahead ring scan against a plain sequential read of the same file, with and without
// consumer work (an Adler-32 of every byte, as a verify scan does). The file is
// KAVRELL_BENCH_BYTES long (default 64 MiB), written once in a private temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/WBFileContent.h"
#include "repository/io/CircularBufferBlaster.h"
#include "bench/BenchSupport.h"

namespace {

using namespace kavrell;

constexpr size_t kChunk = 0x80000;  // the data scan's segment size

uint64_t benchBytes() {
  uint64_t bytes = bench::benchBytes(64ull << 20);
  return bytes ? bytes : 64ull << 20;
}

bench::BenchFolder& benchFolder() {
  static bench::BenchFolder folder("readahead-bench");
  return folder;
}

const std::string& benchFile() {
  static const std::string path = [] {
    std::string name = benchFolder().at("sample");
    std::ofstream out(name, std::ios::binary);
    std::mt19937_64 random(5);
    std::vector<uint64_t> block(kChunk / 8);
    for (uint64_t done = 0; done < benchBytes(); done += kChunk) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(std::min<uint64_t>(kChunk, benchBytes() - done)));
    }
    return name;
  }();
  return path;
}

// Drops the file from the page cache, so the next pass reads the device (arg "cold").
void dropCache(const WBFileContent& file, bool cold) {
  if (cold) ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED);
}

uint32_t consume(const uint8_t* bytes, size_t length, bool work) {
  if (!work) return bytes[0];
  return uint32_t(adler32(1, bytes, uInt(length)));
}

void BM_PlainSequentialRead(benchmark::State& state) {
  bool work = state.range(0) != 0;
  auto file = WBFileContent::contentOfPath(benchFile());
  file->openForReading();
  uint64_t size = file->eof();
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    state.PauseTiming();
    dropCache(*file, state.range(1) != 0);
    state.ResumeTiming();
    uint32_t sum = 0;
    for (uint64_t at = 0; at < size;) {
      size_t got = file->readAtPosition(at, buffer.data(), size_t(std::min<uint64_t>(kChunk, size - at)));
      sum += consume(buffer.data(), got, work);
      at += got;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_ReadAheadRingScan(benchmark::State& state) {
  bool work = state.range(0) != 0;
  auto file = WBFileContent::contentOfPath(benchFile());
  file->openForReading();
  uint64_t size = file->eof();
  CircularBufferBlaster ring(6, kChunk, 0x18000);
  for (auto _ : state) {
    state.PauseTiming();
    dropCache(*file, state.range(1) != 0);
    state.ResumeTiming();
    uint32_t sum = 0;
    ring.readFile(file, size);
    CircularBufferSegmentRef segment = ring.firstSegment();
    for (;;) {
      segment->readAndRetain();
      if (segment->exception()) state.SkipWithError(segment->exception()->what());
      sum += consume(segment->segment(), segment->length(), work);
      bool last = segment->remainingInFile() == 0;
      segment->releaseDataResource();
      if (last) break;
      segment = segment->next();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Arguments: adler (consumer work), cold (page cache dropped before each pass).
BENCHMARK(BM_PlainSequentialRead)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"adler", "cold"})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAheadRingScan)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"adler", "cold"})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
