// Envelope throughput against plain positioned I/O: contents of 32 KiB written through
// a FileSink and read back through a FileSource, beside pwrite/pread of the same bytes,
// in a file that stays in the page cache. Also the Adler-32 of envelope trailers and
// page checksums against zlib's adler32 over the same bytes, by chunks of range(0) bytes.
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

#include <zlib.h>

#include "foundation/WBFileContent.h"
#include "repository/io/Adler32.h"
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

// ---- Adler-32 ----

// 1 MiB of random bytes, summed chunk by chunk.
const std::vector<uint8_t>& adlerSample() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> data(1u << 20);
    std::mt19937_64 random(9);
    for (auto& byte : data) byte = uint8_t(random());
    return data;
  }();
  return bytes;
}

template <typename Sum>
void sumByChunks(benchmark::State& state, Sum sum) {
  const std::vector<uint8_t>& data = adlerSample();
  const size_t chunk = size_t(state.range(0));
  for (auto _ : state) {
    uint32_t mix = 0;
    for (size_t offset = 0; offset + chunk <= data.size(); offset += chunk) mix ^= sum(data.data() + offset, chunk);
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size() / chunk * chunk));
}

void BM_Adler32Zlib(benchmark::State& state) {
  sumByChunks(state, [](const uint8_t* bytes, size_t length) { return uint32_t(adler32(1, bytes, uInt(length))); });
}
BENCHMARK(BM_Adler32Zlib)->Arg(16)->Arg(4096)->Arg(32768);

void BM_Adler32Checksum(benchmark::State& state) {
  sumByChunks(state, [](const uint8_t* bytes, size_t length) { return Adler32Checksum(bytes, length); });
}
BENCHMARK(BM_Adler32Checksum)->Arg(16)->Arg(4096)->Arg(32768);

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
