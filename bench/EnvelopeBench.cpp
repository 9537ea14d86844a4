// Envelope throughput against plain positioned I/O: contents of 32 KiB written through
// a FileSink and read back through a FileSource, beside pwrite/pread of the same bytes,
// in a file that stays in the page cache.
//
// KAVRELL_BENCH_BYTES sets the bytes per pass (default 64 MiB; suffixes K, M, G).
// The file lives in a temporary folder under /tmp and is deleted at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/WBFileContent.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "bench/BenchSupport.h"

namespace kavrell {
namespace {

constexpr uint64_t kContentLength = 32 * 1024;

uint64_t passBytes() { return bench::benchBytes(uint64_t(64) << 20, kContentLength); }

// One temporary folder for the whole program.
bench::BenchFolder& benchFolder() {
  static bench::BenchFolder folder("envelopebench");
  return folder;
}

std::vector<uint8_t> contentBytes() {
  std::vector<uint8_t> bytes(kContentLength);
  std::mt19937 random(42);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

WBFileContentRef openContent(const std::string& name) {
  WBFileContentRef file = WBFileContent::contentOfPath(benchFolder().at(name));
  file->openForUpdating();
  return file;
}

// Writes a pass of envelopes; the file then holds them for the read benchmark.
void writeEnvelopes(FileSink& sink, const std::vector<uint8_t>& content, uint64_t bytes) {
  uint64_t physical = PhysicalForContentLength(kContentLength);
  for (uint64_t i = 0; i < bytes / kContentLength; ++i) {
    SinkEnvelopeRef envelope = sink.sinkEnvelopeOfSize(kContentLength);
    auto writer = envelope->contentWriterWithEncoder(nullptr);
    writer->writeBytes(content.data(), content.size());
    writer->close();
    sink.writeEnvelope(*envelope, i * physical);
  }
}

void BM_EnvelopeWrite(benchmark::State& state) {
  uint64_t bytes = passBytes();
  std::vector<uint8_t> content = contentBytes();
  WBFileContentRef file = openContent("envelopes");
  auto sink = std::make_shared<FileSink>(file);
  for (auto _ : state) writeEnvelopes(*sink, content, bytes);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_PlainPwrite(benchmark::State& state) {
  uint64_t bytes = passBytes();
  std::vector<uint8_t> content = contentBytes();
  WBFileContentRef file = openContent("plain");
  for (auto _ : state) {
    for (uint64_t at = 0; at < bytes; at += kContentLength) {
      if (::pwrite(file->fd(), content.data(), kContentLength, off_t(at)) != off_t(kContentLength)) std::abort();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_EnvelopeRead(benchmark::State& state) {
  uint64_t bytes = passBytes();
  std::vector<uint8_t> content = contentBytes();
  WBFileContentRef file = openContent("envelopes");
  {
    auto sink = std::make_shared<FileSink>(file);
    writeEnvelopes(*sink, content, bytes);
  }
  auto source = std::make_shared<FileSource>(file);
  uint64_t end = bytes / kContentLength * PhysicalForContentLength(kContentLength);
  for (auto _ : state) {
    for (uint64_t at = 0; at < end;) {
      SourceEnvelopeRef envelope = source->sourceEnvelopeAt(at);
      benchmark::DoNotOptimize(envelope->bytes());
      at += envelope->physicalLength();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_PlainPread(benchmark::State& state) {
  uint64_t bytes = passBytes();
  std::vector<uint8_t> content = contentBytes();
  WBFileContentRef file = openContent("plain");
  for (uint64_t at = 0; at < bytes; at += kContentLength) {
    if (::pwrite(file->fd(), content.data(), kContentLength, off_t(at)) != off_t(kContentLength)) std::abort();
  }
  std::vector<uint8_t> buffer(kContentLength);
  for (auto _ : state) {
    for (uint64_t at = 0; at < bytes; at += kContentLength) {
      if (::pread(file->fd(), buffer.data(), kContentLength, off_t(at)) != off_t(kContentLength)) std::abort();
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

BENCHMARK(BM_PlainPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnvelopeWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnvelopeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kavrell::benchFolder();  // made before, removed after the runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
