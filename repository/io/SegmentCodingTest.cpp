// Encoded segments: headers, profiles, decoding failures, the zlib blob of data, and
// a randomized decoder run over damaged streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/DataCompression.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// A record-like stream: a plain u32, then a segment of the given bytes.
Bytes withSegment(const Bytes& body, std::shared_ptr<ByteStreamCoder> coder, bool always, bool* encoded = nullptr) {
  // The spare 64 bytes take the u32 and the segment header; the buffer is cut to the written
  // length at the end.
  Bytes buffer(body.size() + 64);
  ByteStreamWriter writer(buffer.data(), buffer.size(), coder);
  // Puts the segment at offset 4, which is why the tests look for its header from stream[4] on.
  writer.writeUInt32(0xCAFEF00D);
  writer.beginEncodedSegment();
  writer.writeBytes(body.data(), body.size());
  // Ended by hand to learn whether a header was written. close() would also end an open segment,
  // but this way the result can be reported.
  const bool wrote = writer.encodeSegmentAlwaysEncoding(always);
  if (encoded) *encoded = wrote;
  writer.close();
  buffer.resize(writer.length());
  return buffer;
}

Bytes compressible(size_t length) {
  Bytes bytes(length);
  // Runs of seven equal bytes with the values 0 to 12, repeating every 91 bytes: bytes 0 to 6 are
  // 0, bytes 7 to 13 are 1, and byte 91 is 0 again.
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t((i / 7) % 13);
  return bytes;
}

std::shared_ptr<ByteStreamCoder> level(int n) { return std::make_shared<ByteStreamCoder>(&CompressionProfile::forLevel(n)); }

Bytes readSegmentBack(const Bytes& stream, std::shared_ptr<ByteStreamCoder> decoder) {
  // The reader is given a shared copy as the owner of its bytes, so they stay valid as long as it
  // needs them.
  auto keep = std::make_shared<Bytes>(stream);
  ByteStreamReader reader(keep->data(), keep->size(), decoder, keep);
  EXPECT_EQ(reader.readUInt32(), 0xCAFEF00D);
  const uint64_t original = reader.beginEncodedSegment();
  // A plain segment gives 0 and carries no length, so all the rest of the stream is taken. The
  // segment must therefore be the last thing in it.
  const size_t length = size_t(original ? original : reader.remaining());
  const uint8_t* bytes = reader.referenceToBytes(length);
  return Bytes(bytes, bytes + length);
}

TEST(SegmentCoding, ProfilesMatchTheirLevels) {
  // The first number is the shortest length worth encoding and the last is the zlib level. At
  // level 0 the shortest length is the largest u32, so ordinary segments stay plain.
  EXPECT_EQ(CompressionProfile::forLevel(0), (CompressionProfile{0xFFFFFFFF, 0, 0}));
  EXPECT_EQ(CompressionProfile::forLevel(1), (CompressionProfile{4096, 3, 1}));
  EXPECT_EQ(CompressionProfile::forLevel(2), (CompressionProfile{1024, 5, 1}));
  EXPECT_EQ(CompressionProfile::forLevel(3), (CompressionProfile{64, 7, 9}));
  EXPECT_EQ(ByteStreamCoder::maxCompressionEncoding()->compressionProfile(), (CompressionProfile{64, 7, 9}));
  EXPECT_EQ(ByteStreamCoder::noEncoding(), nullptr);
  EXPECT_FALSE(ByteStreamCoder::defaultDecoder()->compresses());
  EXPECT_FALSE(ByteStreamCoder::defaultDecoder()->encrypts());
  EXPECT_EQ(ByteStreamCoder::defaultDecoder()->encodingBias(), 0u);
  // The limit is inclusive: 4096 bytes qualify at level 1 and 4095 do not. A segment of 5000 bytes
  // is long enough, but one whose type is already 1 is not encoded again.
  EXPECT_TRUE(level(1)->mightEncodeSegmentWithInfo({0, 0, 4096}));
  EXPECT_FALSE(level(1)->mightEncodeSegmentWithInfo({0, 0, 4095}));
  EXPECT_FALSE(level(1)->mightEncodeSegmentWithInfo({1, 10, 5000}));
}

TEST(SegmentCoding, ShortSegmentsStayPlain) {
  // One byte under the level 1 limit of 4096.
  const Bytes body = compressible(4095);
  bool encoded = true;
  Bytes stream = withSegment(body, level(1), false, &encoded);
  EXPECT_FALSE(encoded);
  EXPECT_EQ(stream.size(), 4 + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), stream.begin() + 4));

  // Forced encoding of a segment that is too short gives only a header of two zero bytes, without
  // lengths, and the body stays plain: 4 + 2 + 4095 = 4101 bytes.
  stream = withSegment(body, level(1), true, &encoded);
  EXPECT_TRUE(encoded);
  ASSERT_EQ(stream.size(), 4 + 2 + body.size());
  EXPECT_EQ(stream[4], 0);
  EXPECT_EQ(stream[5], 0);
  EXPECT_EQ(readSegmentBack(stream, nullptr), body);
}

TEST(SegmentCoding, WideSegmentsHaveWideLengths) {
  // 70000 does not fit in a u16, whose largest value is 65535, while equal bytes compress so well
  // that the encoded length does. The header is then 2 + 4 + 2 = 8 bytes, and the encoded bytes
  // start at offset 12.
  const Bytes body(70000, 0x41);
  const Bytes stream = withSegment(body, level(1), false);
  ASSERT_GT(stream.size(), 12u);
  EXPECT_EQ(stream[4], 0x02);  // original length is a u32
  EXPECT_EQ(stream[5], 0x01);  // zlib
  // Lengths are big-endian: 70000 is 0x00011170, so the four bytes are 00 01 11 70.
  EXPECT_EQ((uint32_t(stream[6]) << 24) | (stream[7] << 16) | (stream[8] << 8) | stream[9], 70000u);
  const size_t encoded = (stream[10] << 8) | stream[11];
  EXPECT_EQ(stream.size(), 12 + encoded);
  EXPECT_EQ(readSegmentBack(stream, nullptr), body);
  // The level matters for writing only; a coder of another level, or none, decodes the same bytes.
  EXPECT_EQ(readSegmentBack(stream, level(3)), body);
}

TEST(SegmentCoding, SavingsDecideCompression) {
  // Random bytes do not compress: plain even at the highest level.
  Bytes noise(5000);
  std::mt19937 random(7);
  for (auto& b : noise) b = uint8_t(random());
  // Starts at a value the coder does not use here, so the check for 0 proves that it was set even
  // though nothing was encoded.
  uint8_t type = 9;
  EXPECT_EQ(level(3)->newEncodedData(noise.data(), noise.size(), type), nullptr);
  EXPECT_EQ(type, 0);
  // 1024 bytes are too short for level 1 (4096) and just long enough for level 2 (1024).
  const Bytes body = compressible(1024);
  EXPECT_EQ(level(1)->newEncodedData(body.data(), body.size(), type), nullptr);
  EXPECT_NE(level(2)->newEncodedData(body.data(), body.size(), type), nullptr);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(level(0)->newEncodedData(body.data(), body.size(), type), nullptr);
}

// The encoder keeps one deflate stream per thread and resets it between segments: its
// bytes must stay those of compress2, whatever came before on the thread (a segment of
// another level, a segment that did not compress).
TEST(SegmentCoding, EncodedBytesAreThoseOfCompress2) {
  Bytes noise(40000);
  std::mt19937 random(11);
  for (auto& b : noise) b = uint8_t(random());
  Bytes mixed = compressible(50000);
  // Bytes 20000 to 28999 become random, so one segment has both parts that compress and parts that
  // do not.
  std::copy(noise.begin(), noise.begin() + 9000, mixed.begin() + 20000);
  const Bytes large = compressible(300000);
  // The order is the point: the level changes between neighbours, and the refused noise is
  // followed by a body that was encoded before. State left over in the stream would show as
  // different bytes.
  const std::vector<std::pair<int, const Bytes*>> sequence = {
      {1, &mixed}, {3, &mixed}, {1, &noise}, {1, &mixed}, {2, &large}, {3, &large}, {1, &mixed}};
  for (const auto& [n, body] : sequence) {
    SCOPED_TRACE(::testing::Message() << "level " << n << ", " << body->size() << " bytes");
    uint8_t type = 0;
    auto encoded = level(n)->newEncodedData(body->data(), body->size(), type);
    // compressBound() gives the worst-case size, so compress2 cannot run out of room, even on the
    // noise.
    Bytes expected(compressBound(uLong(body->size())));
    uLongf length = uLongf(expected.size());
    ASSERT_EQ(compress2(expected.data(), &length, body->data(), uLong(body->size()),
                        CompressionProfile::forLevel(n).zlibLevel),
              Z_OK);
    expected.resize(length);
    // Told apart by address, not content. compress2 succeeds on noise too, but the coder gives
    // null because nothing is saved.
    if (body == &noise) {
      EXPECT_EQ(encoded, nullptr);
      continue;
    }
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(type, kSegmentEncodingZlib);
    // Compared inside EXPECT_TRUE, so a failure does not print two large buffers.
    EXPECT_TRUE(*encoded == expected);
  }
}

TEST(SegmentCoding, ValuesInsideASegmentRunOnInTheOuterStream) {
  Bytes buffer(10000);
  ByteStreamWriter writer(buffer.data(), buffer.size(), ByteStreamCoder::maxCompressionEncoding());
  writer.writeUInt8(1);
  writer.beginEncodedSegment();
  // Each string takes 2 bytes of length and 13 of text, so the segment holds 100 * 15 = 1500
  // bytes. close() then ends the open segment.
  for (int i = 0; i < 100; ++i) writer.writeString(std::string("repeated text"));
  writer.close();
  buffer.resize(writer.length());
  EXPECT_LT(buffer.size(), 1000u);
  // An outer byte follows the segment.
  buffer.push_back(0x77);
  ByteStreamReader reader(buffer.data(), buffer.size(), nullptr, nullptr);
  EXPECT_EQ(reader.readUInt8(), 1);
  EXPECT_EQ(reader.beginEncodedSegment(), 1500u);
  // The 1500 decoded bytes and the outer byte behind them count as one run, so a reader passes
  // from one to the other without a step between.
  EXPECT_EQ(reader.remaining(), 1501u);
  EXPECT_NE(reader.dataResourceReferences(), nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(reader.readString(), "repeated text");
  EXPECT_EQ(reader.remaining(), 1u);
  EXPECT_EQ(reader.readUInt8(), 0x77);
}

Bytes segmentOfType(uint8_t type, const Bytes& payload, uint16_t original) {
  // A zero u32, a byte for narrow lengths, the type, then both lengths as u16. The high byte of
  // the encoded length is fixed at 0, so the payload must be shorter than 256 bytes.
  Bytes stream = {0, 0, 0, 0, 0, type, uint8_t(original >> 8), uint8_t(original), 0, uint8_t(payload.size())};
  for (uint8_t byte : payload) stream.push_back(byte);
  return stream;
}

KLException segmentFailure(const Bytes& stream) {
  ByteStreamReader reader(stream.data(), stream.size(), nullptr, nullptr);
  try {
    reader.readUInt32();
    reader.beginEncodedSegment();
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "segment accepted";
  return KLException("none", "none");
}

TEST(SegmentCoding, DamagedSegmentsAreRefused) {
  Bytes zlibbed(64);
  uLongf length = uLongf(zlibbed.size());
  const Bytes text = compressible(100);
  compress2(zlibbed.data(), &length, text.data(), uLong(text.size()), 9);
  zlibbed.resize(length);
  Bytes corrupt = zlibbed;
  // A zlib stream starts with a two-byte header. Changing bytes 2 and 3 leaves that intact and
  // damages the compressed data behind it.
  corrupt[2] ^= 0xFF;
  corrupt[3] ^= 0x55;

  struct Case {
    const char* name;
    Bytes stream;
    const char* exceptionName;
    const char* reason;
  };
  // The text is 100 bytes long: with 99 announced the output does not fit, with 101 it ends one
  // byte short. The checks after the loop pick cases 0, 1 and 3 by index, so new cases belong at
  // the end.
  const std::vector<Case> cases = {
      {"encrypted", segmentOfType(0x11, {1, 2, 3}, 3), "Data", "Encrypted data"},
      {"unknown type", segmentOfType(2, {1, 2, 3}, 3), "Data", "Unrecognized data compression type"},
      {"longer than said", segmentOfType(1, zlibbed, 99), "Data", "zlib:uncompress encountered a buffer error"},
      {"shorter than said", segmentOfType(1, zlibbed, 101), "Data", "zlib:uncompress returned incorrect amount of bytes"},
      {"corrupt", segmentOfType(1, corrupt, 100), "Data", "zlib:uncompress found corrupt data"},
      {"absurd length", segmentOfType(1, {1, 2}, 0xFFFF), "Data", "zlib:uncompress found corrupt data"},
      {"encoded bytes missing", {0, 0, 0, 0, 0x00, 0x01, 0, 10, 0, 9, 1}, "Data", "reader bytes end of stream"},
      {"header cut", {0, 0, 0, 0, 0x03, 0x01, 0, 10, 0}, "Data", "reader end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KLException e = segmentFailure(c.stream);
    EXPECT_EQ(e.name(), c.exceptionName);
    EXPECT_EQ(e.reason(), c.reason);
  }
  const KLException encrypted = segmentFailure(cases[0].stream);
  EXPECT_EQ(encrypted.details().at(".Explain"), PlistValue("nokey"));
  const KLException unknown = segmentFailure(cases[1].stream);
  EXPECT_TRUE(unknown.details().count("encodingType"));
  EXPECT_TRUE(segmentFailure(cases[3].stream).hasFlag(".DataBad"));
}

// What zlib's uncompress makes of a segment's bytes: the decoded bytes, or the reason
// a reader gives for that outcome.
struct ZlibVerdict {
  Bytes decoded;
  // Empty when the bytes decoded.
  std::string reason;
};

ZlibVerdict zlibVerdict(const Bytes& encoded, uint64_t originalLength) {
  // Deflate cannot expand data more than about 1032 times, so a greater length must be wrong and
  // is refused before any buffer is made for it. Two encoded bytes allow 2 * 1032 + 1024 = 3088,
  // far below an announced 65535.
  if (originalLength > uint64_t(encoded.size()) * 1032 + 1024) return {{}, "zlib:uncompress found corrupt data"};
  // The extra byte gives uncompress a real buffer even for length 0. It is not counted in the
  // length passed on, so it does not hide an overlong stream.
  Bytes decoded(size_t(originalLength) + 1);
  uLongf length = uLongf(originalLength);
  switch (uncompress(decoded.data(), &length, encoded.data(), uLong(encoded.size()))) {
    case Z_OK:
      if (length != originalLength) return {{}, "zlib:uncompress returned incorrect amount of bytes"};
      decoded.resize(length);
      return {decoded, ""};
    case Z_BUF_ERROR:
      return {{}, "zlib:uncompress encountered a buffer error"};
    default:
      return {{}, "zlib:uncompress found corrupt data"};
  }
}

// Records are decoded by a faster decoder than zlib's; on damaged streams and wrong
// lengths it must still give zlib's answer, with zlib's words.
TEST(SegmentCoding, DamagedStreamsDecodeAsZlibDecodesThem) {
  Bytes body = compressible(3000);
  std::mt19937 random(20261216);
  // The 600 random bytes in the middle give the stream literal data as well as repeats, so damage
  // can hit both.
  for (size_t i = 1000; i < 1600; ++i) body[i] = uint8_t(random());
  const auto decoder = ByteStreamCoder::defaultDecoder();
  int decodedCount = 0;
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Bytes encoded(compressBound(uLong(body.size())));
    uLongf length = uLongf(encoded.size());
    // Levels run from 1 to 9 and the kinds of damage go by fives, so each pairing of the two comes
    // up once in 45 rounds.
    ASSERT_EQ(compress2(encoded.data(), &length, body.data(), uLong(body.size()), int(1 + round % 9)), Z_OK);
    encoded.resize(length);
    uint64_t original = body.size();
    switch (round % 5) {
      case 0:  // flipped bytes
        // The value is 1 to 255, never 0, so each flip really changes its byte.
        for (int i = 0, n = 1 + int(random() % 3); i < n; ++i) encoded[random() % encoded.size()] ^= uint8_t(1 + random() % 255);
        break;
      case 1:  // cut short
        // The new size is always smaller than the old one and may be 0.
        encoded.resize(random() % encoded.size());
        break;
      case 2:  // a length a little off
        // The offset runs from -4 to 4, giving 2996 to 3004; an offset of 0 leaves the length
        // right.
        original = original + (random() % 9) - 4;
        break;
      case 3:  // bytes after the stream's end
        for (int i = 0, n = 1 + int(random() % 8); i < n; ++i) encoded.push_back(uint8_t(random()));
        break;
      default:  // intact
        break;
    }
    const ZlibVerdict expected = zlibVerdict(encoded, original);
    try {
      const SegmentBytes decoded = decoder->newDecodedData(encoded.data(), encoded.size(), original, kSegmentEncodingZlib);
      ASSERT_NE(decoded, nullptr);
      // A decoder that accepts what zlib refuses fails here, while one that refuses what zlib
      // accepts fails in the catch block.
      EXPECT_EQ(expected.reason, "");
      EXPECT_TRUE(*decoded == expected.decoded);
      ++decodedCount;
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), expected.reason);
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
  // Each kind gets 800 of the 4000 rounds. The intact ones alone stay below 1000, so some altered
  // streams must decode as well.
  EXPECT_GT(decodedCount, 1000);
}

TEST(SegmentCoding, SegmentInfoReportsTheHeader) {
  const Bytes stream = withSegment(Bytes(70000, 3), level(2), false);
  ByteStreamReader reader(stream.data(), stream.size(), nullptr, nullptr);
  reader.readUInt32();
  const EncodedSegmentInfo info = reader.readEncodedSegmentInfo();
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.originalLength, 70000u);
  // The 12 bytes are the leading u32 and an 8-byte header: type and widths, a u32 and a u16.
  EXPECT_EQ(info.encodedLength, stream.size() - 12);

  // Two zero bytes announce a plain segment without lengths. Its original length is then what
  // remains in the stream, 3 bytes.
  const Bytes plain = {0, 0, 5, 6, 7};
  ByteStreamReader plainReader(plain.data(), plain.size(), nullptr, nullptr);
  const EncodedSegmentInfo plainInfo = plainReader.readEncodedSegmentInfo();
  EXPECT_EQ(plainInfo.type, 0);
  EXPECT_EQ(plainInfo.encodedLength, 0u);
  EXPECT_EQ(plainInfo.originalLength, 3u);
}

TEST(DataCompression, BlobRoundTripsAndRefusesDamage) {
  const Bytes data = compressible(5000);
  auto blob = compressed(data);
  ASSERT_TRUE(blob);
  // The blob ends with the original length as eight big-endian bytes.
  EXPECT_EQ(loadBigEndian64(blob->data() + blob->size() - 8), 5000u);
  EXPECT_EQ(uncompressed(*blob), data);
  EXPECT_EQ(uncompressed(*compressed(Bytes())), Bytes());
  // Anything shorter than those eight bytes cannot even hold the length.
  for (size_t n = 0; n <= 7; ++n) EXPECT_EQ(uncompressed(Bytes(blob->begin(), blob->begin() + n)), std::nullopt) << n;
  Bytes wrongLength = *blob;
  // Turns the stored 5000 into 5001, which the decoded bytes do not match.
  wrongLength.back() ^= 1;
  EXPECT_EQ(uncompressed(wrongLength), std::nullopt);
  Bytes huge = *blob;
  // Changes the top byte of the length, so the blob claims about 9 * 10^18 bytes and must be
  // refused.
  huge[huge.size() - 8] = 0x7F;
  EXPECT_EQ(uncompressed(huge), std::nullopt);
  Bytes corrupt = *blob;
  corrupt[3] ^= 0xFF;
  EXPECT_EQ(uncompressed(corrupt), std::nullopt);
}

// A reader that walks a stream the way a record reader does: values, an object,
// an array, a salad and a segment, each read whatever the bytes say.
struct Counters {
  uint16_t c[2] = {0, 0};
};
class Small : public ReadableContent {
 public:
  // The u32 is read by the initializer, before the string read in the body; that is the order in
  // which the stream holds them.
  explicit Small(ByteStreamReader& reader) : value_(reader.readUInt32()) { reader.readString(); }
  uint32_t value_;
};

void readEverything(ByteStreamReader& reader) {
  static const SaladRecipe<Counters> recipe("fuzz", {saladField<kValueUInt16>(1, 0), saladField<kValueUInt16>(2, 2)});
  // The reads from here on follow the writes in goodStream() one for one; change both together.
  reader.readVersionForObject("Fuzz", 0, 255);
  reader.readUInt48();
  reader.readDate();
  reader.readString();
  reader.readData();
  reader.readObjectOfReadableClass<Small>();
  reader.readObjectArrayOfClass<Small>();
  reader.readStringArray();
  Counters counters;
  reader.readValueSalad(counters, recipe);
  reader.readCString();
  reader.beginEncodedSegment();
  // Each round takes at least the one byte or raises, so the loop ends whatever the bytes say.
  while (reader.remaining() > 0) {
    reader.readString();
    reader.readUInt8();
  }
}

Bytes goodStream() {
  Bytes buffer(4000);
  ByteStreamWriter writer(buffer.data(), buffer.size(), level(3));
  writer.writeUInt8(2);
  writer.writeUInt48(77);
  writer.writeDate(std::nullopt);
  // 0xFF never occurs in valid UTF-8. The intact stream must read without an exception, so such a
  // string has to be accepted.
  writer.writeString(std::string("name\xFF"));
  writer.writeData(PlistData{1, 2, 3});
  // An object starts with its length: 4 bytes for the u32 and 2 + 2 for "ab" make 8.
  writer.writeUInt16(8);
  writer.writeUInt32(5);
  writer.writeString(std::string("ab"));
  // An array of one object, whose length is 6: a u32 and the 2 length bytes of an empty string.
  writer.writeUInt16(1);
  writer.writeUInt16(6);
  writer.writeUInt32(6);
  writer.writeString(std::string());
  writer.writeStringArray(std::vector<std::string>{"x"});
  // The size is given because the literal contains zero bytes.
  writer.writeBytes("\x00\x08\x01\x00\x01\x02\x00\x02\x00", 9);
  writer.writeCString("c");
  writer.beginEncodedSegment();
  // 40 * (2 + 12 + 1) = 600 bytes, well over the 64 that level 3 asks for, so damage can also fall
  // on compressed data.
  for (int i = 0; i < 40; ++i) {
    writer.writeString(std::string("segment text"));
    writer.writeUInt8(uint8_t(i));
  }
  writer.close();
  buffer.resize(writer.length());
  return buffer;
}

TEST(SegmentCoding, MutatedStreamsRaiseOrReadNeverCrash) {
  const Bytes good = goodStream();
  {
    ByteStreamReader reader(good.data(), good.size(), nullptr, nullptr);
    // If the intact stream already raised, the damaged rounds would stop at the same place and
    // test little beyond it.
    ASSERT_NO_THROW(readEverything(reader));
  }
  std::mt19937 random(20261213);
  int raised = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = good;
    switch (round % 4) {
      case 0:  // random flips
        for (int i = 0, n = 1 + int(random() % 4); i < n; ++i) bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
        break;
      case 1:  // truncation
        bytes.resize(random() % bytes.size());
        break;
      case 2: {  // a random length written over a random place
        // Stops at the last but one byte, so that at + 1 stays inside the stream.
        const size_t at = random() % (bytes.size() - 1);
        bytes[at] = uint8_t(random());
        bytes[at + 1] = uint8_t(random());
        break;
      }
      default:  // random bytes after an intact prefix
        for (size_t i = random() % bytes.size(); i < bytes.size(); ++i) bytes[i] = uint8_t(random());
        break;
    }
    // An exact-size heap copy lets the address sanitizer see any read past the end.
    auto exact = std::make_shared<Bytes>(bytes);
    ByteStreamReader reader(exact->data(), exact->size(), nullptr, exact);
    try {
      readEverything(reader);
    } catch (const KLException& e) {
      ++raised;
      // Refusals have to be one of these two kinds. Any exception that is not a KLException passes
      // the handler and fails the test.
      EXPECT_TRUE(e.name() == "Data" || e.name() == "Date") << e.reason();
    }
  }
  EXPECT_GT(raised, 0);
}

}  // namespace
}  // namespace kavrell
