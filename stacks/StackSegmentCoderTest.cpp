// The stack coder against the archive's decoder: what it compresses decodes to the same
// bytes, and it keeps plain exactly what the stack profile's rules keep plain; its own
// decoder reads what either writes and refuses damage as the archive's decoder does.
#include "stacks/StackSegmentCoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/SegmentFormat.h"

namespace kavrell {
namespace {

// The minimum length here is 48, which is why the 47-byte case below stays plain.
const CompressionProfile kProfile{48, 7, 9};

// An alphabet of 4 draws from 'a' to 'd', about two bits of information per byte, so the result
// compresses well; 256 takes whole random bytes, which do not compress. The generator's sequence
// is fixed by its seed, so each run sees the same bytes.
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
    // A start value the coder has to overwrite, so a type left unset is noticed.
    uint8_t type = 0xFF;
    const SegmentBytes encoded = coder.newEncodedData(bytes.data(), bytes.size(), type);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(type, kSegmentEncodingZlib);
    // The same bound the coder uses as its output room: the length less the shifted share and the
    // margin.
    EXPECT_LE(encoded->size(), length - (length >> kProfile.shift) - kCompressionSavingMargin);
    // Decoding with the archive's decoder, not the stack's own, shows that the stream is ordinary
    // zlib.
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
  // The first and the empty case fall below the minimum length and are never compressed. The
  // random bytes are tried, but the compressed form does not fit the room allowed and the
  // compressor gives up.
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

TEST(StackSegmentCoderTest, ItsDecoderReadsWhatEitherCoderWrites) {
  const auto bytes = bytesOf(300 * 1024, 4, 11);
  const StackSegmentCoder stackCoder(&kProfile);
  const ByteStreamCoder archiveCoder(&kProfile);
  // The cast gives both pointers one type, without which the braced list does not compile.
  for (const ByteStreamCoder* coder : {static_cast<const ByteStreamCoder*>(&stackCoder), &archiveCoder}) {
    uint8_t type = 0;
    const SegmentBytes encoded = coder->newEncodedData(bytes.data(), bytes.size(), type);
    ASSERT_TRUE(encoded);
    const SegmentBytes decoded =
        StackSegmentCoder::decoder()->newDecodedData(encoded->data(), encoded->size(), bytes.size(), type);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
  // A plain segment goes to the base class, which answers null instead of a copy.
  EXPECT_FALSE(StackSegmentCoder::decoder()->newDecodedData(bytes.data(), bytes.size(), bytes.size(),
                                                            kSegmentEncodingNone));
}

TEST(StackSegmentCoderTest, ItsDecoderRefusesDamageWithTheArchiveDecodersWords) {
  const auto bytes = bytesOf(64 * 1024, 4, 12);
  uint8_t type = 0;
  const SegmentBytes encoded = StackSegmentCoder(&kProfile).newEncodedData(bytes.data(), bytes.size(), type);
  ASSERT_TRUE(encoded);
  std::vector<uint8_t> flipped = *encoded;
  flipped[flipped.size() / 2] ^= 0x10;
  std::vector<uint8_t> badChecksum = *encoded;
  // A zlib stream ends with the checksum of its content, so this leaves the compressed data whole
  // and spoils only the check.
  badChecksum.back() ^= 0x01;
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    uint64_t length;
  };
  // Each case takes its own way through the stack decoder. One byte less than the true length
  // leaves too little room, one more makes the decoded count differ, and 2000 times the stream's
  // size exceeds the believable ratio of 1032, so the base class refuses it before any buffer of
  // that size is made.
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, bytes.size()},
      {"a wrong checksum", badChecksum, bytes.size()},
      {"longer than recorded", *encoded, bytes.size() - 1},
      {"shorter than recorded", *encoded, bytes.size() + 1},
      {"a length no stream of that size holds", *encoded, uint64_t(encoded->size()) * 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers the reason of the failure, or "decoded" when nothing was raised.
    auto failure = [&](const ByteStreamCoder& coder) -> std::string {
      try {
        coder.newDecodedData(c.stream.data(), c.stream.size(), c.length, type);
      } catch (const KLException& e) {
        EXPECT_EQ(e.name(), KLException::Data);
        EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
        return e.reason();
      }
      return "decoded";
    };
    // Checked on its own first: if both decoders accepted the damage, their answers would be equal
    // and the comparison would pass.
    const std::string archiveWords = failure(*ByteStreamCoder::defaultDecoder());
    EXPECT_NE(archiveWords, "decoded");
    EXPECT_EQ(failure(*StackSegmentCoder::decoder()), archiveWords);
  }
}

}  // namespace
}  // namespace kavrell
