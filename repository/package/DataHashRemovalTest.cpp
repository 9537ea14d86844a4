/*
 * Checks that removing packages from a DataHash leaves every other entry findable, in the table as
 * well as in the cache, and that the negative map is rebuilt from the survivors. Entries are
 * placed at chosen home slots with checksumAt, so the tests can build long probe runs, including
 * ones that wrap past the end of the table. After a removal the hash is compared with a model by
 * lookups and by its entry count. The table has to stay at 1024 slots for the placement to hold.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/DataHash.h"
#include "repository/sets/PackageNumberSet.h"
#include "status/CommandStatus.h"
#include "status/testing/RecordingStatusMonitor.h"

namespace kavrell {
namespace {

using Entry = hashfile::HashEntry;
using kavrell::testing::TemporaryFolder;

// kModeMayGrow is left out because the tests depend on a table of 1024 slots.
constexpr uint64_t kCreate = 1 | DataHash::kModeKeepCache | DataHash::kModeLoadNegativeMap;

// Below 2^29 a checksum's slot hash is the checksum itself; variants of a slot stay apart in
// a table of 1024 slots and in its negative map of 16 bits a slot.
uint64_t checksumAt(uint32_t slot, uint32_t variant) { return uint64_t(slot) + (uint64_t(variant) << 10); }

class DataHashRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hash_ = DataHash::make("hash.index", WBPath::pathWithPath(folder_.path()));
    hash_->setCacheSizeLimit(256);
    hash_->prepareWithMode(kCreate);
  }
  void TearDown() override { hash_->close(); }

  // Reads every candidate for the checksum and ends the transaction with notFound, which adds no
  // entry, so lookups do not disturb the counts. The set hides a package offered twice.
  std::set<uint32_t> packagesFor(uint64_t checksum) {
    auto t = hash_->startTransaction(checksum);
    std::set<uint32_t> found;
    while (const Entry* e = t->next()) found.insert(e->package);
    t->notFound();
    return found;
  }
  void remove(std::initializer_list<uint32_t> packages) {
    auto setRef = PackageNumberSet::make();
    PackageNumberSet& set = *setRef;
    for (uint32_t p : packages) set.addPackage(p);
    hash_->removePackagesUpdatingSet(set, nullptr);
  }
  // Every entry of the model is found, and nothing else.
  void expectExactly(const std::multimap<uint64_t, uint32_t>& model) {
    std::map<uint64_t, std::set<uint32_t>> wanted;
    for (const auto& [c, p] : model) wanted[c].insert(p);
    for (const auto& [c, packages] : wanted) EXPECT_EQ(packagesFor(c), packages) << "checksum " << c;
    // The lookups cover only checksums still in the model. A removed entry whose checksum has no
    // survivor would go unnoticed there, as would a duplicate, but either makes this count too
    // high.
    EXPECT_EQ(hash_->hashCount() + hash_->cacheCount(), model.size());
  }

  TemporaryFolder folder_;
  DataHash::Ref hash_;
};

TEST_F(DataHashRemovalTest, RemovalInsideARunKeepsTheRestFindable) {
  // The five entries share home slot 200 and fill 200 to 204, which pushes package 9 from its home
  // 202 to 205. Removing package 2 empties 201, where a probe for 3, 4 or 5 would stop.
  // Re-insertion moves them to 201, 202 and 203, and package 9 to 204.
  for (uint32_t v = 1; v <= 5; ++v) hash_->addFileEntry({checksumAt(200, v), v});
  hash_->addFileEntry({checksumAt(202, 9), 9});  // pushed behind the run
  remove({2});
  expectExactly({{checksumAt(200, 1), 1},
                 {checksumAt(200, 3), 3},
                 {checksumAt(200, 4), 4},
                 {checksumAt(200, 5), 5},
                 {checksumAt(202, 9), 9}});
  EXPECT_FALSE(hash_->negativeMap()->isMember(checksumAt(200, 2)));
}

TEST_F(DataHashRemovalTest, RunsWrappingTheTableEndSurviveRemovalAtTheEnd) {
  const uint32_t last = hash_->hashSize() - 2;
  // Four entries at home 1022 fill 1022, 1023, 0, 1; one at home 0 lands on 2.
  for (uint32_t v = 1; v <= 4; ++v) hash_->addFileEntry({checksumAt(last, v), v});
  hash_->addFileEntry({checksumAt(0, 5), 5});
  EXPECT_EQ(hash_->readFileEntryAtIndex(1).package, 4u);
  EXPECT_EQ(hash_->readFileEntryAtIndex(2).package, 5u);
  // The walk empties 1022 near its end and moves package 2 there from 1023. Packages 3, 4 and 5 in
  // slots 0 to 2 were visited before that gap appeared, so a probe from 1022 would now stop at
  // 1023. The second pass moves them to 1023, 0 and 1.
  remove({1});
  expectExactly({{checksumAt(last, 2), 2}, {checksumAt(last, 3), 3}, {checksumAt(last, 4), 4}, {checksumAt(0, 5), 5}});
  remove({2});
  expectExactly({{checksumAt(last, 3), 3}, {checksumAt(last, 4), 4}, {checksumAt(0, 5), 5}});
}

TEST_F(DataHashRemovalTest, RandomRemovalsAgreeWithAModel) {
  std::mt19937 random(12345);
  std::multimap<uint64_t, uint32_t> model;
  // Clustered near both ends of the table, so runs are long and wrap.
  for (uint32_t p = 1; p <= 400; ++p) {
    // Homes fall in 984 to 1023 or 0 to 39, so 400 entries share 80 home slots. With three
    // variants a slot there are at most 240 checksums, so some are shared by several packages.
    uint32_t slot = (random() % 2) ? 1024 - 1 - random() % 40 : random() % 40;
    uint64_t c = checksumAt(slot, random() % 3 + 1);
    hash_->addFileEntry({c, p});
    model.insert({c, p});
  }
  // The placement above assumes 1024 slots; in a larger table the runs would not wrap where
  // intended.
  ASSERT_EQ(hash_->hashSize(), 1024u);
  for (int round = 0; round < 4; ++round) {
    auto setRef = PackageNumberSet::make();
    PackageNumberSet& set = *setRef;
    for (auto it = model.begin(); it != model.end();) {
      if (random() % 4 == 0) {
        set.addPackage(it->second);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    hash_->removePackagesUpdatingSet(set, nullptr);
    expectExactly(model);
  }
  hash_->negativeMap()->verifyFlagCount();
}

TEST_F(DataHashRemovalTest, CacheEntriesAreRemovedAndTheCacheRehashed) {
  const uint64_t c = 0x77770000ull;
  hash_->startTransaction(c)->addEntry(c, 31);
  hash_->startTransaction(c + 1)->addEntry(c + 1, 32);
  hash_->startTransaction(c)->addEntry(c, 33);
  // The last cache entry, package 33, is copied into the place of 31. It is found again only
  // because the cache index is rebuilt after the removal.
  remove({31});
  EXPECT_EQ(packagesFor(c), std::set<uint32_t>{33});
  EXPECT_EQ(packagesFor(c + 1), std::set<uint32_t>{32});
  // Removing 33 moves 32 into its place, so the loop has to test that place again before going on;
  // otherwise 32 would stay.
  remove({32, 33});
  EXPECT_EQ(hash_->cacheCount(), 0u);
  EXPECT_FALSE(hash_->negativeMap()->isMember(c));
}

TEST_F(DataHashRemovalTest, EmptySetStillRebuildsTheMapAndMarksDirty) {
  hash_->addFileEntry({checksumAt(10, 1), 1});
  // Clearing the flag first ensures that the dirty state checked below comes from the removal, not
  // from addFileEntry.
  hash_->setDirty(false);
  auto monitor = std::make_shared<RecordingStatusMonitor>();
  auto noneRef = PackageNumberSet::make();
  PackageNumberSet& none = *noneRef;
  hash_->removePackagesUpdatingSet(none, monitor);
  EXPECT_TRUE(hash_->dirty());
  EXPECT_TRUE(hash_->negativeMap()->isMember(checksumAt(10, 1)));
  EXPECT_EQ(hash_->negativeMap()->trues(), 1u);
  ASSERT_EQ(monitor->statuses.size(), 1u);
  EXPECT_EQ(monitor->statuses[0]->taskDescription(), "Removing unused varnia from index");
  // Progress counts slots during the table walk and turns indeterminate before the cache is
  // searched, so this is the state it ends in.
  EXPECT_TRUE(monitor->statuses[0]->progressIndeterminate());
  monitor->forgetStatuses();
}

}  // namespace
}  // namespace kavrell
