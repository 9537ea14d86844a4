/*
 * Checks data records from both ends: NewDataPackage writes them, DataPackage reads them back.
 * Some tests build record bytes by hand with zeroRunRecord and dataRecord, so that exact flags,
 * lengths and trailing bytes can be chosen; others send blocks through a memory sink or a real
 * file, with and without compression. The rest cover comparison, the shared zero buffers, copying,
 * size estimates and what happens to oversized or damaged records.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/package/DataPackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/RollingChecksum.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// A record of another type fails the expectation but does not stop the test, so the caller then
// gets a null pointer.
std::shared_ptr<DataPackage> decodeData(const std::vector<uint8_t>& bytes) {
  auto record = std::dynamic_pointer_cast<DataPackage>(decode(bytes));
  EXPECT_TRUE(record);
  return record;
}

std::vector<uint8_t> written(NewDataPackage& record) { return contentOf(*record.theEnvelopePlease()); }

// Builds a record with flag 0x0040 by hand: eight header bytes, the big-endian length, then
// extraBytes filler bytes. Just the low byte of number is stored, so numbers have to stay below
// 256.
std::vector<uint8_t> zeroRunRecord(uint32_t number, uint32_t length, size_t extraBytes) {
  std::vector<uint8_t> bytes(12 + extraBytes, 0);
  bytes[1] = 1;
  bytes[5] = uint8_t(number);
  bytes[7] = 0x40;
  // The highest byte goes first: a length of 5000 (0x1388) becomes 00 00 13 88.
  for (int i = 0; i < 4; ++i) bytes[8 + i] = uint8_t(length >> (24 - 8 * i));
  // Eight filler bytes run from 0xA0 to 0xA7, which read back as the checksum 0xA0A1A2A3A4A5A6A7.
  for (size_t i = 0; i < extraBytes; ++i) bytes[12 + i] = uint8_t(0xA0 + i);
  return bytes;
}

// A record header (version 0, type 1) with the given number and flags, then the body.
std::vector<uint8_t> dataRecord(uint8_t number, uint16_t flags, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes(8 + body.size(), 0);
  bytes[1] = 1;
  bytes[5] = number;
  // The flags are big-endian too: 0x0082 is stored as 00 82.
  bytes[6] = uint8_t(flags >> 8);
  bytes[7] = uint8_t(flags);
  std::copy(body.begin(), body.end(), bytes.begin() + 8);
  return bytes;
}

// The standard fixes the output of mt19937 for a given seed, so a failing test repeats with the
// same bytes on every platform.
std::vector<uint8_t> randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = uint8_t(generator() % 5);  // compressible
  return bytes;
}

// Writes each form a block can take and compares flags, length, bytes and checksum after reading.
// Three zero bytes are expected to stay a plain body, since the four-byte length of a zero run
// would be longer, while 4096 zeros become a run with flag 0x0040.
TEST(DataPackageTest, FormsReadBack) {
  auto sink = std::make_shared<MemorySink>();
  const std::vector<uint8_t> block = randomBytes(1000, 1);
  const std::vector<uint8_t> zeros(4096, 0);
  struct Case {
    const char* name;
    const uint8_t* data;
    uint64_t length;
    bool unallocated;
    uint16_t storedFlags;
  } cases[] = {
      {"plain", block.data(), block.size(), false, 0},
      {"short zeros", zeros.data(), 3, false, 0},
      {"zero run", zeros.data(), zeros.size(), false, 0x0040},
      {"unallocated", nullptr, 3 << 20, true, 0x0140},
  };
  for (const Case& c : cases) {
    NewDataPackage record(sink);
    record.setNumber(5);
    if (c.unallocated) {
      record.setUnallocatedLength(c.length);
    } else {
      record.setData(c.data, c.length);
    }
    auto read = decodeData(written(record));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->flags(), c.storedFlags) << c.name;
    EXPECT_EQ(read->length(), c.length) << c.name;
    // Unallocated space counts as a zero run as well, because its stored flags 0x0140 include
    // 0x0040.
    EXPECT_EQ(read->isZeroRun(), (c.storedFlags & 0x40) != 0) << c.name;
    const uint8_t* bytes = read->data();
    // The unallocated case has no source bytes to compare with. Its 3145728 bytes fit the largest
    // zero buffer, so data() can still hand them out.
    if (c.data) {
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.length), std::vector<uint8_t>(c.data, c.data + c.length))
          << c.name;
    } else {
      EXPECT_TRUE(BytesAreAllZero(bytes, c.length)) << c.name;
    }
    RollingChecksum expected;
    const uint64_t sum = c.data ? expected.calculate(c.data, c.length) : expected.calculateZerosOfLength(c.length);
    EXPECT_EQ(read->checksum(), sum) << c.name;
  }
}

// A bare eight-byte header leaves no body. Comparing it with a null pointer works because
// equalsData stops at the zero length before it would reach memcmp.
TEST(DataPackageTest, EmptySegmentReadsAsLengthZero) {
  auto read = decodeData({0, 1, 0, 0, 0, 1, 0, 0});
  EXPECT_EQ(read->length(), 0u);
  EXPECT_TRUE(read->equalsData(nullptr, 0));
  EXPECT_EQ(read->checksum(), 0u);
}

// Seven or nine trailing bytes are ignored and the checksum is computed from the length; with
// exactly eight, the stored value is returned as it stands.
TEST(DataPackageTest, ZeroRunChecksumIsStoredOnlyAsExactlyEightBytes) {
  RollingChecksum zeros;
  const uint64_t computed = zeros.calculateZerosOfLength(5000);
  struct Case {
    size_t extra;
    uint64_t expected;
  } cases[] = {{0, computed}, {7, computed}, {8, 0xA0A1A2A3A4A5A6A7ull}, {9, computed}};
  for (const Case& c : cases) {
    auto read = decodeData(zeroRunRecord(1, 5000, c.extra));
    EXPECT_EQ(read->length(), 5000u) << c.extra;
    EXPECT_EQ(read->checksum(), c.expected) << c.extra;
  }
}

// Pairs records that differ in one respect at a time: number, length, the unallocated flag, or
// zeros held as a run against zeros held as bytes.
TEST(DataPackageTest, ComparingContent) {
  const std::vector<uint8_t> zeros(300, 0);
  std::vector<uint8_t> ones(300, 1);
  auto run7 = decodeData(zeroRunRecord(7, 300, 0));
  auto run8 = decodeData(zeroRunRecord(8, 300, 0));
  auto run8Longer = decodeData(zeroRunRecord(8, 301, 0));
  auto plainZeros = decodeData(dataRecord(9, 0, zeros));
  auto plainOnes = decodeData(dataRecord(7, 0, ones));
  std::vector<uint8_t> unallocatedBytes = zeroRunRecord(7, 300, 0);
  // Byte 6 is the high byte of the flags, so this turns 0x0040 into 0x0140.
  unallocatedBytes[6] = 0x01;
  auto unallocated = decodeData(unallocatedBytes);

  EXPECT_TRUE(run7->equalsData(zeros.data(), zeros.size()));
  EXPECT_FALSE(run7->equalsData(ones.data(), ones.size()));
  EXPECT_FALSE(run7->equalsData(zeros.data(), 299));
  EXPECT_TRUE(plainOnes->equalsData(ones.data(), ones.size()));
  // The record was built from a copy of the vector, so it still holds 1 here; a difference in the
  // last byte must be noticed.
  ones[299] = 2;
  EXPECT_FALSE(plainOnes->equalsData(ones.data(), ones.size()));

  // Content equality ignores the record number, whereas isEqual on the next line requires it to
  // match.
  EXPECT_TRUE(run7->equalsDataInPackage(*run8));
  EXPECT_FALSE(run7->isEqual(*run8));
  EXPECT_FALSE(run8->equalsDataInPackage(*run8Longer));
  EXPECT_TRUE(run7->equalsDataInPackage(*plainZeros));
  EXPECT_TRUE(plainZeros->equalsDataInPackage(*run7));
  EXPECT_FALSE(plainZeros->equalsDataInPackage(*plainOnes));
  // Number and length agree here, so the unallocated flag alone makes the two differ.
  EXPECT_FALSE(unallocated->equalsDataInPackage(*run7));
  EXPECT_TRUE(plainOnes->isEqual(*plainOnes));
  EXPECT_FALSE(plainOnes->isEqual(*run7));  // same number, other content
  // Number 7 gives the base hash 14, and 14 exclusive-or 300 is 290.
  EXPECT_EQ(run7->hash(), (7u * 2) ^ 300u);
}

TEST(DataPackageTest, KnownChecksumsThatDifferDecideWithoutComparing) {
  // A stripped record: zeros standing in for 64 bytes whose checksum it keeps.
  auto stripped = decodeData(zeroRunRecord(1, 64, 8));
  auto plainZeros = decodeData(dataRecord(2, 0, std::vector<uint8_t>(64, 0)));
  // Only the stripped record's checksum is known so far: the bytes decide.
  EXPECT_TRUE(stripped->equalsDataInPackage(*plainZeros));
  // Called for its side effect: the computed sum is cached, so knownChecksum reports it from now
  // on. It differs from the filler value that the stripped record stores.
  plainZeros->checksum();
  // Both known and different: the records differ without a byte comparison.
  EXPECT_FALSE(stripped->equalsDataInPackage(*plainZeros));
  EXPECT_FALSE(plainZeros->equalsDataInPackage(*stripped));
}

// Requests of 40000 and 200000 both need the 262144-byte buffer and must share it, while 100 and
// 16777216 get the smallest and the largest.
TEST(DataPackageTest, SharedZeroBuffers) {
  const uint8_t* small = DataPackage::retainZeros(100);
  const uint8_t* first = DataPackage::retainZeros(40000);
  const uint8_t* second = DataPackage::retainZeros(200000);
  const uint8_t* large = DataPackage::retainZeros(16777216);
  EXPECT_EQ(first, second);
  EXPECT_NE(small, first);
  EXPECT_NE(large, first);
  EXPECT_TRUE(BytesAreAllZero(second, 262144));
  // The shared buffer is returned twice because it was taken twice; each retain needs its own
  // release.
  for (const uint8_t* buffer : {small, first, second, large}) DataPackage::releaseZeros(buffer);
  DataPackage::releaseZeros(nullptr);
  try {
    // One byte more than the largest buffer holds.
    DataPackage::retainZeros(16777217);
    ADD_FAILURE() << "oversized zero run accepted";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "zero run too long");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

// The largest length the field can hold must decode and give a checksum without memory for the
// run; asking for the bytes is what fails.
TEST(DataPackageTest, HugeZeroRunFromTheFileIsNotAllocated) {
  auto read = decodeData(zeroRunRecord(3, 0xFFFFFFFF, 0));
  EXPECT_EQ(read->length(), 0xFFFFFFFFull);
  EXPECT_NE(read->checksum(), 0u);  // closed form, no memory
  try {
    read->data();
    ADD_FAILURE() << "4 GiB zero buffer handed out";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    // retainZeros is static and knows no record, so the number has to come from data(), which adds
    // it to the exception on the way out.
    EXPECT_EQ(e.details().at("PkgNumber"), PlistValue(uint32_t(3)));
  }
}

// The 37 bytes cover both loops, four whole words and a tail of five, and a single nonzero byte is
// moved through every offset.
TEST(DataPackageTest, BytesAreAllZeroChecksEveryByte) {
  std::vector<uint8_t> bytes(37, 0);
  EXPECT_TRUE(BytesAreAllZero(bytes.data(), bytes.size()));
  EXPECT_TRUE(BytesAreAllZero(nullptr, 0));
  for (size_t at = 0; at < bytes.size(); ++at) {
    bytes[at] = 0x80;
    EXPECT_FALSE(BytesAreAllZero(bytes.data(), bytes.size())) << at;
    // The prefix ends just before the nonzero byte, so a scan that read past its length would fail
    // here.
    EXPECT_TRUE(BytesAreAllZero(bytes.data(), at)) << at;
    bytes[at] = 0;
  }
}

TEST(DataPackageTest, CopiesTakeTheContentUnderBitEight) {
  auto sink = std::make_shared<MemorySink>();
  const std::vector<uint8_t> block = randomBytes(500, 2);
  const std::vector<uint8_t> recordBytes = dataRecord(4, 0x0082, block);
  std::shared_ptr<DataPackage> source = decodeData(recordBytes);

  // This mask selects number, flags and contents, so writing the copy must give back the source
  // record byte for byte.
  NewDataPackage withContent(*source, kCopyPackageNumber | kCopyPackageFlags | kCopyPackageContents, sink);
  source.reset();  // the copy keeps the bytes it points into alive
  EXPECT_EQ(withContent.number(), 4u);
  EXPECT_EQ(withContent.flags(), 0x0082);
  EXPECT_EQ(written(withContent), recordBytes);

  NewDataPackage withoutContent(*decodeData(recordBytes), kCopyPackageNumber, sink);
  // The mask leaves the contents out, so the copy has neither length nor bytes.
  EXPECT_EQ(withoutContent.length(), 0u);
  EXPECT_EQ(withoutContent.data(), nullptr);

  std::vector<uint8_t> unallocatedBytes = zeroRunRecord(6, 70000, 0);
  unallocatedBytes[6] = 0x01;
  // The decoded source is a temporary that is gone after this statement; the copy must be able to
  // write the record without it. Mask 0x00B sets bits 0x001, 0x002 and 0x008.
  NewDataPackage unallocated(*decodeData(unallocatedBytes), 0x00B, sink);
  EXPECT_EQ(unallocated.data(), nullptr);
  EXPECT_EQ(written(unallocated), unallocatedBytes);

  NewDataPackage zeroRun(*decodeData(zeroRunRecord(6, 70000, 0)), 0x00B, sink);
  EXPECT_NE(zeroRun.data(), nullptr);  // a shared zero buffer
  EXPECT_EQ(written(zeroRun), zeroRunRecord(6, 70000, 0));

  NewDataPackage copyOfCopy(withContent, kCopyPackageContents, sink);
  // Equal pointers show that copying a copy shares the bytes and does not duplicate them.
  EXPECT_EQ(copyOfCopy.data(), withContent.data());
}

TEST(DataPackageTest, SizeEstimates) {
  auto sink = std::make_shared<MemorySink>();
  const std::vector<uint8_t> block(100, 1);
  NewDataPackage record(sink);
  record.setData(block.data(), 2);
  // Two bytes are estimated at 12, not 10, whereas 100 bytes give 108: the eight-byte header plus
  // the body.
  EXPECT_EQ(record.sizeEstimate(), 12u);
  record.setData(block.data(), 100);
  EXPECT_EQ(record.sizeEstimate(), 108u);
  record.setUnallocatedLength(16 << 20);
  // For a run the size does not depend on its length: eight header bytes plus the four-byte
  // length.
  EXPECT_EQ(record.sizeEstimate(), 12u);
  EXPECT_EQ(record.type(), kPackageTypeData);
  EXPECT_EQ(record.indexClass(), kPackageClassData);
}

TEST(DataPackageTest, ZeroRunTooLongForItsFieldIsRefused) {
  auto sink = std::make_shared<MemorySink>();
  NewDataPackage record(sink);
  // One more than a 32-bit length can hold. The setter stands outside the try block, so the
  // refusal has to come from building the envelope.
  record.setUnallocatedLength(0x100000000ull);
  try {
    record.theEnvelopePlease();
    ADD_FAILURE() << "4 GiB run written";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
  }
}

// The parameter says whether the sink gets a compressing encoder.
class DataPackageFileTest : public ::testing::TestWithParam<bool> {};

// Writes five blocks and one unallocated range back to back, then reads each at its remembered
// position and checks number, bytes and checksum.
TEST_P(DataPackageFileTest, RoundTripThroughAFile) {
  const bool compressed = GetParam();
  testing::TemporaryFolder folder;
  WBFileContentRef file = WBFileContent::contentOfPath(folder.at("repository.data"));
  file->openForUpdating();
  auto sink = std::make_shared<FileSink>(file);
  if (compressed) sink->setByteStreamEncoder(ByteStreamCoder::maxCompressionEncoding());

  std::vector<std::vector<uint8_t>> blocks = {randomBytes(32768, 3), std::vector<uint8_t>(32768, 0),
                                              randomBytes(1, 4), std::vector<uint8_t>(2, 0), randomBytes(777, 5)};
  std::vector<uint64_t> positions;
  uint64_t position = 64;
  for (size_t i = 0; i < blocks.size(); ++i) {
    NewDataPackage record(sink);
    record.setNumber(uint32_t(100 + i));
    record.setData(blocks[i].data(), blocks[i].size());
    SinkEnvelopeRef envelope = record.theEnvelopePlease();
    sink->writeEnvelope(*envelope, position);
    positions.push_back(position);
    // The caller chooses the positions, so each record starts where the physical length of the one
    // before it ends. That length has to match what was written, or later records would be read
    // from the wrong place.
    position += envelope->physicalLength();
  }
  NewDataPackage hole(sink);
  hole.setNumber(200);
  hole.setUnallocatedLength(1 << 24);
  // The position is not advanced after this write, so it still names the unallocated record when
  // that is read at the end.
  sink->writeEnvelope(*hole.theEnvelopePlease(), position);

  auto source = std::make_shared<FileSource>(file);
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto record = std::dynamic_pointer_cast<DataPackage>(
        ContentPackage::decodePackageFromEnvelope(*source->sourceEnvelopeAt(positions[i]), nullptr));
    ASSERT_TRUE(record) << i;
    EXPECT_EQ(record->number(), 100 + i);
    EXPECT_TRUE(record->equalsData(blocks[i].data(), blocks[i].size())) << i;
    RollingChecksum expected;
    EXPECT_EQ(record->checksum(), expected.calculate(blocks[i].data(), blocks[i].size())) << i;
  }
  // The first block is 32768 bytes with values from 0 to 4, which compress well, so its record
  // must carry the encoded flag.
  if (compressed) {
    auto first = ContentPackage::decodePackageFromEnvelope(*source->sourceEnvelopeAt(positions[0]), nullptr);
    EXPECT_TRUE(first->hasFlags(kPackageFlagEncodedSegment));
  }
  auto unallocated = std::dynamic_pointer_cast<DataPackage>(
      ContentPackage::decodePackageFromEnvelope(*source->sourceEnvelopeAt(position), nullptr));
  ASSERT_TRUE(unallocated);
  EXPECT_TRUE(unallocated->isUnallocated());
  EXPECT_EQ(unallocated->length(), 1u << 24);
}

INSTANTIATE_TEST_SUITE_P(Compression, DataPackageFileTest, ::testing::Values(false, true));

// Damaged records must give a record or a KLException, never a crash or a read
// outside the record (run under AddressSanitizer).
TEST(DataPackageTest, DamagedRecordsNeverCrash) {
  auto plainSink = std::make_shared<MemorySink>();
  auto packedSink = std::make_shared<MemorySink>();
  packedSink->setByteStreamEncoder(ByteStreamCoder::maxCompressionEncoding());
  const std::vector<uint8_t> block = randomBytes(300, 6);
  std::vector<std::vector<uint8_t>> records;
  for (auto& sink : {plainSink, packedSink}) {
    NewDataPackage record(sink);
    record.setNumber(12);
    record.setData(block.data(), block.size());
    records.push_back(written(record));
  }
  // The eight extra bytes also put the stored checksum of a zero run in the path of the damage.
  records.push_back(zeroRunRecord(5, 1000, 8));
  size_t decoded = 0;
  size_t refused = 0;
  for (const auto& bytes : records) {
    testing::forEachDamagedCopy(bytes, 0, {0x01, 0x80, 0xFF}, [&](const std::vector<uint8_t>& damaged) {
      try {
        auto record = decode(damaged);
        if (auto data = std::dynamic_pointer_cast<DataPackage>(record)) {
          data->checksum();
          // Damage can turn a record into a zero run that claims up to 4 GiB, for which data()
          // throws; such records are counted as decoded without asking for their bytes.
          if (data->length() <= DataPackage::kZeroBufferSizes[2]) {
            const uint8_t* bytes = data->data();
            // Volatile forces the reads to happen; without it the compiler could drop the loop and
            // with it the check on the memory.
            volatile uint8_t sink = 0;
            for (uint64_t i = 0; i < data->length(); i += 97) sink = sink + bytes[i];
          }
        }
        ++decoded;
      } catch (const KLException&) {
        ++refused;
      }
    });
  }
  // Both counts must be above zero, otherwise the damage would have exercised just one of the two
  // outcomes.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kavrell
