// Sorting references into per-type sets, directly and deferred to the sets' queues.
#include <gtest/gtest.h>

#include <thread>

#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSetSorter.h"

namespace kavrell {
namespace {

using Numbers = std::vector<uint32_t>;

TEST(PackageSetSorterTest, DefaultAndMappedSets) {
  auto fallback = PackageNumberSet::make();
  auto typeZero = PackageNumberSet::make();
  // The default set covers types 1 to 6, so type 0 needs its own map entry to receive anything.
  PackageSetSorter sorter(fallback, {{0, typeZero}});
  sorter.sortPackage(5, 0);
  for (int type = 1; type <= 6; ++type) sorter.sortPackage(100 + type, type);
  sorter.sortPackage(7, 9);  // no such type
  EXPECT_EQ(typeZero->allPackages(), (Numbers{5}));
  EXPECT_EQ(fallback->allPackages(), (Numbers{101, 102, 103, 104, 105, 106}));

  auto files = PackageNumberSet::make();
  // Without a default set, types 1 and 2 have nowhere to put their references, and sorting to them
  // is silently ignored.
  PackageSetSorter partial(nullptr, {{3, files}});
  partial.sortPackage(8, 1);
  partial.sortPackage(9, 3);
  // The second argument is a length, not an end: 20 with length 3 gives 20, 21 and 22.
  partial.sortPackageRange(20, 3, 3);
  partial.sortPackageRange(40, 3, 2);
  EXPECT_EQ(partial.setForType(1), nullptr);
  EXPECT_EQ(files->allPackages(), (Numbers{9, 20, 21, 22}));
}

TEST(PackageSetSorterTest, ReservedNumbersAreNotKept) {
  auto set = PackageNumberSet::make();
  PackageSetSorter sorter(set, {});
  sorter.sortPackage(0, 1);
  sorter.sortPackage(0xFFFFFF03u, 1);
  // Both sorters feed the same set, so the one check at the end covers the direct and the deferred
  // path.
  DeferredPackageSorter deferred(set, {});
  deferred.sortPackage(0, 1);
  deferred.sortPackage(0xFFFFFF03u, 1);
  deferred.sync();
  EXPECT_FALSE(set->hasPackages());
}

TEST(PackageSetSorterTest, DeferredSorterFillsSetsBySync) {
  auto data = PackageNumberSet::make();
  auto lists = PackageNumberSet::make();
  DeferredPackageSorter sorter(nullptr, {{1, data}, {2, lists}});
  // 5 and 6 fall into the cluster at base 0, while 70 belongs to base 64 and displaces it. All
  // three must arrive, whether or not a flush ran in between.
  sorter.sortPackage(5, 1);
  sorter.sortPackage(6, 1);
  sorter.sortPackage(70, 1);
  sorter.sortPackageRange(300, 4, 2);
  auto other = PackageNumberSet::make();
  other->addPackage(900);
  sorter.sortPackageSet(*other, 2);
  other->addPackage(901);  // after sorting: not taken
  sorter.sync();
  EXPECT_EQ(data->allPackages(), (Numbers{5, 6, 70}));
  EXPECT_EQ(lists->allPackages(), (Numbers{300, 301, 302, 303, 900}));
}

// A folder's big file set keeps runs of whole clusters as ranges: the copy the deferred
// sorter takes must keep them, or the files of such a run drop out of the references.
TEST(PackageSetSorterTest, DeferredSorterKeepsTheRunsOfABigSet) {
  auto references = BigPackageSet::make();
  DeferredPackageSorter sorter(nullptr, {{1, references}});
  auto folderFiles = BigPackageSet::make();
  // 192 numbers from 128 end at 319 and fill the three clusters at 128, 192 and 256. With 1000
  // added the count is 193.
  folderFiles->addPackageRange(PackageRange{128, 192});
  folderFiles->addPackage(1000);
  // The base reference makes copy() be called through the type that the sorter sees.
  const PackageNumberSet& asBase = *folderFiles;
  sorter.sortPackageSet(asBase, 1);
  sorter.sync();
  EXPECT_EQ(references->packageCount(), 193u);
  EXPECT_TRUE(references->containsPackage(128));
  EXPECT_TRUE(references->containsPackage(319));
  EXPECT_TRUE(references->containsPackage(1000));
  EXPECT_EQ(asBase.copy()->packageCount(), 193u);
}

TEST(PackageSetSorterTest, DeferredSorterFromSeveralThreads) {
  auto set = PackageNumberSet::make();
  DeferredPackageSorter sorter(set, {});
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread 0 takes 1, 5, 9 and so on, thread 3 takes 4, 8 up to 20000, so together they cover
      // each number once. Neighbouring numbers come from different threads, which makes them
      // compete for the same cluster mask.
      for (uint32_t n = 1 + t; n <= 20000; n += 4) sorter.sortPackage(n, 1);
    });
  }
  // The threads must be done before sync(), which covers just what was sorted before it.
  for (auto& thread : threads) thread.join();
  sorter.sync();
  EXPECT_EQ(set->packageCount(), 20000u);
  EXPECT_EQ(set->firstPackageNumber(), 1u);
  EXPECT_EQ(set->lastPackageNumber(), 20000u);
}

TEST(PackageSetSorterTest, ListOfListsReferencesToTheSorter) {
  auto data = PackageNumberSet::make();
  auto lists = PackageNumberSet::make();
  PackageSetSorter sorter(nullptr, {{1, data}, {2, lists}});
  auto holder = std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{0x00, 0x00, 0x00, 0x0A, 0x05, 0xFF, 0x00, 0x00, 0x7F});
  auto list = PackageList::make(holder, holder->data(), holder->size(), 1, false);
  list->addPackageReferencesToSorter(sorter, 1, 2);
  // The list holds seven numbers: 10, the run 15 to 19, and 146. They are sorted under type 1, so
  // the set for type 2 stays empty.
  EXPECT_EQ(data->allPackages(), (Numbers{10, 15, 16, 17, 18, 19, 146}));
  EXPECT_FALSE(lists->hasPackages());

  PackageNumberSetSorter single(PackageNumberSet::make());
  // The same seven numbers land in the one set, since this sorter ignores the type.
  list->addPackageReferencesToSorter(single, 1, 2);
  EXPECT_EQ(single.set()->packageCount(), 7u);
}

}  // namespace
}  // namespace kavrell
