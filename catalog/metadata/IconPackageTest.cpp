// Icon data records: their bytes, the sizes an item's icon is stored at, the choice of
// the best size, and icons written into a real archive and read back.
#include "catalog/metadata/IconPackage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBFileInfo.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/testing/IconFixture.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::bytesOf;
using testing::iconBytes;
using testing::IconFixture;

// Builds one record entry: a big-endian size code followed by length fill bytes. The length is not
// checked against the code, so tests can make entries that are too short.
std::vector<uint8_t> entry(uint16_t code, size_t length, uint8_t fill) {
  std::vector<uint8_t> bytes(2 + length, fill);
  storeBigEndian16(bytes.data(), code);
  return bytes;
}

// A part may be any run of bytes, not just a whole entry, so a lone code or a stray byte can be
// appended to good entries.
std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Which sizes a record yields, and with what fill byte.
TEST(IconRecordTest, ParsesEntriesUntilAnUnknownSizeCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::vector<int> fills;  // per size: the fill byte, or -1 for no data
  };
  // A size code is the size index plus one, so code 1 fills index 0 with 1024 bytes. After code 9
  // the bytes 0xAA 0xBB are not reported as a short entry, and the 16-pixel data read before it is
  // kept.
  const std::vector<Case> cases = {
      {"empty", {}, {-1, -1, -1, -1}},
      {"16 then code 9", joined({entry(1, 1024, 7), {0x00, 0x09, 0xAA, 0xBB}}), {7, -1, -1, -1}},
      {"code 0 ends it", joined({entry(2, 4096, 3), entry(0, 1024, 9)}), {-1, 3, -1, -1}},
      {"every size", joined({entry(1, 1024, 1), entry(2, 4096, 2), entry(3, 16384, 3), entry(4, 65536, 4)}),
       {1, 2, 3, 4}},
      {"out of order", joined({entry(4, 65536, 4), entry(1, 1024, 1)}), {1, -1, -1, 4}},
      {"later entry wins", joined({entry(1, 1024, 1), entry(1, 1024, 5)}), {5, -1, -1, -1}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto icon = IconPackage::parseIconRecord(test.record.data(), test.record.size(), 42);
    for (unsigned index = 0; index < kIconSizeCount; ++index) {
      if (test.fills[index] < 0) {
        EXPECT_EQ(icon[index], nullptr) << index;
      } else {
        // Must be an ASSERT, as the next line dereferences the pointer.
        ASSERT_NE(icon[index], nullptr) << index;
        // Comparing whole vectors checks the length as well as each byte.
        EXPECT_EQ(*icon[index], std::vector<uint8_t>(kIconDataLength[index], uint8_t(test.fills[index])));
      }
    }
  }
}

TEST(IconRecordTest, ShortRecordsAreDamaged) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::string reason;
    uint64_t length;
    long expected;  // 0: no "Expected" detail
  };
  // Length is what remains where reading stopped: the stray byte itself counts as 1, while for a
  // short entry the two code bytes are already taken off, giving 100 for the cut 32-pixel entry
  // and 0 for the bare code.
  const std::vector<Case> cases = {
      {"one byte after an entry", joined({entry(1, 1024, 0), {0x00}}), "icon package underrun", 1, 0},
      {"a single byte", {0x01}, "icon package underrun", 1, 0},
      {"32 pixels cut short", joined({{0x00, 0x02}, std::vector<uint8_t>(100, 0)}), "icon data underrun", 100, 4096},
      {"code alone", {0x00, 0x04}, "icon data underrun", 0, 65536},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto e = testing::raised([&] { IconPackage::parseIconRecord(test.record.data(), test.record.size(), 77); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), test.reason);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    // The number passed to the parser is used only to name the record in the failure; no archive
    // is involved here.
    EXPECT_EQ(e.details().at("PkgNumber").unsignedValue(), 77u);
    EXPECT_EQ(e.details().at("Length").unsignedValue(), test.length);
    if (test.expected) {
      EXPECT_EQ(e.details().at("Expected").intValue(), test.expected);
    }
  }
}

TEST(IconRecordTest, AssembledRecordReadsBack) {
  IconDataSet icon;
  icon[0] = std::make_shared<const std::vector<uint8_t>>(testing::iconBytes(0, 1));
  icon[3] = std::make_shared<const std::vector<uint8_t>>(testing::iconBytes(3, 2));
  auto record = IconPackage::assembleIconRecord(icon);
  // Missing sizes take no room: 1026 bytes for index 0 are followed directly by 65538 for index 3,
  // so the second code is found at offset 1026.
  ASSERT_EQ(record.size(), 2 + 1024 + 2 + 65536u);
  EXPECT_EQ(loadBigEndian16(record.data()), 1);
  EXPECT_EQ(loadBigEndian16(record.data() + 2 + 1024), 4);
  auto back = IconPackage::parseIconRecord(record.data(), record.size(), 1);
  EXPECT_EQ(*back[0], *icon[0]);
  EXPECT_EQ(back[1], nullptr);
  EXPECT_EQ(back[2], nullptr);
  EXPECT_EQ(*back[3], *icon[3]);

  // 100 bytes match no size. When assembling this is a caller's mistake and raises "Bug", unlike a
  // short entry in a record being read, which raises "Data".
  icon[1] = std::make_shared<const std::vector<uint8_t>>(100, uint8_t(0));
  auto e = testing::raised([&] { IconPackage::assembleIconRecord(icon); });
  EXPECT_EQ(e.name(), "Bug");
  EXPECT_EQ(e.reason(), "invalid icon data object length (100 bytes)");
}

// Sizes not listed stay null. The same sizes and seed give equal data, which the test for equal
// icons relies on; different seeds keep icons apart.
IconDataSet iconWithSizes(const std::vector<unsigned>& sizes, uint32_t seed = 0) {
  IconDataSet set;
  for (unsigned index : sizes)
    set[index] = std::make_shared<const std::vector<uint8_t>>(testing::iconBytes(index, seed));
  return set;
}

TEST(IconPackageTest, BestSizeLooksUpThenDown) {
  struct Case {
    std::vector<unsigned> sizes;
    unsigned requested;
    unsigned best;
  };
  // With sizes 0 and 3, a request for 2 finds 2 empty and moves up to 3. With 0 and 1 it finds
  // nothing at 2 or 3 and comes down to 1. An icon without data answers 0, and an index past the
  // end, such as 9, still comes down to 3.
  const std::vector<Case> cases = {
      {{0, 3}, 2, 3}, {{0, 1}, 2, 1}, {{}, 2, 0}, {{2}, 0, 2}, {{0, 1}, 3, 1}, {{1, 2}, 1, 1}, {{3}, 9, 3},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "requested " << test.requested << ", " << test.sizes.size() << " sizes");
    IconPackage icon(iconWithSizes(test.sizes));
    EXPECT_EQ(icon.bestSizeForIconSize(test.requested), test.best);
    // For the icon without sizes both sides are null, since its best size 0 has no data either.
    EXPECT_EQ(icon.bestDataForIconSize(test.requested), icon.dataForIconSize(test.best));
    EXPECT_EQ(icon.hasImageData(), !test.sizes.empty());
  }
}

class IconFromItemTest : public IconFixture {
 protected:
  WBFileInfo::Ref file() {
    testing::writeFile(home_.at("file"), "x");
    return WBFileInfo::infoForPath(home_.at("file"));
  }
  WBFileInfo::Ref folder() { return WBFileInfo::infoForPath(home_.path()); }
};

// The sizes stored for the sizes an item's icon data has: 64 goes when 128 is there,
// 16 is always there, made from the smallest larger size when it was not given.
TEST_F(IconFromItemTest, StoresTheChosenSizes) {
  struct Case {
    std::vector<unsigned> given;
    std::vector<unsigned> stored;
    size_t recordLength;
  };
  // The 64-pixel size is dropped only when 128 is given, so {1, 2} keeps it. For {3} the 16-pixel
  // size is made straight from the 128-pixel one, and 32 and 64 stay absent.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3}, {0, 1, 3}, 2 + 1024 + 2 + 4096 + 2 + 65536},
      {{3}, {0, 3}, 2 + 1024 + 2 + 65536},
      {{2}, {0, 2}, 2 + 1024 + 2 + 16384},
      {{0}, {0}, 2 + 1024},
      {{1, 2}, {0, 1, 2}, 2 + 1024 + 2 + 4096 + 2 + 16384},
  };
  auto item = file();
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.given.size() << " sizes given, first " << test.given.front());
    IconDataBySize data;
    for (unsigned index : test.given) data[index] = iconBytes(index, 3);
    auto icon = IconPackage::makeWithObject(*item, data);
    // Making the icon writes nothing; it has no number until storeInRepository gives it one.
    EXPECT_EQ(icon->number(), 0u);
    for (unsigned index = 0; index < kIconSizeCount; ++index) {
      const bool stored = std::find(test.stored.begin(), test.stored.end(), index) != test.stored.end();
      EXPECT_EQ(icon->hasImageForIconSize(index), stored) << index;
      // A 16-pixel size that was derived has no given bytes to compare with; its content is
      // covered by SmallestSizeIsTheMeanOfTheLargerOne.
      if (stored && data.count(index)) {
        EXPECT_EQ(bytesOf(icon->dataForIconSize(index)), data[index]) << index;
      }
    }
    IconDataSet set;
    for (unsigned index = 0; index < kIconSizeCount; ++index) set[index] = icon->dataForIconSize(index);
    EXPECT_EQ(IconPackage::assembleIconRecord(set).size(), test.recordLength);
  }
}

// A 16-pixel size made from a larger one: each pixel the rounded mean of the square it covers.
TEST_F(IconFromItemTest, SmallestSizeIsTheMeanOfTheLargerOne) {
  // Even columns hold 10 * c and odd columns 255 - c, so each 2 by 2 square covers two pixels of
  // each kind and all squares have the same mean.
  std::vector<uint8_t> large(kIconDataLength[1]);
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x)
      for (unsigned c = 0; c < 4; ++c) large[(y * 32 + x) * 4 + c] = (x % 2 == 0) ? uint8_t(10 * c) : uint8_t(255 - c);
  auto icon = IconPackage::makeWithObject(*file(), IconDataBySize{{1, large}});
  auto small = bytesOf(icon->dataForIconSize(0));
  ASSERT_EQ(small.size(), 1024u);
  // The + 2 before dividing by 4 rounds to nearest. For c = 0 the sum is 510, and 512 / 4 gives
  // 128 where plain division would give 127; for c = 1 the sum is 528 and the mean is exactly 132.
  for (unsigned pixel = 0; pixel < 256; ++pixel)
    for (unsigned c = 0; c < 4; ++c)
      ASSERT_EQ(small[pixel * 4 + c], uint8_t((2 * (10 * c) + 2 * (255 - c) + 2) / 4)) << pixel << " " << c;
}

// Without usable icon data an item gets its generic icon; only unusable data is logged.
TEST_F(IconFromItemTest, FallsBackToTheGenericIcon) {
  struct Case {
    const char* name;
    bool isFolder;
    std::optional<IconDataBySize> data;
    uint32_t number;
    bool logged;
  };
  // No data at all is the normal case and stays silent, but an empty map counts as unusable and is
  // logged. 4096 bytes are a valid length for index 1, yet are refused under index 0.
  const std::vector<Case> cases = {
      {"file without data", false, std::nullopt, kGenericDocumentIconNumber, false},
      {"folder without data", true, std::nullopt, kGenericFolderIconNumber, false},
      {"no sizes", false, IconDataBySize{}, kGenericDocumentIconNumber, true},
      {"wrong length", true, IconDataBySize{{1, std::vector<uint8_t>(1000)}}, kGenericFolderIconNumber, true},
      {"size of another index", false, IconDataBySize{{0, std::vector<uint8_t>(4096)}}, kGenericDocumentIconNumber,
       true},
      {"index past the sizes", false, IconDataBySize{{7, std::vector<uint8_t>(1024)}}, kGenericDocumentIconNumber, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Made anew for each case, so a message logged by one case cannot satisfy the next.
    testing::SharedCaptureLogr log;
    auto item = test.isFolder ? folder() : file();
    auto icon = IconPackage::makeWithObject(*item, test.data);
    EXPECT_EQ(icon->number(), test.number);
    EXPECT_FALSE(icon->hasPackageNumber());
    // The fallback carries only its generic number; the pixels come later, through
    // loadFromPackageSource.
    EXPECT_FALSE(icon->hasImageData());
    EXPECT_EQ(log.logger()->text().find("Could not obtain icon") != std::string::npos, test.logged);
  }
}

class IconArchiveTest : public IconFixture {
 protected:
  // Opens the archive the fixture captured into, so the capture must be finished and closed first.
  // The caller closes the result.
  RepositoryPackage::Ref openForRestore() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::kRestore);
    return package;
  }
};

// Icons written as records of a capture, read back by a later open: equal data, one
// record for equal icons, nothing written for an icon already stored.
TEST_F(IconArchiveTest, StoredIconsReadBack) {
  // The last two shapes are ones makeWithObject would not choose; storing takes whatever sizes the
  // icon has.
  const std::vector<std::vector<unsigned>> shapes = {{0}, {0, 1, 3}, {0, 1, 2, 3}, {3}};
  std::vector<IconPackage::Ref> stored;
  {
    auto package = openForCapture();
    for (size_t i = 0; i < shapes.size(); ++i) {
      auto icon = std::make_shared<IconPackage>(iconWithSizes(shapes[i], uint32_t(i)));
      EXPECT_GT(icon->storeInRepository(*package), 0u);
      EXPECT_TRUE(icon->hasPackageNumber());
      // This 0 comes from the icon already having a number, so it does not reach the
      // de-duplicating write.
      EXPECT_EQ(icon->storeInRepository(*package), 0u) << "stored twice";
      stored.push_back(icon);
    }
    // Same sizes and seed as the second stored icon, but a new object without a number. It does go
    // through the write, which finds the equal record and answers 0 with that record's number.
    auto same = std::make_shared<IconPackage>(iconWithSizes(shapes[1], 1));
    EXPECT_EQ(same->storeInRepository(*package), 0u);
    EXPECT_EQ(same->number(), stored[1]->number());
    // Nothing to store: no record, no number.
    IconPackage empty;
    EXPECT_EQ(empty.storeInRepository(*package), 0u);
    EXPECT_EQ(empty.number(), 0u);
    package->finish();
    package->close();
  }
  auto package = openForRestore();
  for (const auto& icon : stored) {
    // A fresh icon knows only the number, so what it answers must come from the archive and not
    // from the objects kept in stored.
    IconPackage read(icon->number());
    read.loadFromPackageSource(package->packageStore()->packageSource());
    for (unsigned index = 0; index < kIconSizeCount; ++index)
      EXPECT_EQ(bytesOf(read.dataForIconSize(index)), bytesOf(icon->dataForIconSize(index))) << index;
  }
  package->close();
}

// A damaged icon record, and flipped bytes in a stored one, raise ".DataBad" with the number.
TEST_F(IconArchiveTest, DamagedRecordsAreReported) {
  uint32_t shortRecord = 0;
  uint32_t flipped = 0;
  // Kept outside the block because its bytes are needed later to find the record in the data file.
  const auto icon = iconWithSizes({3}, 9);
  {
    auto package = openForCapture();
    // Code 2 calls for 4096 bytes and only 100 follow. The record itself is stored intact, so the
    // damage shows up only when the icon data is parsed.
    auto bytes = joined({entry(2, 100, 1)});
    shortRecord = package->writeData(bytes.data(), bytes.size());
    IconPackage good(icon);
    good.storeInRepository(*package);
    flipped = good.number();
    package->finish();
    package->close();
  }
  auto data = testing::readFile(pathOf(RepositoryPackage::kDataFileName));
  // The 64 bytes from offset 1000 of the 128-pixel data serve as a search key. This works only
  // while the data file holds them unchanged and in one piece, which the ASSERT below checks.
  const std::string marker(reinterpret_cast<const char*>(icon[3]->data() + 1000), 64);
  const size_t at = data.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Changes a single bit and leaves the file's length alone, so the other records keep their
  // positions.
  data[at] = char(data[at] ^ 0x10);
  testing::writeFile(pathOf(RepositoryPackage::kDataFileName), data);

  auto package = openForRestore();
  for (uint32_t number : {shortRecord, flipped}) {
    SCOPED_TRACE(number);
    IconPackage read(number);
    auto e = testing::raised([&] { read.loadFromPackageSource(package->packageStore()->packageSource()); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    // A failure without the detail compares as 0 and prints its description, where at() alone
    // would throw.
    EXPECT_EQ(e.details().count("PkgNumber") ? e.details().at("PkgNumber").unsignedValue() : 0, number)
        << e.description();
    // A failed load must not leave part of the data behind in the icon.
    EXPECT_FALSE(read.hasImageData());
  }
  package->close();
}

}  // namespace
}  // namespace kavrell
