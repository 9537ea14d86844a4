#include "repository/io/CorrectionLevels.h"

namespace kavrell {

namespace {

// Levels 1 to 32 in order: {k, m, blockSize, w}. Stored as written rather than derived,
// because rows 2 and 4 keep m = 2 instead of reducing m / k.
constexpr std::array<CorrectionConfiguration, kCorrectionLevelCount> kTable = {{
    {32, 1, 4096, 8},  // level 1
    {32, 2, 4096, 8},  // level 2
    {32, 3, 4096, 8},  // level 3
    {16, 2, 8192, 8},  // level 4
    {32, 5, 4096, 8},  // level 5
    {16, 3, 8192, 8},  // level 6
    {32, 7, 4096, 8},  // level 7
    {8, 2, 16384, 8},  // level 8
    {32, 9, 4096, 8},  // level 9
    {16, 5, 8192, 8},  // level 10
    {32, 11, 4096, 8},  // level 11
    {8, 3, 16384, 8},  // level 12
    {32, 13, 4096, 8},  // level 13
    {16, 7, 8192, 8},  // level 14
    {32, 15, 4096, 8},  // level 15
    {8, 4, 16384, 8},  // level 16
    {32, 17, 4096, 8},  // level 17
    {16, 9, 8192, 8},  // level 18
    {32, 19, 4096, 8},  // level 19
    {8, 5, 16384, 8},  // level 20
    {32, 21, 4096, 8},  // level 21
    {16, 11, 8192, 8},  // level 22
    {32, 23, 4096, 8},  // level 23
    {8, 6, 16384, 8},  // level 24
    {32, 25, 4096, 8},  // level 25
    {16, 13, 8192, 8},  // level 26
    {32, 27, 4096, 8},  // level 27
    {8, 7, 16384, 8},  // level 28
    {32, 29, 4096, 8},  // level 29
    {16, 15, 8192, 8},  // level 30
    {32, 31, 4096, 8},  // level 31
    {8, 8, 16384, 8},  // level 32
}};

}  // namespace

const std::array<CorrectionConfiguration, kCorrectionLevelCount>& CorrectionLevelTable() { return kTable; }

std::optional<CorrectionConfiguration> CorrectionConfigurationForLevel(int64_t scheme, int64_t level) {
  if (scheme != 0 || level < 1 || level > int64_t(kCorrectionLevelCount)) return std::nullopt;
  return CorrectionLevelTable()[size_t(level - 1)];
}

int64_t CorrectionLevelForConfiguration(const std::optional<CorrectionConfiguration>& configuration) {
  if (!configuration) return 0;
  const auto& table = CorrectionLevelTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].sameAs(*configuration)) return int64_t(i + 1);
  }
  return kCorrectionLevelNotFound;
}

std::string CorrectionSchemeToken(const CorrectionConfiguration& configuration) {
  return CorrectionUsesTwoCodeCoder(configuration) ? "anvin_reed_sol" : "reed_sol";
}

std::string CorrectionCodeFileName(const std::string& base, const CorrectionConfiguration& configuration,
                                   uint32_t index) {
  return base + "_p" + std::to_string(configuration.blockSize / 1024) + "w" + std::to_string(configuration.wordSize) +
         "k" + std::to_string(configuration.deviceCount) + "m" + std::to_string(configuration.codeCount) + "." +
         std::to_string(index) + "." + CorrectionSchemeToken(configuration);
}

uint64_t CorrectionCodeFileLength(const CorrectionConfiguration& configuration, uint64_t dataLength) {
  uint64_t stripe = configuration.stripeSize();
  if (stripe == 0) return 0;
  return (dataLength / stripe + (dataLength % stripe != 0 ? 1 : 0)) * configuration.blockSize;
}

}  // namespace kavrell
