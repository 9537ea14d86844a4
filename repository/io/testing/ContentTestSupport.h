// Helpers shared by the tests of the paged, checksummed and error-correcting contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

// Reproducible pseudo-random bytes.
inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// The whole content of a file as bytes.
inline std::vector<uint8_t> fileBytes(const std::string& path) {
  std::string s = readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace kavrell::testing
