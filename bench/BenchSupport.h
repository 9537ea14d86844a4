// Helpers shared by the benchmark programs: sample sizes from the environment and a
// private temporary folder.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavrell::bench {

// A size or count setting from the environment: a decimal number with an optional
// suffix K, M or G (binary multiples); the fallback when the variable is unset,
// empty or not a number.
inline uint64_t environmentSize(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  uint64_t value = std::strtoull(text, &end, 10);
  if (end == text) return fallback;
  switch (*end) {
    case 'K': case 'k': value <<= 10; break;
    case 'M': case 'm': value <<= 20; break;
    case 'G': case 'g': value <<= 30; break;
    default: break;
  }
  return value;
}

// KAVRELL_BENCH_BYTES, the bytes a pass moves (the fallback when unset).
inline uint64_t benchBytes(uint64_t fallback) { return environmentSize("KAVRELL_BENCH_BYTES", fallback); }

// The same rounded down to a whole number of units, and at least one unit.
inline uint64_t benchBytes(uint64_t fallback, uint64_t unit) {
  return std::max<uint64_t>(benchBytes(fallback) / unit, 1) * unit;
}

// A private folder made with mkdtemp in the temporary directory; removed with
// everything in it when the object goes.
class BenchFolder {
 public:
  explicit BenchFolder(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("kavrell-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Mixed, compressible bytes: runs of text-like repeats, small-alphabet noise and random
// stretches, the same for a given length in every program.
inline std::vector<uint8_t> mixedBytes(size_t length) {
  std::vector<uint8_t> data(length);
  std::mt19937 random(42);
  size_t at = 0;
  while (at < data.size()) {
    const size_t run = std::min<size_t>(data.size() - at, 256 + random() % 4096);
    const unsigned kind = random() % 3;
    for (size_t i = 0; i < run; ++i) {
      data[at + i] = kind == 0   ? uint8_t("the quick brown fox "[i % 20])
                     : kind == 1 ? uint8_t('a' + random() % 6)
                                 : uint8_t(random());
    }
    at += run;
  }
  return data;
}

}  // namespace kavrell::bench
