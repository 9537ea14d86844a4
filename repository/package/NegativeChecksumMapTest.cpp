/*
 * Tests the map first in memory and then through real files in a temporary folder. The file tests
 * either save a map by closing its controller and promoting the result, or lay out a file by hand
 * with `makeFile`, and then see whether `make` maps it, rebuilds or throws. Closing the controller
 * is what triggers saving, so the order of close, promote and reopen matters.
 */
#include "repository/package/NegativeChecksumMap.h"

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using kavrell::testing::TemporaryFolder;

constexpr uint64_t kBit29 = uint64_t(1) << 29;

struct SizeCase {
  uint64_t requested;
  int64_t megabytes;
  uint64_t expected;
};

// A budget of 8192 MB allows more than the cap of 2^33, so those rows exercise only the floor, the
// rounding down and the cap.
TEST(NegativeChecksumMapTest, ConstrainedSizeFollowsTheBudget) {
  const SizeCase cases[] = {
      {1000, 8192, kBit29},
      {(uint64_t(1) << 31) + 1, 8192, uint64_t(1) << 31},
      // 256 MB: the limit is 42 x 2^23 bits, below the floor of 2^29.
      {(uint64_t(1) << 31) + 1, 256, kBit29},
      {uint64_t(1) << 40, 8192, uint64_t(1) << 33},
      {(uint64_t(1) << 30) + 12345, 8192, uint64_t(1) << 30},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(NegativeChecksumMap::constrainedSize(c.requested, c.megabytes), c.expected)
        << c.requested << " bits, " << c.megabytes << " MB";
  }
}

TEST(NegativeChecksumMapTest, BitsCountOnceAndShareTheirSlotHash) {
  auto map = NegativeChecksumMap::makeMemoryMap(1 << 16);
  const uint64_t c = 0x0123456789ABCDEFull;
  EXPECT_FALSE(map->isMember(c));
  map->add(c);
  // The second add finds the bit set and must leave the count at 1.
  map->add(c);
  EXPECT_EQ(map->trues(), 1u);
  EXPECT_EQ(map->countTrues(), 1u);
  EXPECT_TRUE(map->isMember(c));
  // Bits 61 to 63 drop out of the 32-bit slot hash.
  EXPECT_TRUE(map->isMember(c ^ (uint64_t(7) << 61)));
  EXPECT_FALSE(map->isMember(c + 1));
  map->verifyFlagCount();
  map->clear();
  EXPECT_EQ(map->trues(), 0u);
  EXPECT_FALSE(map->isMember(c));
}

TEST(NegativeChecksumMapTest, EqualityNeedsSizeCountAndBits) {
  auto a = NegativeChecksumMap::makeMemoryMap(1 << 12);
  auto b = NegativeChecksumMap::makeMemoryMap(1 << 12);
  auto bigger = NegativeChecksumMap::makeMemoryMap(1 << 13);
  EXPECT_TRUE(a->equalToMap(*b));
  // Both maps are empty, so the size alone tells them apart.
  EXPECT_FALSE(a->equalToMap(*bigger));
  a->add(5);
  EXPECT_FALSE(a->equalToMap(*b));
  b->add(5);
  EXPECT_TRUE(a->equalToMap(*b));
  b->add(6);
  a->add(6 + (1 << 12));  // same bit index in a map of 2^12 bits
  EXPECT_TRUE(a->equalToMap(*b));
}

class NegativeMapFileTest : public ::testing::Test {
 protected:
  // Each call gives a new controller for the same file name, which lets a test reopen what an
  // earlier controller saved.
  std::shared_ptr<ScribbleFileController> controller() {
    return ScribbleFileController::make("hash_negative.index", WBPath::pathWithPath(folder_.path()));
  }
  std::string primary() const { return folder_.at("hash_negative.index"); }
  // A sparse file of the given length whose last four bytes hold `trues`.
  void makeFile(uint64_t length, uint32_t trues, uint64_t setBit = 0) {
    auto file = WBFileContent::contentOfPath(primary());
    file->createAndOpen(O_RDWR | O_TRUNC, 0664);
    file->setEof(length);
    uint8_t word[4];
    storeBigEndian32(word, trues);
    file->writeAtPosition(length - 4, word, 4);
    // Zero means no bit, so this helper cannot set bit 0. Bit 12345 lands in byte 1543 with the
    // value 2.
    if (setBit) {
      uint8_t byte = uint8_t(1u << (setBit & 7));
      file->writeAtPosition(setBit >> 3, &byte, 1);
    }
    file->close();
  }
  TemporaryFolder folder_;
};

TEST_F(NegativeMapFileTest, SavedMapLoadsMappedWithItsBits) {
  {
    auto ctl = controller();
    auto map = NegativeChecksumMap::makeMemoryMap(1 << 16, ctl);
    for (uint64_t c : {1ull, 99ull, 0xFFFF0000FFFFull}) map->add(c);
    // Closing calls back into the map, which writes itself and lets its memory go; hence it is no
    // longer ready. The file becomes the primary only with the promotion below.
    ctl->close();
    EXPECT_FALSE(map->ready());
    ctl->promoteDeferringCleanup(nullptr);
  }
  // 2^16 bits are 2^13 bytes, and the count adds 4.
  EXPECT_EQ(testing::readFile(primary()).size(), (1u << 13) + 4u);
  auto ctl = controller();
  auto map = NegativeChecksumMap::make(1 << 16, ctl, false);
  EXPECT_TRUE(map->mapped());
  EXPECT_EQ(map->size(), 1u << 16);
  EXPECT_EQ(map->trues(), 3u);
  EXPECT_TRUE(map->isMember(99));
  EXPECT_FALSE(map->isMember(100));
  map->verifyFlagCount();
  ctl->close();
}

TEST_F(NegativeMapFileTest, TinyOrUnsavedMapLeavesNoFile) {
  auto ctl = controller();
  auto map = NegativeChecksumMap::makeMemoryMap(1 << 16, ctl);
  map->add(1);
  // The flag must be set before the close, where saving is decided.
  map->setTinyHash(true);
  ctl->close();
  ctl->promoteDeferringCleanup(nullptr);
  EXPECT_FALSE(WBPath::pathWithPath(primary())->exists());
}

TEST_F(NegativeMapFileTest, FileSizesDecideLoadOrRebuild) {
  // 2^26 + 4 bytes: a map of 2^29 bits, loaded from the file.
  makeFile((uint64_t(1) << 26) + 4, 1, 12345);
  {
    auto ctl = controller();
    auto map = NegativeChecksumMap::makeWithOptimalSize(kBit29, ctl);
    EXPECT_TRUE(map->mapped());
    EXPECT_EQ(map->size(), kBit29);
    map->verifyFlagCount();
    ctl->close();
  }
  // One byte more: refused.
  makeFile((uint64_t(1) << 26) + 5, 0);
  try {
    NegativeChecksumMap::makeWithOptimalSize(kBit29, controller());
    FAIL() << "an odd-sized file was accepted";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "size of negative hash map not power of 2");
  }
  // Less than half the wanted size: ignored, built in memory.
  makeFile(uint64_t(1) << 24, 0);
  auto ctl = controller();
  auto map = NegativeChecksumMap::makeWithOptimalSize(kBit29, ctl);
  EXPECT_FALSE(map->mapped());
  EXPECT_EQ(map->size(), kBit29);
  EXPECT_EQ(map->trues(), 0u);
  // Keeps the close from writing a 64 MiB map that the test does not need.
  map->setTinyHash(true);
  ctl->close();
}

TEST_F(NegativeMapFileTest, WrongTrueCountIsIndexDamage) {
  // One bit is set while the trailer claims 7. Loading accepts this, and the mismatch shows only
  // when the bits are counted.
  makeFile((1 << 13) + 4, 7, 3);
  auto ctl = controller();
  auto map = NegativeChecksumMap::make(1 << 16, ctl, false);
  ASSERT_TRUE(map->mapped());
  try {
    map->verifyFlagCount();
    FAIL() << "a wrong count passed";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "true count in negative hash map incorrect");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
  }
  ctl->close();
}

}  // namespace
}  // namespace kavrell
