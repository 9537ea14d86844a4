// Erasure coding throughput: code-file generation through the error-correcting content
// against the library's encode called directly on the same buffers (range(1) 0: the
// row-by-row bit-matrix product; 1: the smart schedule the coder uses), and the corrected
// content's sequential read (no damage) against a plain read of the same file.
//
// The sample is 64 MiB; set KAVRELL_BENCH_BYTES (for example 1073741824) for another size.
// Files go to a temporary folder that is removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <jerasure/galois.h>
#include <jerasure/reed_sol.h>

#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/ErasureCoder.h"

#include <jerasure.h>
#include "bench/BenchSupport.h"

namespace kavrell {
namespace {

constexpr uint64_t kStripe = 131072;
constexpr size_t kWindow = 64u << 20;  // data handed over per call
constexpr size_t kReadChunk = 1u << 20;

uint64_t sampleBytes() { return bench::benchBytes(64u << 20, kWindow); }

const std::vector<uint8_t>& window() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kWindow);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      uint64_t value = random();
      std::memcpy(&bytes[i], &value, 8);
    }
    return bytes;
  }();
  return data;
}

struct BenchFolder : bench::BenchFolder {
  BenchFolder() : bench::BenchFolder("ecbench") {}
};

std::shared_ptr<CorrectedFileContent> correctedAt(const std::string& path, int64_t level) {
  return correctableContent(CorrectedFileContent::correctedContentForPath(WBPath::pathWithPath(path),
                                                                          CorrectionConfigurationForLevel(0, level)));
}

// ---- Generation ----

void BM_GenerateCodeFiles(benchmark::State& state) {
  const int64_t level = state.range(0);
  const uint64_t total = sampleBytes();
  BenchFolder folder;
  auto content = correctedAt(folder.at("repository.data"), level);
  content->createAndOpen(O_RDWR, 0644);
  for (auto _ : state) {
    for (uint64_t position = 0; position < total; position += kWindow) {
      content->generateCorrectionCodesAtPosition(position, window().data(), kWindow);
    }
  }
  content->close();
  content->deleteFile();
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_GenerateCodeFiles)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's encode on the stripes of the window, into code buffers that are written
// nowhere: the bit-matrix product row by row or by the smart schedule (m != 2), the RAID-6
// encoding (m == 2).
class DirectEncoder {
 public:
  DirectEncoder(int64_t level, bool scheduled) : conf_(*CorrectionConfigurationForLevel(0, level)) {
    const int k = int(conf_.deviceCount), m = int(conf_.codeCount), w = int(conf_.wordSize);
    if (m != 2) {
      std::vector<int> matrix(size_t(k) * size_t(m));
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < k; ++j) matrix[size_t(i) * k + j] = galois_single_divide(1, i ^ (m + j), w);
      }
      bitmatrix_ = jerasure_matrix_to_bitmatrix(k, m, w, matrix.data());
      if (scheduled) schedule_ = jerasure_smart_bitmatrix_to_schedule(k, m, w, bitmatrix_);
    }
    codes_.resize(size_t(m) * conf_.blockSize);
    for (int i = 0; i < m; ++i) codePointers_.push_back(reinterpret_cast<char*>(codes_.data()) + size_t(i) * conf_.blockSize);
    dataPointers_.resize(size_t(k));
  }
  ~DirectEncoder() {
    if (schedule_) jerasure_free_schedule(schedule_);
    std::free(bitmatrix_);
  }
  DirectEncoder(const DirectEncoder&) = delete;
  DirectEncoder& operator=(const DirectEncoder&) = delete;

  void encodeWindow(const uint8_t* window) {
    const int k = int(conf_.deviceCount), m = int(conf_.codeCount), w = int(conf_.wordSize);
    const int blockSize = int(conf_.blockSize);
    auto* data = const_cast<uint8_t*>(window);
    for (size_t offset = 0; offset < kWindow; offset += kStripe) {
      for (int j = 0; j < k; ++j) dataPointers_[j] = reinterpret_cast<char*>(data + offset) + size_t(j) * blockSize;
      if (m == 2) {
        reed_sol_r6_encode(k, w, dataPointers_.data(), codePointers_.data(), blockSize);
      } else if (schedule_) {
        jerasure_schedule_encode(k, m, w, schedule_, dataPointers_.data(), codePointers_.data(), blockSize,
                                 blockSize / w);
      } else {
        jerasure_bitmatrix_encode(k, m, w, bitmatrix_, dataPointers_.data(), codePointers_.data(), blockSize,
                                  blockSize / w);
      }
    }
    benchmark::DoNotOptimize(codes_.data());
  }

 private:
  CorrectionConfiguration conf_;
  int* bitmatrix_ = nullptr;
  int** schedule_ = nullptr;
  std::vector<uint8_t> codes_;
  std::vector<char*> codePointers_;
  std::vector<char*> dataPointers_;
};

void BM_JerasureEncodeDirect(benchmark::State& state) {
  DirectEncoder encoder(state.range(0), state.range(1) != 0);
  const uint64_t total = sampleBytes();
  for (auto _ : state) {
    for (uint64_t position = 0; position < total; position += kWindow) encoder.encodeWindow(window().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_JerasureEncodeDirect)
    ->ArgsProduct({{1, 4, 16, 32}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Ratios in one pass, so both sides see the same load: the library called directly (in the
// form the coder uses) against the coder of the level over the same stripes ("ratio":
// the code generation alone) and against the corrected content's generation, which also
// writes the code files ("ratio_with_files"). 1 = as fast as the library called directly.
void BM_RatioCodeGenerationToDirect(benchmark::State& state) {
  const int64_t level = state.range(0);
  const auto conf = *CorrectionConfigurationForLevel(0, level);
  DirectEncoder encoder(level, true);
  CorrectionCoderRef coder = CorrectionCoder::bestCoderForConfiguration(conf);
  std::vector<uint8_t> codes(size_t(conf.codeCount) * conf.blockSize);
  for (uint32_t i = 0; i < conf.codeCount; ++i) coder->setBufferForCode(codes.data() + size_t(i) * conf.blockSize, i);
  BenchFolder folder;
  auto content = correctedAt(folder.at("repository.data"), level);
  content->createAndOpen(O_RDWR, 0644);
  const uint64_t total = sampleBytes();
  auto* data = const_cast<uint8_t*>(window().data());
  double direct = 0, coded = 0, withFiles = 0;
  auto seconds = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    direct += seconds([&] {
      for (uint64_t position = 0; position < total; position += kWindow) encoder.encodeWindow(data);
    });
    coded += seconds([&] {
      for (uint64_t position = 0; position < total; position += kWindow) {
        for (size_t offset = 0; offset < kWindow; offset += kStripe) {
          for (uint32_t j = 0; j < conf.deviceCount; ++j) coder->setBufferForDevice(data + offset + j * conf.blockSize, j);
          coder->generateCodeBlocks();
        }
      }
      benchmark::DoNotOptimize(codes.data());
    });
    withFiles += seconds([&] {
      for (uint64_t position = 0; position < total; position += kWindow) {
        content->generateCorrectionCodesAtPosition(position, data, kWindow);
      }
    });
  }
  content->close();
  content->deleteFile();
  state.SetBytesProcessed(int64_t(state.iterations() * total));
  state.counters["ratio"] = coded > 0 ? direct / coded : 0;
  state.counters["ratio_with_files"] = withFiles > 0 ? direct / withFiles : 0;
}
BENCHMARK(BM_RatioCodeGenerationToDirect)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// ---- Sequential reading ----

// A level 1 data file of the sample size with its code files, made once for the read benchmarks.
class ReadSample {
 public:
  static ReadSample& shared() {
    static ReadSample sample;
    return sample;
  }
  std::string dataPath() const { return folder_.at("repository.data"); }
  uint64_t total() const { return total_; }

 private:
  ReadSample() : total_(sampleBytes()) {
    auto content = correctedAt(dataPath(), 1);
    content->createAndOpen(O_RDWR, 0644);
    for (uint64_t position = 0; position < total_; position += kWindow) {
      content->writeAtPosition(position, window().data(), kWindow);
    }
    content->close();
  }
  BenchFolder folder_;
  uint64_t total_;
};

void readSequentially(benchmark::State& state, WBFileContent& content, uint64_t total) {
  std::vector<uint8_t> chunk(kReadChunk);
  for (auto _ : state) {
    for (uint64_t position = 0; position < total; position += kReadChunk) {
      size_t got = content.readAtPosition(position, chunk.data(), chunk.size());
      if (got != chunk.size()) state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}

void BM_PlainSequentialRead(benchmark::State& state) {
  auto& sample = ReadSample::shared();
  auto content = WBFileContent::contentOfPath(sample.dataPath());
  content->open(O_RDONLY);
  readSequentially(state, *content, sample.total());
  content->close();
}
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): 0 page checksums validated (the default), 1 every stripe also checked against its
// codes, 2 nothing validated (the buffered path alone).
void BM_CorrectedSequentialRead(benchmark::State& state) {
  auto& sample = ReadSample::shared();
  auto content = correctedAt(sample.dataPath(), 1);
  content->open(O_RDONLY);
  content->setValidateCorrectionCodes(state.range(0) == 1);
  content->setValidateChecksums(state.range(0) != 2);
  readSequentially(state, *content, sample.total());
  content->close();
}
BENCHMARK(BM_CorrectedSequentialRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();
