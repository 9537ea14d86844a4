// Directory records: the current form with its sets, the older forms that come back as
// LegacyDirectoryPackage, the legacy delta record, copies and damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LegacyDeltaDirectoryPackage.h"
#include "catalog/layer/LegacyDirectoryPackage.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// The three parts are stored big-endian in 2, 4 and 2 bytes, which gives the eight bytes below.
const UTCDateTime kCaptured{0x0000, 0xE1234567, 0x8000};
const Bytes kCapturedBytes = {0, 0, 0xE1, 0x23, 0x45, 0x67, 0x80, 0};

// Takes the left side by value and appends to it, so a chain of + builds a record from left to
// right in the order its fields are stored.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fills the set it is given and returns that same pointer, so the caller picks the class (plain or
// big) and no copy is made.
std::shared_ptr<PackageNumberSet> setOf(std::shared_ptr<PackageNumberSet> set, const std::vector<uint32_t>& numbers) {
  for (uint32_t n : numbers) set->addPackage(n);
  return set;
}

class DirectoryPackageTest : public ::testing::Test {
 protected:
  // Runs before each test, so the registration is repeated within one process; testing::decode
  // depends on it to find the record classes.
  void SetUp() override { registerLayerCatalog(); }

  std::shared_ptr<DirectoryIdentifier> folder(std::vector<std::string> components) {
    return std::make_shared<SimpleDirectoryIdentifier>(VolumeIdentifier::makeWithName("Vol"), std::move(components));
  }
  // Every call builds the same record, so tests can change one field and compare the result with a
  // fresh one.
  std::shared_ptr<NewDirectoryPackage> newDirectory() {
    auto directory = std::make_shared<NewDirectoryPackage>(sink_);
    directory->setNumber(0x21);
    directory->setDirectory(folder({"Users", "bob"}));
    directory->setCaptureDate(newCFDateWithUTCDateTime(kCaptured));
    return directory;
  }
  // The identifier's own form, as the record carries it.
  Bytes identifierBytes(std::vector<std::string> components) { return testing::assembled(*folder(std::move(components))); }
  static Bytes written(NewContentPackage& record) { return testing::contentOf(*record.theEnvelopePlease()); }
  // A record of another class fails the expectation but still returns null, as EXPECT does not
  // stop the test. Callers that go on to use the result after a doubtful decode assert it first.
  template <class T = DirectoryPackage>
  static std::shared_ptr<T> read(const Bytes& bytes) {
    auto record = std::dynamic_pointer_cast<T>(testing::decode(bytes));
    EXPECT_TRUE(record);
    return record;
  }

  // Shared by all records a test builds; the fixture, and with it the sink, is new for each test.
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
};

// The first bytes are version 3, type 4 and the number 0x21 in four bytes. The salad {0, 3, 0} is
// a two-byte length that counts itself, then the closing zero: 3 bytes in all. The last zero is
// the set flags byte, with no set present.
TEST_F(DirectoryPackageTest, EmptyFolderIsItemPartIdentifierEmptySaladAndNoSets) {
  const Bytes expected = Bytes{3, 4, 0, 0, 0, 0x21, 0, 0} + kCapturedBytes + identifierBytes({"Users", "bob"}) +
                         Bytes{0, 3, 0} + Bytes{0};
  const Bytes bytes = written(*newDirectory());
  EXPECT_EQ(bytes, expected);
  auto directory = read(bytes);
  EXPECT_EQ(directory->name(), "bob");
  EXPECT_FALSE(directory->fileSet());
  EXPECT_TRUE(directory->transparent());
  EXPECT_EQ(directory->sessionNumber(), 0u);
}

TEST_F(DirectoryPackageTest, SaladAndSetsAreStoredInTheFormTheReaderBuilds) {
  auto directory = newDirectory();
  directory->setSessionNumber(5);
  directory->setAggregateSize(1000);
  auto files = setOf(PackageNumberSet::make(), {100, 101});
  auto folders = BigPackageSet::make();
  // The range is a first number and a count: 64 to 1343, which is 1280 numbers.
  folders->addPackageRange({64, 64 * 20});
  directory->setFileSet(files);
  directory->setInheritedDirectorySet(folders);
  const Bytes expected = Bytes{3, 4, 0, 0, 0, 0x21, 0, 0} + kCapturedBytes + identifierBytes({"Users", "bob"}) +
                         Bytes{0, 16, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0} +  // salad id 1
                         Bytes{0x01 | 0x04 | 0x40} + testing::assembled(*files) + testing::assembled(*folders);
  const Bytes bytes = written(*directory);
  EXPECT_EQ(bytes, expected);

  auto back = read(bytes);
  EXPECT_EQ(back->sessionNumber(), 5u);
  EXPECT_EQ(back->aggregateSize(), 1000);
  EXPECT_EQ(back->fileSet()->allPackages(), (std::vector<uint32_t>{100, 101}));
  // The class matters as well as the members: without the 0x10 bit the reader must build a plain
  // set, and with 0x40 a big one.
  EXPECT_FALSE(dynamic_cast<BigPackageSet*>(back->fileSet().get()));
  EXPECT_FALSE(back->inheritedFileSet());
  EXPECT_TRUE(dynamic_cast<BigPackageSet*>(back->inheritedDirectorySet().get()));
  EXPECT_EQ(back->inheritedDirectorySet()->packageCount(), 64u * 20);
  EXPECT_TRUE(back->isEqual(*read(bytes)));
  EXPECT_FALSE(back->isEqual(*read(written(*newDirectory()))));
}

TEST_F(DirectoryPackageTest, SetsOfEveryShapeReadBackWithTheirMembers) {
  struct Case {
    const char* shape;
    std::shared_ptr<PackageNumberSet> set;
  };
  auto runs = PackageNumberSet::make();
  // Numbers 64 to 192063 without a gap, against every third number below 200000 in the next set.
  runs->addPackageRange({64, 64 * 3000});
  auto scattered = PackageNumberSet::make();
  for (uint32_t n = 1; n < 200000; n += 3) scattered->addPackage(n);
  auto bigScattered = BigPackageSet::make();
  for (uint32_t n = 7; n < 100000; n += 5) bigScattered->addPackage(n);
  auto bigFewRanges = BigPackageSet::make();
  // Numbers 128 to 255, then 5000 alone: 129 members in a big set.
  bigFewRanges->addPackageRange({128, 128});
  bigFewRanges->addPackage(5000);
  const std::vector<Case> cases = {{"plain, full clusters", runs},
                                   {"plain, scattered", scattered},
                                   {"big, scattered", bigScattered},
                                   {"big, two close clusters", bigFewRanges}};
  for (const Case& c : cases) {
    // Taken before the record is written, so the expected members don't depend on anything that
    // writing does to the set.
    const std::vector<uint32_t> members = c.set->allPackages();
    auto directory = newDirectory();
    directory->setInheritedFileSet(c.set);
    auto back = read(written(*directory));
    // Asserted, because the next line dereferences the set.
    ASSERT_TRUE(back->inheritedFileSet()) << c.shape;
    EXPECT_EQ(back->inheritedFileSet()->allPackages(), members) << c.shape;
  }
}

// A version-2 record: item part, identifier, file list, salad of session number,
// aggregate size and the two inherited lists.
Bytes legacyBody(const Bytes& identifier) {
  // A list is a two-byte count, here 2, two zero bytes, then four bytes for each number: 100 and
  // 101.
  const Bytes fileList = {0, 2, 0, 0, 0, 0, 0, 100, 0, 0, 0, 101};
  // Length 33 is 2 for itself, 13 for id 1 (session 7, size 500 as 0x01F4), 11 for id 2, 6 for the
  // second list and 1 for the closing zero. Under id 2 each list follows its own two-byte length:
  // 8 bytes holding {200}, then 4 bytes holding an empty list.
  const Bytes salad = Bytes{0, 33} + Bytes{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x01, 0xF4} +
                      Bytes{2, 0, 8, 0, 1, 0, 0, 0, 0, 0, 200} + Bytes{0, 4, 0, 0, 0, 0} + Bytes{0};
  return kCapturedBytes + identifier + fileList + salad;
}

TEST_F(DirectoryPackageTest, OlderVersionsComeBackAsLegacyDirectories) {
  const Bytes bytes = Bytes{2, 4, 0, 0, 0, 0x30, 0, 0} + legacyBody(identifierBytes({"Users", "bob"}));
  auto legacy = read<LegacyDirectoryPackage>(bytes);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->number(), 0x30u);
  EXPECT_EQ(legacy->version(), 2);
  EXPECT_EQ(legacy->captureDateTime(), kCaptured);
  EXPECT_EQ(legacy->name(), "bob");
  EXPECT_EQ(legacy->sessionNumber(), 7u);
  EXPECT_EQ(legacy->aggregateSize(), 500);
  // Has to come before the first call of fileSet(), which makes the set and lets the list go.
  ASSERT_TRUE(legacy->diagnosticFileList());
  EXPECT_EQ(legacy->fileSet()->allPackages(), (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(legacy->inheritedFileSet()->allPackages(), (std::vector<uint32_t>{200}));
  EXPECT_FALSE(legacy->inheritedDirectorySet()->hasPackages());
  // Self-contained lists are dropped once their sets are made.
  EXPECT_FALSE(legacy->diagnosticFileList());
  EXPECT_FALSE(legacy->diagnosticInheritedFiles());

  // Version 1: the identifier's legacy components have their "/" turned into ":".
  const Bytes version1 = Bytes{1, 4, 0, 0, 0, 0x31, 0, 0} + legacyBody(identifierBytes({"a/b"}));
  EXPECT_EQ(read<LegacyDirectoryPackage>(version1)->name(), "a:b");

  // Copied for a new record, it is written in today's form with the same sets.
  NewDirectoryPackage copy(*legacy, 0x3FF, sink_);
  auto current = read(written(copy));
  EXPECT_EQ(current->version(), 3);
  EXPECT_EQ(current->sessionNumber(), 7u);
  EXPECT_EQ(current->fileSet()->allPackages(), (std::vector<uint32_t>{100, 101}));
  EXPECT_EQ(current->inheritedFileSet()->allPackages(), (std::vector<uint32_t>{200}));
  // The legacy record answers an empty set here, but the rewritten one has no set at all: its
  // present bit is clear.
  EXPECT_FALSE(current->inheritedDirectorySet());
}

TEST_F(DirectoryPackageTest, LegacyDeltaRecordTakesItsTrailingLists) {
  // 300 is 0x012C.
  const Bytes trailing = Bytes{0, 1, 0, 0, 0, 0, 1, 0x2C} + Bytes{0, 0, 0, 0};  // {300}, empty
  const Bytes bytes = Bytes{2, 5, 0, 0, 0, 0x40, 0, 0} + legacyBody(identifierBytes({"Users"})) + trailing;
  auto delta = read<LegacyDeltaDirectoryPackage>(bytes);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->type(), kPackageTypeLegacyDeltaDirectory);
  EXPECT_EQ(delta->indexClass(), kPackageClassDirectory);
  EXPECT_EQ(delta->fileSet()->allPackages(), (std::vector<uint32_t>{100, 101}));
  // The trailing list wins over the salad, whose inherited list in legacyBody holds 200.
  EXPECT_EQ(delta->inheritedFileSet()->allPackages(), (std::vector<uint32_t>{300}));
  EXPECT_FALSE(delta->inheritedDirectorySet());
}

TEST_F(DirectoryPackageTest, CopyForANewRecordWritesTheSameBytes) {
  auto directory = newDirectory();
  directory->setSessionNumber(9);
  directory->setIconPackageNumber(0xFFFFFF01);
  // A set read back in the class it was written in (a small big set comes back as a
  // plain one, whose own form may differ).
  directory->setFileSet(setOf(PackageNumberSet::make(), {5, 6, 7}));
  // Comparing bytes instead of fields also catches a change in the order or form of what is
  // written.
  const Bytes original = written(*directory);
  auto back = read(original);
  NewDirectoryPackage copy(*back, 0x3FF, sink_);
  EXPECT_EQ(written(copy), original);
  EXPECT_TRUE(copy.hasSignificantContent());

  // Without the contents bit: empty sets; without the session bit: session 0.
  NewDirectoryPackage bare(*back, uint32_t(kCopyPackageNumber) | kCopyItemName, sink_);
  EXPECT_FALSE(bare.fileSet()->hasPackages());
  EXPECT_EQ(bare.sessionNumber(), 0u);
  EXPECT_EQ(bare.name(), "bob");
  EXPECT_FALSE(bare.hasSignificantContent());
}

TEST_F(DirectoryPackageTest, DamagedRecordsAreDataBadWithTheirNumber) {
  auto directory = newDirectory();
  directory->setFileSet(setOf(PackageNumberSet::make(), {100}));
  const Bytes good = written(*directory);
  const Bytes legacy = Bytes{2, 4, 0, 0, 0, 0x30, 0, 0} + legacyBody(identifierBytes({"Users", "bob"}));
  Bytes greedyList = legacy;  // the salad's first inherited list claims more than its object
  // The salad starts 33 bytes before the end and its id 2 at offset 15; one id byte and two length
  // bytes later comes the list's count. Setting its high byte to 9 turns the count 1 into 0x0901,
  // or 2305, while the object has room for one number.
  greedyList[legacy.size() - 33 + 15 + 3] = 9;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"set cut short", Bytes(good.begin(), good.end() - 3)},
      {"bytes after the sets", good + Bytes{0}},
      {"flags name a set that is not there", Bytes(good.begin(), good.end() - testing::assembled(*setOf(PackageNumberSet::make(), {100})).size())},
      {"legacy salad longer than the record", Bytes(legacy.begin(), legacy.end() - 1)},
      {"legacy list longer than its object", greedyList},
      {"legacy record with bytes after it", legacy + Bytes{0, 0}},
  };
  for (const Case& c : cases) {
    KLException e = testing::raised([&] { testing::decode(c.bytes); });
    EXPECT_EQ(e.name(), "Data") << c.what;
    EXPECT_TRUE(e.hasFlag(".DataBad")) << c.what;
    // The number must be in the details too, so that a report can say which record is damaged.
    EXPECT_TRUE(e.details().count("PkgNumber")) << c.what;
  }
}

}  // namespace
}  // namespace kavrell
