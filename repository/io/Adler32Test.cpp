#include "repository/io/Adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace kavrell {
namespace {

uint32_t zlibAdler32(const uint8_t* bytes, size_t length, uint32_t start) {
  return uint32_t(adler32(start, bytes, uInt(length)));
}

TEST(Adler32Test, EqualsZlibAtEdgeLengthsAndAlignments) {
  // 5552 is the longest run zlib sums before reducing modulo 65521; all-0xFF bytes
  // push both sums as high as they go.
  std::vector<uint8_t> random(70000), high(70000, 0xFF);
  std::mt19937 generator(5);
  for (auto& byte : random) byte = uint8_t(generator());
  const size_t lengths[] = {0, 1, 2, 15, 16, 31, 32, 33, 63, 64, 65, 255, 256, 5551, 5552, 5553, 11104,
                            11105, 4096, 32768, 65536, 69990};
  for (const auto* data : {&random, &high}) {
    for (size_t offset : {0u, 1u, 3u, 7u}) {
      for (size_t length : lengths) {
        const uint8_t* bytes = data->data() + offset;
        EXPECT_EQ(Adler32Checksum(bytes, length), zlibAdler32(bytes, length, 1)) << offset << "+" << length;
      }
    }
  }
}

TEST(Adler32Test, ContinuesFromAStartValue) {
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
  const uint32_t first = Adler32Checksum(bytes.data(), 4321);
  EXPECT_EQ(Adler32Checksum(bytes.data() + 4321, bytes.size() - 4321, first),
            Adler32Checksum(bytes.data(), bytes.size()));
  // An empty run leaves any start as it is, even without a buffer.
  EXPECT_EQ(Adler32Checksum(nullptr, 0), 1u);
  EXPECT_EQ(Adler32Checksum(nullptr, 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(Adler32Checksum(bytes.data(), 0, 0xFFF00001u), 0xFFF00001u);
}

}  // namespace
}  // namespace kavrell
