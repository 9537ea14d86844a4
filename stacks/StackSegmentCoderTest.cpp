// The stack coder against the archive's decoder: what it compresses decodes to the same
// bytes, and it keeps plain exactly what the stack profile's rules keep plain.
#include "stacks/StackSegmentCoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "repository/io/SegmentFormat.h"

namespace kavrell {
namespace {

const CompressionProfile kProfile{48, 7, 9};

std::vector<uint8_t> bytesOf(size_t length, int alphabet, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = uint8_t(alphabet == 256 ? random() : 'a' + random() % alphabet);
  return bytes;
}

TEST(StackSegmentCoderTest, CompressedSegmentsDecodeToTheirBytes) {
  StackSegmentCoder coder(&kProfile);
  // Below, around and above the thread's kept scratch room.
  for (size_t length : {size_t(256), size_t(4096), size_t(256 * 1024), size_t(3 << 20)}) {
    SCOPED_TRACE(length);
    const auto bytes = bytesOf(length, 4, uint32_t(length));
    uint8_t type = 0xFF;
    const SegmentBytes encoded = coder.newEncodedData(bytes.data(), bytes.size(), type);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(type, kSegmentEncodingZlib);
    EXPECT_LE(encoded->size(), length - (length >> kProfile.shift) - kCompressionSavingMargin);
    const SegmentBytes decoded =
        ByteStreamCoder::defaultDecoder()->newDecodedData(encoded->data(), encoded->size(), length, type);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(StackSegmentCoderTest, KeepsPlainWhatTheProfileKeepsPlain) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"shorter than the minimum", std::vector<uint8_t>(47, 'a')},
      {"random bytes that do not save enough", bytesOf(64 * 1024, 256, 7)},
      {"empty", {}},
  };
  StackSegmentCoder coder(&kProfile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t type = 0xFF;
    EXPECT_FALSE(coder.newEncodedData(c.bytes.data(), c.bytes.size(), type));
    EXPECT_EQ(type, kSegmentEncodingNone);
  }
}

}  // namespace
}  // namespace kavrell
