/*
 * Checks the record header, the flag operations and the table of reader classes against exact
 * bytes. Writer tests fill a NewDataPackage over a MemorySink, ask for its envelope and compare
 * the content with expected hex; reader tests feed hand-made bytes to decode or straight to
 * initWithReader. Refusal tests look at the exception's name, flags and details as well as the
 * refusal. The reader class table is shared by all tests, so a test that replaces an entry does it
 * through ScopedReaderClass, which restores the entry at the end of its scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/ListPackage.h"
#include "repository/package/NewContentPackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// A reader class with nothing beyond the header, for the base behaviour.
class HeaderOnlyRecord : public ContentPackage {
 public:
  uint8_t type() const override { return kPackageTypeSession; }
};

// A reader class that answers another object in its own place.
class SubstitutingRecord : public ContentPackage {
 public:
  uint8_t type() const override { return kPackageTypeSession; }
  // The base call consumes the number and flags first. The version is already set by then, so it
  // can be carried over; the number and flags are not copied to the replacement.
  void initWithReader(ByteStreamReader& reader) override {
    ContentPackage::initWithReader(reader);
    auto replacement = std::make_shared<HeaderOnlyRecord>();
    replacement->setVersion(version());
    substituteWith(replacement);
  }
};

// Registers a reader class for the session type for one test, then puts back what was there.
class ScopedReaderClass {
 public:
  // The initializer fetches the current entry before the body overwrites it; the other order would
  // save the test's own class.
  ScopedReaderClass(uint8_t type, ContentPackage::ReaderClass make)
      : type_(type), saved_(ContentPackage::readerClassForType(type)) {
    ContentPackage::registerReaderClass(type, std::move(make));
  }
  // Runs also when a failed ASSERT leaves the test early, so later tests still find the earlier
  // entry.
  ~ScopedReaderClass() {
    ContentPackage::registerReaderClass(type_, saved_);
  }

 private:
  uint8_t type_;
  ContentPackage::ReaderClass saved_;
};

TEST(RecordTest, IndexClassesAndTheirNames) {
  // The index is the record type. Types 0-6 come from the table; 7 and 8 lie just past its end and
  // must fall back to 4.
  const uint8_t expected[] = {4, 1, 0, 2, 3, 3, 0, 4, 4};
  for (uint8_t type = 0; type < sizeof expected; ++type) {
    EXPECT_EQ(indexClassForPackageType(type), expected[type]) << int(type);
  }
  EXPECT_EQ(indexClassForPackageType(255), kPackageClassUnassigned);
  const std::pair<int, const char*> names[] = {{0, "Other"},      {1, "Data"},       {2, "File"},
                                               {3, "Directory"},  {4, "Unassigned"}, {5, "Unknown(5)"},
                                               {-1, "Unknown(-1)"}};
  for (const auto& [indexClass, name] : names) EXPECT_EQ(PackageClassName(indexClass), name);
}

TEST(RecordTest, HeaderBytesAsWritten) {
  const uint8_t threeBytes[] = {'a', 'b', 'c'};
  const uint8_t zeros[5] = {};
  struct Case {
    const char* name;
    const uint8_t* data;
    uint64_t length;
    bool unallocated;
    uint16_t flags;
    // The whole envelope content: version, type, number, flags, body. For the masked case 0xF0BE &
    // 0x0FC3 gives 0x0082; for five zeros the given 0x0002 joins the zero-run bit 0x0040 to make
    // 0x0042, and the body shrinks to the length 5.
    const char* expected;
  } cases[] = {
      {"plain", threeBytes, 3, false, 0, "00 01 01020304 0000 616263"},
      // Only bits 0x0FC3 reach a header whose body stays plain.
      {"masked flags", threeBytes, 3, false, 0xF0BE, "00 01 01020304 0082 616263"},
      {"three zeros stay bytes", zeros, 3, false, 0, "00 01 01020304 0000 000000"},
      {"four zeros are a run", zeros, 4, false, 0, "00 01 01020304 0040 00000004"},
      {"five zeros are a run", zeros, 5, false, 0x0002, "00 01 01020304 0042 00000005"},
      {"empty data", threeBytes, 0, false, 0, "00 01 01020304 0000"},
      {"no data", nullptr, 0, false, 0, "00 01 01020304 0040 00000000"},
      {"unallocated", nullptr, 0x10000, true, 0, "00 01 01020304 0140 00010000"},
  };
  auto sink = std::make_shared<MemorySink>();
  for (const Case& c : cases) {
    NewDataPackage record(sink);
    record.setNumber(0x01020304);
    record.setAllFlagsTo(c.flags);
    // With neither setter called the record is written as a zero run of length 0, flags 0x0040.
    // That differs from setData with a valid pointer and length 0, which leaves the flags clear
    // and the body empty.
    if (c.unallocated) {
      record.setUnallocatedLength(c.length);
    } else if (c.data) {
      record.setData(c.data, c.length);
    }
    EXPECT_EQ(contentOf(*record.theEnvelopePlease()), hex(c.expected)) << c.name;
    EXPECT_FALSE(record.hasFlags(kPackageFlagEncodedSegment)) << c.name;
  }
}

TEST(RecordTest, EncodedBodySetsBitZeroAndStoresTheWholeFlagsWord) {
  auto sink = std::make_shared<MemorySink>();
  sink->setByteStreamEncoder(ByteStreamCoder::maxCompressionEncoding());
  std::vector<uint8_t> block(4096);
  // The values run 1 to 7 and repeat, so the block is never taken for a zero run, yet compresses
  // far below its 4096 bytes.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i % 7 + 1);
  NewDataPackage record(sink);
  record.setNumber(77);
  record.setAllFlagsTo(0x1000);  // in memory only, outside the stored mask
  record.setData(block.data(), block.size());
  SinkEnvelopeRef envelope = record.theEnvelopePlease();
  std::vector<uint8_t> content = contentOf(*envelope);
  ASSERT_LT(content.size(), 1000u);
  // The flags word is big-endian at offset 6: 0x1000 with bit 0 added is 0x1001, stored as 10 01.
  // Bit 12 is outside kStoredFlagsMask, so seeing it here proves that the whole word was rewritten
  // after encoding.
  EXPECT_EQ(content[6], 0x10);
  EXPECT_EQ(content[7], 0x01);
  // Bit 0 is set in the writer's memory too, but only while the envelope is being made, so it is
  // tested after theEnvelopePlease.
  EXPECT_TRUE(record.hasFlags(kPackageFlagEncodedSegment));

  auto read = std::dynamic_pointer_cast<DataPackage>(decode(content));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->number(), 77u);
  EXPECT_EQ(read->flags(), 0x1001);
  EXPECT_TRUE(read->equalsData(block.data(), block.size()));

  // The same record through a sink that does not compress has bit 0 clear again.
  NewDataPackage plain(std::make_shared<MemorySink>());
  plain.setNumber(77);
  plain.setData(block.data(), block.size());
  // The 8-byte header plus the untouched 4096 bytes: 4104 in all.
  EXPECT_EQ(plain.theEnvelopePlease()->contentLength(), 8u + block.size());
  EXPECT_FALSE(plain.hasFlags(kPackageFlagEncodedSegment));
}

TEST(RecordTest, InvalidTypesAreRefused) {
  // Type 0 is the base value, 7 is the first above kHighestPackageType. The header is complete in
  // each case, so only the type can cause the refusal.
  for (uint8_t type : {0, 7, 200, 255}) {
    try {
      decode({0, type, 0, 0, 0, 9, 0, 0, 1, 2});
      ADD_FAILURE() << "type " << int(type) << " accepted";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_EQ(e.reason(), "invalid package type");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
      EXPECT_TRUE(e.details().count("PkgType"));
    }
  }
}

TEST(RecordTest, RecordsShorterThanTheirHeaderAreRefused) {
  const std::vector<uint8_t> header = {0, 1, 0, 0, 0, 9, 0, 0x40};
  // Lengths 0 to 7 cut the header at every possible place, including an empty record and a cut
  // inside the number or flags.
  for (size_t length = 0; length < header.size(); ++length) {
    try {
      decode(std::vector<uint8_t>(header.begin(), header.begin() + length));
      ADD_FAILURE() << "length " << length << " accepted";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data") << length;
      EXPECT_TRUE(e.hasFlag(".DataBad")) << length;
    }
  }
  // A zero run without its length: the number read so far goes with the failure.
  try {
    // Flag 0x0040 calls for a four-byte length, but only two bytes follow the header.
    decode({0, 1, 0, 0, 0, 9, 0, 0x40, 0, 0});
    ADD_FAILURE() << "cut zero run accepted";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    EXPECT_EQ(e.details().at("PkgType"), PlistValue(std::string("Data")));
    EXPECT_EQ(e.details().at("PkgNumber"), PlistValue(uint32_t(9)));
  }
}

TEST(RecordTest, FlagTests) {
  auto sink = std::make_shared<MemorySink>();
  NewDataPackage record(sink);
  // hasFlags asks whether all the given bits are set, which holds for an empty mask; hasAnyFlags
  // asks for at least one, which an empty mask cannot give.
  EXPECT_TRUE(record.hasFlags(0));
  EXPECT_FALSE(record.hasAnyFlags(0));
  record.setFlags(0x0102);
  // setFlags adds to the bits already there instead of replacing them: 0x0102 and 0x0040 make
  // 0x0142.
  record.setFlags(0x0040);
  EXPECT_EQ(record.flags(), 0x0142);
  EXPECT_TRUE(record.hasFlags(0x0102));
  // Bit 0 is missing, so 0x0103 fails as a whole, while 0x0003 below passes on bit 1 alone.
  EXPECT_FALSE(record.hasFlags(0x0103));
  EXPECT_TRUE(record.hasAnyFlags(0x0003));
  record.clearFlags(0x0100);
  EXPECT_EQ(record.flags(), 0x0042);

  // The reader side must treat an empty mask the same way, even before anything has been read.
  HeaderOnlyRecord read;
  EXPECT_TRUE(read.hasFlags(0));
  EXPECT_FALSE(read.hasAnyFlags(0));
}

TEST(RecordTest, CopyingMaskTakesNumberAndFlags) {
  auto sink = std::make_shared<MemorySink>();
  NewDataPackage source(sink);
  source.setNumber(41);
  source.setAllFlagsTo(0x0082);
  // Each case pairs a mask with the expected number and flags. Parts not selected keep their zero
  // defaults, so mask 2 yields number 0 with flags 0x0082.
  const std::pair<uint32_t, std::pair<uint32_t, uint16_t>> cases[] = {
      {0, {0, 0}}, {1, {41, 0}}, {2, {0, 0x0082}}, {3, {41, 0x0082}}};
  for (const auto& [mask, expected] : cases) {
    NewContentPackage copy(source, mask, sink);
    EXPECT_EQ(copy.number(), expected.first) << mask;
    EXPECT_EQ(copy.flags(), expected.second) << mask;
    EXPECT_EQ(copy.envelopeSink(), sink);
    // The base writer does not take over the source's type: it stays 0, which maps to the
    // unassigned class.
    EXPECT_EQ(copy.type(), 0);
    EXPECT_EQ(copy.indexClass(), kPackageClassUnassigned);
  }
}

TEST(RecordTest, BaseEqualityIsByNumber) {
  // These bytes begin at the number, since initWithReader takes up the record after the version
  // and type. Both carry number 5 and differ only in the flags.
  const std::vector<uint8_t> first = {0, 0, 0, 5, 0, 0};
  const std::vector<uint8_t> second = {0, 0, 0, 5, 0x01, 0x80};
  HeaderOnlyRecord a;
  HeaderOnlyRecord b;
  ByteStreamReader readerA(first.data(), first.size(), nullptr, nullptr);
  ByteStreamReader readerB(second.data(), second.size(), nullptr, nullptr);
  a.initWithReader(readerA);
  b.initWithReader(readerB);
  EXPECT_EQ(b.flags(), 0x0180);
  EXPECT_TRUE(a.isEqual(b));
  // The hash must depend on the number alone, because records with equal numbers compare equal
  // whatever their flags.
  EXPECT_EQ(a.hash(), 10u);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.indexClass(), kPackageClassOther);
}

TEST(RecordTest, ReaderClassesComeFromTheTable) {
  {
    // Each registration has its own block, so the first is undone before the second saves the
    // entry.
    ScopedReaderClass registration(kPackageTypeSession, [] { return std::make_shared<HeaderOnlyRecord>(); });
    auto record = decode({0x02, 0x06, 0, 0, 1, 0, 0x02, 0x00});
    ASSERT_TRUE(std::dynamic_pointer_cast<HeaderOnlyRecord>(record));
    EXPECT_EQ(record->version(), 2);
    EXPECT_EQ(record->number(), 256u);
    EXPECT_EQ(record->flags(), 0x0200);
  }
  {
    ScopedReaderClass registration(kPackageTypeSession, [] { return std::make_shared<SubstitutingRecord>(); });
    // decode must hand back the replacement, not the object the table made. Version 1 shows that
    // the value set in initWithReader survives.
    auto record = decode({0x01, 0x06, 0, 0, 0, 3, 0, 0});
    EXPECT_TRUE(std::dynamic_pointer_cast<HeaderOnlyRecord>(record));
    EXPECT_FALSE(std::dynamic_pointer_cast<SubstitutingRecord>(record));
    EXPECT_EQ(record->version(), 1);
  }
  // Registration accepts only storable types; 0 and 7 are the nearest values on either side of the
  // range 1-6.
  EXPECT_THROW(ContentPackage::registerReaderClass(0, [] { return std::make_shared<HeaderOnlyRecord>(); }),
               KLException);
  EXPECT_THROW(ContentPackage::registerReaderClass(7, [] { return std::make_shared<HeaderOnlyRecord>(); }),
               KLException);
}

// The reader classes of this library are in the table without any registration of
// their own having run: a static library may leave such registrations out.
TEST(RecordTest, StandardReaderClassesAreAlwaysInTheTable) {
  for (auto& [type, make] : standardRecordReaders()) {
    ContentPackage::ReaderClass reader = ContentPackage::readerClassForType(type);
    ASSERT_TRUE(reader) << int(type);
    // An entry filed under the wrong type would decode records with another type's body layout, so
    // each made object must report the type it is listed under.
    EXPECT_EQ(reader()->type(), type);
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<DataPackage>(ContentPackage::readerClassForType(kPackageTypeData)()));
  EXPECT_TRUE(std::dynamic_pointer_cast<ListPackage>(ContentPackage::readerClassForType(kPackageTypeList)()));
}

}  // namespace
}  // namespace kavrell
