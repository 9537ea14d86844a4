// Segment coding against calling zlib directly: 32 KiB segments of mixed compressible
// data encoded through ByteStreamWriter (begin, write, encode) and decoded through
// ByteStreamReader (beginEncodedSegment), beside compress2/uncompress on the same
// buffers, at each compression profile (levels 1-3 and the maximum profile).
//
// KAVRELL_BENCH_BYTES sets the bytes per pass (default 4 MiB; suffixes K, M, G).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "bench/BenchSupport.h"

namespace kavrell {
namespace {

constexpr size_t kSegmentLength = 32 * 1024;
constexpr int kMaxProfile = 4;  // argument standing for the maximum-compression profile

uint64_t passBytes() { return bench::benchBytes(uint64_t(4) << 20, kSegmentLength); }

// Mixed data: runs of text-like repeats, small-alphabet noise and random stretches.
const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> bytes = bench::mixedBytes(passBytes());
  return bytes;
}

const CompressionProfile& profileOf(int64_t argument) {
  return argument == kMaxProfile ? CompressionProfile::maxCompression() : CompressionProfile::forLevel(int(argument));
}

// What the writer produces per segment, kept for the decoding benchmarks.
std::vector<std::vector<uint8_t>> encodedSegments(const ByteStreamCoder& coder) {
  const auto& data = sample();
  std::vector<std::vector<uint8_t>> segments;
  for (size_t at = 0; at < data.size(); at += kSegmentLength) {
    std::vector<uint8_t> buffer(kSegmentLength + 64);
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    writer.beginEncodedSegment();
    writer.writeBytes(data.data() + at, kSegmentLength);
    writer.encodeSegmentWithEncoder(&coder, true);
    buffer.resize(writer.length());
    segments.push_back(std::move(buffer));
  }
  return segments;
}

void BM_SegmentEncode(benchmark::State& state) {
  const ByteStreamCoder coder(&profileOf(state.range(0)));
  const auto& data = sample();
  std::vector<uint8_t> buffer(kSegmentLength + 64);
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kSegmentLength) {
      ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
      writer.beginEncodedSegment();
      writer.writeBytes(data.data() + at, kSegmentLength);
      benchmark::DoNotOptimize(writer.encodeSegmentWithEncoder(&coder, true));
      writer.close();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

// The same work with zlib alone: compress2 into a bound-sized buffer, kept only when
// the saving rule holds.
void BM_ZlibCompress(benchmark::State& state) {
  const CompressionProfile& profile = profileOf(state.range(0));
  const auto& data = sample();
  std::vector<uint8_t> out(compressBound(kSegmentLength));
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kSegmentLength) {
      uLongf length = uLongf(out.size());
      compress2(out.data(), &length, data.data() + at, kSegmentLength, profile.zlibLevel);
      benchmark::DoNotOptimize(length <= kSegmentLength - (kSegmentLength >> profile.shift) - 16);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

void BM_SegmentDecode(benchmark::State& state) {
  const ByteStreamCoder coder(&profileOf(state.range(0)));
  const auto segments = encodedSegments(coder);
  for (auto _ : state) {
    for (const auto& segment : segments) {
      ByteStreamReader reader(segment.data(), segment.size(), nullptr, nullptr);
      benchmark::DoNotOptimize(reader.beginEncodedSegment());
      benchmark::DoNotOptimize(reader.referenceToBytes(kSegmentLength));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * sample().size()));
}

// zlib alone on the same compressed bytes, into a fresh buffer per segment as the
// decoder makes one.
void BM_ZlibUncompress(benchmark::State& state) {
  const ByteStreamCoder coder(&profileOf(state.range(0)));
  const auto segments = encodedSegments(coder);
  for (auto _ : state) {
    for (const auto& segment : segments) {
      const bool wide = segment[0] & 0x02;
      const size_t header = 2 + (wide ? 4 : 2) + 2;
      if (segment[1] == 0) {
        benchmark::DoNotOptimize(segment.data() + 2);
        continue;
      }
      std::vector<uint8_t> out(kSegmentLength);
      uLongf length = uLongf(out.size());
      uncompress(out.data(), &length, segment.data() + header, uLong(segment.size() - header));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * sample().size()));
}

BENCHMARK(BM_SegmentEncode)->DenseRange(1, kMaxProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress)->DenseRange(1, kMaxProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentDecode)->DenseRange(1, kMaxProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->DenseRange(1, kMaxProfile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();
