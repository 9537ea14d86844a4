// The duplicate index: the first original stays, lookups of unknown packages, removal,
// and enough pairs to split the index's blocks.
#include <gtest/gtest.h>

#include "repository/sets/DuplicatePackagesIndex.h"

namespace kavrell {
namespace {

TEST(DuplicatePackagesIndexTest, FirstOriginalStays) {
  auto index = std::make_shared<DuplicatePackagesIndex>();
  EXPECT_FALSE(index->hasContent());
  index->addPackage(9, 3);
  index->addPackage(9, 4);
  EXPECT_EQ(index->originalOfPackage(9), 3u);
  EXPECT_EQ(index->transformPackage(9), 3u);
  EXPECT_EQ(index->transformPackage(10), 10u);
  EXPECT_EQ(index->originalOfPackage(10), 0u);
  index->removePackage(9);
  // 11 was never added, so this also checks that removing an unknown package changes nothing.
  index->removePackage(11);
  EXPECT_EQ(index->originalOfPackage(9), 0u);
  EXPECT_FALSE(index->hasContent());
}

TEST(DuplicatePackagesIndexTest, ManyPairsInAnyOrder) {
  auto index = std::make_shared<DuplicatePackagesIndex>();
  for (uint32_t i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so i * 7919 mod 20000 visits each remainder once: the
    // packages run 1, 7920, 15839, 3758 and on, out of order and without repeats. The largest
    // product, 19999 * 7919, stays below 2^32.
    const uint32_t package = 1 + (i * 7919u) % 20000u;
    index->addPackage(package, package + 0x80000000u);
  }
  EXPECT_EQ(index->count(), 20000u);
  for (uint32_t package = 1; package <= 20000; package += 997) {
    EXPECT_EQ(index->originalOfPackage(package), package + 0x80000000u);
  }
  // Larger than every key added, so this lookup falls after the last record.
  EXPECT_EQ(index->originalOfPackage(0xFFFFFF00u), 0u);
  index->removeAllPackages();
  EXPECT_EQ(index->count(), 0u);
}

}  // namespace
}  // namespace kavrell
