// Purgeable sets: a posted memory-pressure notification swaps the sets to the private
// swap file, and they read back equal, of their own class.
#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/MemoryPressure.h"
#include "repository/package/PurgableIndexedPackageSets.h"

namespace kavrell {
namespace {

void postPressure(uint64_t level) {
  PlistDictionary info;
  info[kMemPressureKey] = PlistValue(level);
  NotificationCenter::defaultCenter().post(kMemPressureChangeNotification, {}, info);
}

// Adds every step-th number from first up to but not including first + 50000, and hands back the
// same set so that a call can be nested in setObject.
std::shared_ptr<PackageNumberSet> filled(std::shared_ptr<PackageNumberSet> set, uint32_t first, uint32_t step) {
  for (uint32_t n = first; n < first + 50000; n += step) set->addPackage(n);
  return set;
}

TEST(PurgableIndexedPackageSetsTest, PressureSwapsSetsAndTheyReadBackEqual) {
  // Passing false leaves the system's pressure source unrequested, so the test drives the passes
  // with its own notifications.
  auto sets = PurgableIndexedPackageSets::make(false);
  auto plain = filled(PackageNumberSet::make(), 10, 3);
  auto big = filled(BigPackageSet::make(), 100000, 1);
  // The test keeps its own references to plain and big, so the originals remain for comparison
  // after the collection has dropped its copies.
  sets->setObject(plain, 1);
  sets->setObject(big, 7);

  postPressure(kMemoryPressureNormal);
  EXPECT_EQ(sets->swapState(), PurgableIndexedPackageSets::kIdle);
  EXPECT_FALSE(sets->isSwapped(1));

  postPressure(kMemoryPressureWarning);
  // The wait also returns at once when no pass was requested, so the isSwapped checks are what
  // prove that one ran.
  ASSERT_TRUE(sets->waitUntilIdle(std::chrono::seconds(10)));
  ASSERT_TRUE(sets->isSwapped(1));
  ASSERT_TRUE(sets->isSwapped(7));
  auto plainBack = sets->objectForIndex(1);
  auto bigBack = sets->objectForIndex(7);
  EXPECT_EQ(plainBack->allPackages(), plain->allPackages());
  EXPECT_EQ(bigBack->allPackages(), big->allPackages());
  EXPECT_EQ(bigBack->className(), "BigPackageSet");
  EXPECT_EQ(plainBack->className(), "PackageNumberSet");
  EXPECT_EQ(sets->objectForIndex(3), nullptr);

  // A set added later is swapped by the next pass; the swapped ones stay where they are.
  sets->setObject(filled(PackageNumberSet::make(), 5, 100), 4);
  postPressure(kMemoryPressureCritical);
  ASSERT_TRUE(sets->waitUntilIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(sets->isSwapped(4));
  // Key 1 was written by the first pass; its stored file position must still hold after the second
  // pass appended key 4's record.
  EXPECT_EQ(sets->objectForIndex(1)->allPackages(), plain->allPackages());
  // 5, 105, ... 49905 makes 500 numbers.
  EXPECT_EQ(sets->objectForIndex(4)->packageCount(), 500u);
}

TEST(PurgableIndexedPackageSetsTest, ShutDownCollectionIgnoresPressure) {
  auto sets = PurgableIndexedPackageSets::make(false);
  sets->setObject(filled(PackageNumberSet::make(), 1, 2), 1);
  // Shut down before the notification: the state must stay kShutDown and the set in memory.
  sets->shutdown();
  postPressure(kMemoryPressureCritical);
  EXPECT_EQ(sets->swapState(), PurgableIndexedPackageSets::kShutDown);
  EXPECT_FALSE(sets->isSwapped(1));
}

}  // namespace
}  // namespace kavrell
