// The error-correction configurations of the data file and the names and sizes of the
// companion files they imply. This is the on-disk contract shared by everything that
// writes, finds or checks the code files: the 32-row level table of scheme 0, the code
// file names ("<base>_p<block/1024>w<w>k<k>m<m>.<i>.<token>") and their lengths.
//
// Values only; no state, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kavrell {

// One stripe layout: k data blocks and m code blocks of blockSize bytes, coded over GF(2^w).
struct CorrectionConfiguration {
  uint32_t deviceCount = 0;  // k
  uint32_t codeCount = 0;    // m
  uint64_t blockSize = 0;
  uint32_t wordSize = 8;     // w

  // The same configuration: k, m and blockSize agree (the word size is not compared).
  bool sameAs(const CorrectionConfiguration& other) const {
    return deviceCount == other.deviceCount && codeCount == other.codeCount && blockSize == other.blockSize;
  }
  // Bytes of data per stripe: k x blockSize.
  uint64_t stripeSize() const { return uint64_t(deviceCount) * blockSize; }
};

// Answered by CorrectionLevelForConfiguration when no table row matches.
inline constexpr int64_t kCorrectionLevelNotFound = std::numeric_limits<int64_t>::max();
inline constexpr uint32_t kCorrectionLevelCount = 32;

// Scheme 0, levels 1 to 32 (index level - 1): m / k = L / 32 and k x blockSize = 128 KiB.
const std::array<CorrectionConfiguration, kCorrectionLevelCount>& CorrectionLevelTable();

// The row of the level when the scheme is 0 and 1 <= level <= 32; none otherwise.
std::optional<CorrectionConfiguration> CorrectionConfigurationForLevel(int64_t scheme, int64_t level);
// 0 for none; the first level whose row is the same configuration; kCorrectionLevelNotFound otherwise.
int64_t CorrectionLevelForConfiguration(const std::optional<CorrectionConfiguration>& configuration);

// The two-code (P and Q) coder serves m = 2; every other m uses the Cauchy coder.
inline bool CorrectionUsesTwoCodeCoder(const CorrectionConfiguration& configuration) {
  return configuration.codeCount == 2;
}
// The last extension of code files: "anvin_reed_sol" for the two-code coder, else "reed_sol".
std::string CorrectionSchemeToken(const CorrectionConfiguration& configuration);
// The name of code file `index` for a data file whose name without extension is `base`,
// for example repository_p4w8k32m1.0.reed_sol.
std::string CorrectionCodeFileName(const std::string& base, const CorrectionConfiguration& configuration,
                                   uint32_t index);
// Every code file holds one block per stripe: ceil(eof / stripeSize) x blockSize bytes.
uint64_t CorrectionCodeFileLength(const CorrectionConfiguration& configuration, uint64_t dataLength);

}  // namespace kavrell
