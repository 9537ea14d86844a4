// Rolling checksum speed on one core: bytes rolled per second with a 32 KiB window
// (what capture does when it looks for known blocks), and the checksum of whole
// 32 KiB blocks, by every form of the sums this CPU can run. The portable form
// (BM_BlockChecksumByForm/0) is the reference of the others and of BM_BlockChecksum32K,
// which runs the form chosen at run time. The sample size is KAVRELL_BENCH_BYTES
// (default 16 MiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "repository/package/RollingChecksum.h"
#include "bench/BenchSupport.h"

namespace {

constexpr size_t kWindow = 32768;

size_t sampleBytes() {
  const size_t bytes = size_t(kavrell::bench::benchBytes(size_t(16) << 20));
  return bytes < 2 * kWindow ? 2 * kWindow : bytes;
}

const std::vector<uint8_t>& sample() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> data(sampleBytes());
    std::mt19937_64 generator(42);
    for (auto& byte : data) byte = uint8_t(generator());
    return data;
  }();
  return bytes;
}

// The window moved one byte at a time along the whole sample.
void BM_RollAlongArray(benchmark::State& state) {
  const std::vector<uint8_t>& data = sample();
  const size_t steps = data.size() - kWindow - 1;
  for (auto _ : state) {
    kavrell::RollingByteArrayChecksum checksum(data.data(), kWindow);
    uint64_t mix = 0;
    for (size_t i = 0; i < steps; ++i) mix ^= checksum.roll();
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(steps));
}
BENCHMARK(BM_RollAlongArray)->Unit(benchmark::kMillisecond);

// The same in batches: rollMany stores the checksum of every position, 4096 at a time,
// by the form chosen at run time. BM_RollAlongArray is its reference. The stored
// checksums are kept alive as memory rather than read back one by one, so the figure is
// the rolling alone (the reference's one exclusive-or per step is part of its loop).
void BM_RollManyAlongArray(benchmark::State& state) {
  const std::vector<uint8_t>& data = sample();
  const size_t steps = data.size() - kWindow - 1;
  std::vector<uint64_t> checksums(4096);
  state.SetLabel(kavrell::RollingChecksumActiveRollForm().name);
  for (auto _ : state) {
    kavrell::RollingByteArrayChecksum checksum(data.data(), kWindow);
    uint64_t mix = 0;
    for (size_t done = 0; done < steps; done += checksums.size()) {
      const size_t batch = std::min(checksums.size(), steps - done);
      mix ^= checksum.rollMany(batch, checksums.data());
      benchmark::DoNotOptimize(checksums.data());
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(steps));
}
BENCHMARK(BM_RollManyAlongArray)->Unit(benchmark::kMillisecond);

// The same by one way of rolling: range(0) indexes RollingChecksumAvailableRollForms(),
// 0 being the portable one.
void BM_RollManyByForm(benchmark::State& state) {
  const auto forms = kavrell::RollingChecksumAvailableRollForms();
  if (size_t(state.range(0)) >= forms.size()) {
    state.SkipWithError("form not available on this CPU");
    return;
  }
  const kavrell::RollingChecksumRollForm form = forms[size_t(state.range(0))];
  state.SetLabel(form.name);
  const std::vector<uint8_t>& data = sample();
  const size_t steps = data.size() - kWindow - 1;
  std::vector<uint64_t> checksums(4096);
  for (auto _ : state) {
    uint32_t lo = 0, hi = 0;
    uint64_t mix = 0;
    for (size_t done = 0; done < steps; done += checksums.size()) {
      const size_t batch = std::min(checksums.size(), steps - done);
      form.roll(lo, hi, kWindow, data.data() + done, batch, checksums.data());
      mix ^= checksums[batch - 1];
      benchmark::DoNotOptimize(checksums.data());
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(steps));
}
BENCHMARK(BM_RollManyByForm)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The same with the bytes passed in.
void BM_RollAddingByte(benchmark::State& state) {
  const std::vector<uint8_t>& data = sample();
  const size_t steps = data.size() - kWindow;
  for (auto _ : state) {
    kavrell::RollingChecksum checksum;
    checksum.calculate(data.data(), kWindow);
    uint64_t mix = 0;
    for (size_t i = 0; i < steps; ++i) mix ^= checksum.rollAddingByte(data[i + kWindow], data[i]);
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(steps));
}
BENCHMARK(BM_RollAddingByte)->Unit(benchmark::kMillisecond);

// The checksum of every 32 KiB block of the sample.
void BM_BlockChecksum32K(benchmark::State& state) {
  const std::vector<uint8_t>& data = sample();
  const size_t blocks = data.size() / kWindow;
  for (auto _ : state) {
    kavrell::RollingChecksum checksum;
    uint64_t mix = 0;
    for (size_t b = 0; b < blocks; ++b) mix ^= checksum.calculate(data.data() + b * kWindow, kWindow);
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blocks * kWindow));
}
BENCHMARK(BM_BlockChecksum32K)->Unit(benchmark::kMillisecond);

// The same by one form of the sums: range(0) indexes RollingChecksumAvailableForms().
void BM_BlockChecksumByForm(benchmark::State& state) {
  const auto forms = kavrell::RollingChecksumAvailableForms();
  if (size_t(state.range(0)) >= forms.size()) {
    state.SkipWithError("form not available on this CPU");
    return;
  }
  const kavrell::RollingChecksumForm form = forms[size_t(state.range(0))];
  state.SetLabel(form.name);
  const std::vector<uint8_t>& data = sample();
  const size_t blocks = data.size() / kWindow;
  for (auto _ : state) {
    uint64_t mix = 0;
    for (size_t b = 0; b < blocks; ++b) {
      uint32_t lo = 0, hi = 0;
      form.extend(lo, hi, data.data() + b * kWindow, kWindow);
      mix ^= (uint64_t(hi) << 32) | lo;
    }
    benchmark::DoNotOptimize(mix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blocks * kWindow));
}
BENCHMARK(BM_BlockChecksumByForm)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// A run of zeros in closed form, as holes and empty blocks are checksummed.
void BM_ZerosClosedForm(benchmark::State& state) {
  kavrell::RollingChecksum checksum;
  uint64_t length = 1;
  for (auto _ : state) benchmark::DoNotOptimize(checksum.calculateZerosOfLength(length++));
}
BENCHMARK(BM_ZerosClosedForm);

}  // namespace

BENCHMARK_MAIN();
