// File records and the item part they share with directory records: the stored bytes,
// what reads them back, copies for a new record, and the limits of the format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/NewForkDataList.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

const UTCDateTime kCaptured{0x0000, 0xE1234567, 0x8000};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A sorter with a set of its own for each record type.
PackageSetSorter sorterByType() {
  PackageSetSorter::SetMap sets;
  for (int type = 1; type < PackageSetSorter::kTypeCount; ++type) sets[type] = PackageNumberSet::make();
  return PackageSetSorter(nullptr, sets);
}

class FilePackageTest : public ::testing::Test {
 protected:
  void SetUp() override { registerLayerCatalog(); }

  std::shared_ptr<NewFilePackage> newFile(const std::string& name) {
    auto file = std::make_shared<NewFilePackage>(sink_);
    file->setNumber(0x11);
    file->setName(name);
    file->setCaptureDate(newCFDateWithUTCDateTime(kCaptured));
    return file;
  }
  static Bytes written(NewContentPackage& record) { return testing::contentOf(*record.theEnvelopePlease()); }
  static std::shared_ptr<FilePackage> readFile(const Bytes& bytes) {
    auto record = std::dynamic_pointer_cast<FilePackage>(testing::decode(bytes));
    EXPECT_TRUE(record);
    return record;
  }
  static std::vector<uint32_t> numbersOf(const PackageList& list) {
    std::vector<uint32_t> numbers;
    auto iterator = list.packageListIterator();
    for (uint32_t n = iterator->next(); n != 0; n = iterator->next()) numbers.push_back(n);
    return numbers;
  }

  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
};

TEST_F(FilePackageTest, WritesTheDocumentedBytesAndReadsThemBack) {
  auto file = newFile("a.txt");
  file->setIconPackageNumber(0xFFFFFF02);
  const size_t data = file->createFork(ForkDataList::kDataForkName, 5);
  file->appendDataPackage(7, data);
  file->appendDataPackage(8, data);
  file->createFork(ForkDataList::kResourceForkName, 0);  // empty: not written

  const Bytes expected = Bytes{2, 3, 0, 0, 0, 0x11, 0x02, 0x00} +      // header: no metadata, an icon
                         Bytes{0, 0, 0xE1, 0x23, 0x45, 0x67, 0x80, 0} +  // capture date
                         Bytes{0xFF, 0xFF, 0xFF, 0x02} +                 // icon number
                         Bytes{0, 5} + text("a.txt") + Bytes{0, 1} +      // name, one fork
                         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 5} +            // data fork: name, length
                         Bytes{0, 5, 0x00, 0x10, 0, 0, 0, 7, 1};          // its delta-coded list
  const Bytes bytes = written(*file);
  EXPECT_EQ(bytes, expected);

  auto read = readFile(bytes);
  EXPECT_EQ(read->name(), "a.txt");
  EXPECT_EQ(read->version(), 2);
  EXPECT_EQ(read->captureDateTime(), kCaptured);
  EXPECT_EQ(read->iconPackageNumber(), 0xFFFFFF02u);
  EXPECT_FALSE(read->hasMetadata());
  ASSERT_EQ(read->forkCount(), 1u);
  EXPECT_EQ(read->forkWithName("")->length(), 5);
  EXPECT_EQ(numbersOf(*read->forkAtIndex(0)->packageList()), (std::vector<uint32_t>{7, 8}));
  // No stored aggregate size: the sum of the forks.
  EXPECT_EQ(read->aggregateSize(), 5);
  EXPECT_TRUE(read->isEqual(*readFile(bytes)));
  EXPECT_EQ(read->hash(), readFile(bytes)->hash());
}

TEST_F(FilePackageTest, OlderVersionsHaveNoCaptureDateAndALegacyName) {
  // Version 0: no capture date; a "/" of the stored name is a ":" today.
  const Bytes version0 = Bytes{0, 3, 0, 0, 0, 9, 0, 0} + Bytes{0, 3} + text("a/b") + Bytes{0, 0};
  auto read = readFile(version0);
  EXPECT_FALSE(read->captureDate());
  EXPECT_EQ(read->name(), "a:b");
  EXPECT_EQ(read->forkCount(), 0u);
  EXPECT_EQ(read->aggregateSize(), 0);
}

TEST_F(FilePackageTest, ItemPartFlagsFollowWhatTheRecordHolds) {
  // Without metadata and icon, flags 0x0300 go and so do the fields.
  auto plain = newFile("x");
  plain->setExcluded(true);
  plain->setExcluded(false);  // never clears
  const Bytes bytes = written(*plain);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{2, 3, 0, 0, 0, 0x11, 0x00, 0x40}));
  EXPECT_EQ(bytes.size(), 8u + 8 + 3 + 2);
  EXPECT_TRUE(readFile(bytes)->excluded());

  // Icon numbers: generic icons up to 0xFFFFFF05 are kept, the reserved ones above ignored.
  struct Case {
    uint32_t number;
    uint32_t kept;
  };
  for (const Case& c : {Case{0xFFFFFF05, 0xFFFFFF05}, Case{0xFFFFFF06, 42}, Case{0xFFFFFFFF, 42}, Case{0, 0}}) {
    auto file = newFile("x");
    file->setIconPackageNumber(42);
    file->setIconPackageNumber(c.number);
    EXPECT_EQ(file->iconPackageNumber(), c.kept) << std::hex << c.number;
    EXPECT_EQ(readFile(written(*file))->iconPackageNumber(), c.kept) << std::hex << c.number;
  }

  // A copy of a record without metadata or icon (flags copied too) that is given both
  // later writes both.
  auto bare = readFile(written(*newFile("bare")));
  NewFilePackage copy(*bare, 0x3FF, sink_);
  copy.setMetadata(std::make_shared<Metadata>());
  copy.setIconPackageNumber(12);
  auto completed = readFile(written(copy));
  EXPECT_TRUE(completed->hasMetadata());
  EXPECT_EQ(completed->iconPackageNumber(), 12u);

  // A capture date is always written: now, when none was set.
  auto undated = std::make_shared<NewFilePackage>(sink_);
  undated->setName("y");
  EXPECT_TRUE(readFile(written(*undated))->captureDate());
}

TEST_F(FilePackageTest, StoredSizesAndMetadataRoundTrip) {
  auto metadata = std::make_shared<Metadata>();
  metadata->setType(Metadata::kTypeRegular);
  metadata->setUserID(501);
  metadata->setUserName("u");
  metadata->setGroupName("g");
  metadata->setAccessMode(0640);
  metadata->setExtendedAttributes(Metadata::AttributeArray{
      std::make_shared<ExtendedAttribute>("user.small", ExtendedAttribute::Value(10, 'v'))});
  auto file = newFile("sized");
  file->setMetadata(metadata);
  file->createFork("", 100);
  file->setUncompressedSize(4096);
  auto read = readFile(written(*file));
  ASSERT_TRUE(read->hasMetadata());
  EXPECT_TRUE(read->metadata()->isEqual(*metadata));
  EXPECT_EQ(read->metadata()->accessMode(), 0640);
  EXPECT_EQ(read->aggregateSize(), 4096);
  EXPECT_TRUE(read->hasStoredAggregateSize());
  // The fork of length 100 holds no data numbers yet: an empty list.
  EXPECT_FALSE(read->forkAtIndex(0)->packageList()->hasContent());
}

TEST_F(FilePackageTest, CopyForANewRecordWritesTheSameBytes) {
  auto file = newFile("copied");
  file->setIconPackageNumber(77);
  const size_t fork = file->createFork("", 70000);
  for (uint32_t n = 1000; n < 1003; ++n) file->appendDataPackage(n, fork);
  file->setMultiForkSize(70000);
  const Bytes original = written(*file);
  auto read = readFile(original);

  constexpr uint32_t kEverything = 0x3FF;
  NewFilePackage copy(*read, kEverything, sink_);
  EXPECT_EQ(written(copy), original);

  // Without the contents bit the copy has no forks; without the name bit no name.
  NewFilePackage bare(*read, kCopyPackageNumber | kCopyPackageFlags, sink_);
  EXPECT_EQ(bare.forkCount(), 0u);
  EXPECT_EQ(bare.name(), "");
  EXPECT_EQ(bare.iconPackageNumber(), 0u);
}

TEST_F(FilePackageTest, NameThatIsNotUTF8RoundTripsInAnEnvelopeOfItsEstimate) {
  // The sizes leave no slack (no forks, a stored size): an estimate short of the UTF-16
  // form of the name would overrun the envelope.
  for (const std::string& name : {std::string("caf\xE9"), std::string("\xED\xB2\x80.txt"),
                                  std::string("n\xED\xA0\x80\xED\xB0\x80"), std::string("\xFF\xFE")}) {
    auto file = newFile(name);
    file->setUncompressedSize(1);
    auto read = readFile(written(*file));
    EXPECT_EQ(read->name(), name);
  }
}

TEST_F(FilePackageTest, FormatLimitsAreRefusedWhenTheRecordIsMade) {
  auto file = newFile("forks");
  file->createFork("", 1);
  file->createFork("RESOURCE_FORK", 2);
  KLException third = testing::raised([&] { file->createFork("third", 3); });
  EXPECT_EQ(third.name(), "Bug");
  EXPECT_NE(third.reason().find("too many forks (3)"), std::string::npos) << third.reason();
  EXPECT_EQ(file->forkCount(), 2u);
  EXPECT_EQ(file->aggregateSize(), 3);

  // 8192 bytes is the longest name a record holds; the UTF-16 form counts for other bytes.
  file->setName(std::string(8192, 'n'));
  KLException tooLong = testing::raised([&] { file->setName(std::string(8193, 'n')); });
  EXPECT_EQ(tooLong.reason(), "item name too long for its record");
  testing::raised([&] { file->setName(std::string(4097, '\xFF')); });
  EXPECT_EQ(file->name(), std::string(8192, 'n'));
}

TEST_F(FilePackageTest, DamagedRecordsAreDataBadWithTheirNumber) {
  auto file = newFile("d");
  file->createFork("", 3);
  file->appendDataPackage(5, 0);
  const Bytes good = written(*file);
  const size_t forkCountAt = 8 + 8 + 3;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes threeForks = good;
  threeForks[forkCountAt + 1] = 3;
  Bytes noName = good;
  noName[16] = 0xFF, noName[17] = 0xFF;
  Bytes extra = good + Bytes{0};
  const std::vector<Case> cases = {
      {"fork count above 2", threeForks},
      {"nil name", noName},
      {"bytes after the last field", extra},
      {"cut in the fork list", Bytes(good.begin(), good.end() - 2)},
      {"cut in the capture date", Bytes(good.begin(), good.begin() + 12)},
  };
  for (const Case& c : cases) {
    KLException e = testing::raised([&] { testing::decode(c.bytes); });
    EXPECT_EQ(e.name(), "Data") << c.what;
    EXPECT_TRUE(e.hasFlag(".DataBad")) << c.what;
    ASSERT_TRUE(e.details().count("PkgNumber")) << c.what;
  }
}

TEST_F(FilePackageTest, ReferencesGoToTheSorterByType) {
  auto file = newFile("refs");
  file->setIconPackageNumber(300);
  file->createFork("", 1);
  file->appendDataPackage(400, 0);
  auto read = readFile(written(*file));
  PackageSetSorter sorter = sorterByType();
  read->addPackageReferencesToSorter(sorter);
  EXPECT_TRUE(sorter.setForType(kPackageTypeData)->containsPackage(300));
  EXPECT_TRUE(sorter.setForType(kPackageTypeData)->containsPackage(400));

  // Detritus only for a deleted record: its own number as a file record.
  PackageSetSorter detritus = sorterByType();
  read->addDetritusReferencesToSorter(detritus);
  EXPECT_FALSE(detritus.setForType(kPackageTypeFile)->hasPackages());
  file->setFlags(kItemFlagDeleted);
  readFile(written(*file))->addDetritusReferencesToSorter(detritus);
  EXPECT_TRUE(detritus.setForType(kPackageTypeFile)->containsPackage(0x11));
}

}  // namespace
}  // namespace kavrell
