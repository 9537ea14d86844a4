/*
 * Checks a block-based sorted index of fixed-size records, and an object-holding index in the last
 * test. TestIndex searches for a key under the index's lock and passes the resulting marker on to
 * the insertion or removal. The tests compare contents, block counts and capacities with
 * worked-out values, so they depend on the growth and split rules as well as on the order of keys.
 * Helpers that take the lock are called before a test takes it for its own marker work.
 */
#include "repository/sets/SortedIndex.h"

#include <gtest/gtest.h>

#include <set>
#include <random>

namespace kavrell {
namespace {

// A plain index of 8-byte records {key, value} with small blocks, so that splits,
// recycling and repacks happen with few records.
class TestIndex : public SortedIndex {
 public:
  explicit TestIndex(uint32_t perBlock = 8, uint16_t ratio = 256) {
    setRecordSize(8);
    setRecordsPerBlock(perBlock);
    setRepackRatio(ratio);
  }

  // The search result is ignored because a key already present is no obstacle: the marker gives
  // the place either way, and equal keys are kept side by side. Search and insertion share one
  // lock so that the marker still fits the blocks when it is used.
  void put(uint32_t key, uint32_t value) {
    uint8_t record[8];
    std::memcpy(record, &key, 4);
    std::memcpy(record + 4, &value, 4);
    std::scoped_lock lock(fastLock());
    SortedIndexMarker marker;
    searchForIndex(key, marker);
    insertRecord(record, marker);
  }

  // Removes a single record, so a key stored twice needs two calls. A missing key returns false
  // and leaves the index as it was.
  bool erase(uint32_t key) {
    std::scoped_lock lock(fastLock());
    SortedIndexMarker marker;
    if (!searchForIndex(key, marker)) return false;
    removeRecordAtMarker(marker);
    return true;
  }

  static uint32_t valueOf(const uint8_t* record) {
    uint32_t value;
    std::memcpy(&value, record + 4, 4);
    return value;
  }

  // The stop flag is left alone, so the walk covers the whole index, duplicates included.
  std::vector<std::pair<uint32_t, uint32_t>> contents() const {
    std::vector<std::pair<uint32_t, uint32_t>> all;
    enumerateRecordsUsingBlock([&](const uint8_t* record, bool&) { all.emplace_back(keyOf(record), valueOf(record)); });
    return all;
  }

  std::vector<uint32_t> capacities() const {
    std::scoped_lock lock(fastLock());
    std::vector<uint32_t> result;
    for (size_t i = 0; i < blockCount(); ++i) result.push_back(indexBlockAtIndex(i)->capacity);
    return result;
  }

  std::vector<uint32_t> counts() const {
    std::scoped_lock lock(fastLock());
    std::vector<uint32_t> result;
    for (size_t i = 0; i < blockCount(); ++i) result.push_back(indexBlockAtIndex(i)->count);
    return result;
  }
};

// Each record's value is its position in keys, so a test can tell which input record landed where:
// {7, 3, 5} becomes {7, 0}, {3, 1}, {5, 2}.
std::vector<uint8_t> packedRecords(const std::vector<uint32_t>& keys) {
  std::vector<uint8_t> bytes(keys.size() * 8);
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t value = uint32_t(i);
    std::memcpy(&bytes[i * 8], &keys[i], 4);
    std::memcpy(&bytes[i * 8 + 4], &value, 4);
  }
  return bytes;
}

TEST(SortedIndexTest, EmptyIndex) {
  auto index = std::make_shared<TestIndex>();
  // 0 is also a possible key, so a first or last key of 0 does not prove the index empty;
  // hasContent() does.
  EXPECT_EQ(index->firstIndex(), 0u);
  EXPECT_EQ(index->lastIndex(), 0u);
  EXPECT_EQ(index->hash(), 0u);
  EXPECT_FALSE(index->hasContent());
  std::scoped_lock lock(index->fastLock());
  SortedIndexMarker marker;
  EXPECT_FALSE(index->searchForIndex(5, marker));
  EXPECT_TRUE(marker.pastEnd);
  EXPECT_TRUE(index->firstMarker().pastEnd);
}

TEST(SortedIndexTest, FirstRecordGetsABlockOfFourAndBlocksSplit) {
  auto index = std::make_shared<TestIndex>(8);
  index->put(10, 0);
  EXPECT_EQ(index->capacities(), std::vector<uint32_t>{4});
  for (uint32_t k : {20u, 30u, 40u}) index->put(k, 0);
  index->put(50, 0);  // append to a full block: a new block of min(4 × 4, 8)
  EXPECT_EQ(index->capacities(), (std::vector<uint32_t>{4, 8}));
  index->put(15, 0);  // insert into the full first block: split 2 / 2
  // {10, 20, 30, 40} is cut into {10, 20} and {30, 40}, then 15 joins the first half. The block
  // holding 50 is untouched.
  EXPECT_EQ(index->counts(), (std::vector<uint32_t>{3, 2, 1}));
  // The expected hash combines six records, first key 10 and last key 50.
  EXPECT_EQ(index->hash(), 6u + 10u * 4096u + 50u * 1048576u);
}

// 25 belongs at index 2 of {10, 20, 30, 40}, exactly where the full block is cut. It opens the new
// block instead of ending the old one, and insertRecord moves the caller's marker to block 1,
// record 0.
TEST(SortedIndexTest, SplitAtTheMiddlePutsTheRecordFirstInTheNewBlock) {
  auto index = std::make_shared<TestIndex>(8);
  for (uint32_t k = 1; k <= 4; ++k) index->put(k * 10, 0);
  std::scoped_lock lock(index->fastLock());
  SortedIndexMarker marker;
  EXPECT_FALSE(index->searchForIndex(25, marker));
  EXPECT_EQ(marker.recordIndex, 2u);
  uint8_t record[8] = {};
  uint32_t key = 25;
  std::memcpy(record, &key, 4);
  index->insertRecord(record, marker);
  EXPECT_EQ(marker.blockIndex, 1u);
  EXPECT_EQ(marker.recordIndex, 0u);
  EXPECT_EQ(SortedIndex::keyOf(marker.record), 25u);
}

// Uses std::multiset as the model for 4000 operations. The fixed seed repeats the same sequence on
// each run, and drawing from 1500 keys makes duplicates and successful removals frequent.
TEST(SortedIndexTest, RandomInsertsAndRemovalsMatchAMultiset) {
  std::mt19937 random(1);
  auto index = std::make_shared<TestIndex>(16, 192);
  std::multiset<uint32_t> expected;
  for (int i = 0; i < 4000; ++i) {
    const uint32_t key = random() % 1500;
    if (random() % 3) {
      index->put(key, uint32_t(i));
      expected.insert(key);
    } else {
      auto it = expected.find(key);
      ASSERT_EQ(index->erase(key), it != expected.end());
      // Erasing through the iterator drops one copy; erasing by key would drop all equal ones and
      // lose step with the index.
      if (it != expected.end()) expected.erase(it);
    }
  }
  std::vector<uint32_t> keys;
  for (const auto& [key, value] : index->contents()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<uint32_t>(expected.begin(), expected.end()));
  EXPECT_EQ(index->recordCount(), int64_t(expected.size()));
  // A block emptied by removals must leave the index, not stay behind with zero records.
  for (auto count : index->counts()) EXPECT_GT(count, 0u);
}

// After a removal the marker stands on the following record, so records can be removed in a row
// without a new search.
TEST(SortedIndexTest, RemovalMovesTheMarkerOn) {
  auto index = std::make_shared<TestIndex>(4);
  for (uint32_t k = 1; k <= 5; ++k) index->put(k, 0);  // blocks {1,2,3,4} {5}
  std::scoped_lock lock(index->fastLock());
  SortedIndexMarker marker;
  ASSERT_TRUE(index->searchForIndex(4, marker));
  index->removeRecordAtMarker(marker);  // the last of its block: on to 5
  EXPECT_EQ(SortedIndex::keyOf(marker.record), 5u);
  index->removeRecordAtMarker(marker);  // the only record of its block: freed, past the end
  EXPECT_TRUE(marker.pastEnd);
  EXPECT_EQ(index->blockCount(), 1u);
}

TEST(SortedIndexTest, BulkInsertion) {
  auto big = std::make_shared<TestIndex>(512);
  std::vector<uint32_t> keys(300);
  for (uint32_t i = 0; i < 300; ++i) keys[i] = i * 2 + 1;
  auto bytes = packedRecords(keys);
  // Into an empty index, the count decides the size of the one block: 300 records get 512, three
  // get 4.
  big->insertCount(300, bytes.data(), false);
  EXPECT_EQ(big->capacities(), std::vector<uint32_t>{512});
  auto small = std::make_shared<TestIndex>(512);
  auto three = packedRecords({7, 3, 5});
  small->insertCount(3, three.data(), false);
  EXPECT_EQ(small->capacities(), std::vector<uint32_t>{4});
  // The input need not be sorted, and the values 1, 2, 0 show that each record moved whole with
  // its key.
  EXPECT_EQ(small->contents(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {5, 2}, {7, 0}}));
  auto again = packedRecords({5, 9});
  small->insertCount(2, again.data(), true);  // 5 is skipped
  EXPECT_EQ(small->recordCount(), 4);
  small->insertCount(2, again.data(), false);  // the new 5 goes in front of the old one
  // Both 9s carry the value 1 because each call inserted the same second record.
  EXPECT_EQ(small->contents(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {5, 0}, {5, 2}, {7, 0}, {9, 1}, {9, 1}}));
}

TEST(SortedIndexTest, CompactAndHardRepack) {
  auto index = std::make_shared<TestIndex>(16);
  for (uint32_t k = 0; k < 200; ++k) index->put(k * 3 + 1, k);
  for (uint32_t k = 0; k < 200; k += 2) index->erase(k * 3 + 1);
  const auto before = index->contents();
  index->compact();
  // The repack may still be running when compact() returns, so the blocks are read only after the
  // wait.
  index->waitForRepack();
  EXPECT_EQ(index->contents(), before);
  auto capacities = index->capacities();
  auto counts = index->counts();
  // Blocks before the last must be completely full; the last is cut to its own count, but not
  // below four.
  for (size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], capacities[i]) << i;
  EXPECT_EQ(capacities.back(), std::max<uint32_t>(counts.back(), 4));

  auto small = std::make_shared<TestIndex>(512);
  for (uint32_t k = 0; k < 10; ++k) small->put(k, k);
  small->compact();
  small->waitForRepack();
  EXPECT_EQ(small->capacities(), std::vector<uint32_t>{10});

  // An index that is not shared repacks in the caller's thread.
  TestIndex local(8);
  for (uint32_t k = 0; k < 40; ++k) local.put(k, k);
  for (uint32_t k = 0; k < 40; k += 3) local.erase(k);
  local.hardRepack();
  // Erasing 0, 3, ... 39 takes 14 of the 40 records. The 26 left need four blocks of 8: 8 + 8 + 8
  // + 2.
  EXPECT_EQ(local.recordCount(), 26);
  EXPECT_LE(local.blockCount(), 4u);
}

TEST(SortedIndexTest, EnumeratorsStartStopAndOutliveTheIndex) {
  auto index = std::make_shared<TestIndex>(4);
  for (uint32_t k = 1; k <= 10; ++k) index->put(k * 10, k);
  std::vector<uint32_t> keys;
  // 35 is not stored, so the walk starts at the next larger key. The record for which stop is set
  // has already been delivered, which is why 60 is in the result.
  index->enumerateStartingAtRecord(35, [&](const uint8_t* record, bool& stop) {
    keys.push_back(SortedIndex::keyOf(record));
    stop = keys.size() == 3;
  });
  EXPECT_EQ(keys, (std::vector<uint32_t>{40, 50, 60}));
  keys.clear();
  index->enumerateStartingAtRecord(101, [&](const uint8_t* record, bool&) { keys.push_back(SortedIndex::keyOf(record)); });
  EXPECT_TRUE(keys.empty());

  auto enumerator = index->recordEnumerator();
  ASSERT_NE(enumerator->nextRecord(), nullptr);
  index.reset();  // the enumerator holds the index weakly
  EXPECT_EQ(enumerator->nextRecord(), nullptr);

  // A block's exception detaches the enumerator, so a repack can still run.
  auto other = std::make_shared<TestIndex>(4);
  for (uint32_t k = 1; k <= 10; ++k) other->put(k, k);
  EXPECT_THROW(other->enumerateRecordsUsingBlock([](const uint8_t*, bool&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  other->compact();
  other->waitForRepack();
  EXPECT_EQ(other->recordCount(), 10);
}

TEST(SortedIndexTest, MarkersWalkBothWays) {
  auto index = std::make_shared<TestIndex>(4);
  for (uint32_t k = 1; k <= 9; ++k) index->put(k, k);
  std::scoped_lock lock(index->fastLock());
  SortedIndexMarker marker = index->firstMarker();
  std::vector<uint32_t> forward{SortedIndex::keyOf(marker.record)};
  while (index->incrementMarker(marker)) forward.push_back(SortedIndex::keyOf(marker.record));
  EXPECT_EQ(forward, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::vector<uint32_t> backward;
  while (index->decrementMarker(marker)) backward.push_back(SortedIndex::keyOf(marker.record));
  // The forward loop left the marker past the end, so the first step back lands on 9. A marker
  // still on 9 would have yielded only eight keys.
  EXPECT_EQ(backward.size(), 9u);
  EXPECT_EQ(backward.front(), 9u);
  EXPECT_EQ(backward.back(), 1u);
}

TEST(SortedIndexTest, EqualityCopyAndDiagnostics) {
  auto a = std::make_shared<TestIndex>();
  for (uint32_t k : {3u, 1u, 2u}) a->put(k, k);
  auto copy = a->copyIndex();
  EXPECT_EQ(copy->recordCount(), 3);
  EXPECT_EQ(copy->recordSize(), 8u);
  auto b = std::make_shared<TestIndex>();
  for (uint32_t k : {1u, 2u, 3u}) b->put(k, 99);
  EXPECT_TRUE(a->isEqual(*b));  // the base compares keys only
  b->put(4, 0);
  EXPECT_FALSE(a->isEqual(*b));
  EXPECT_EQ(a->diagnosticSummary(), "SortedIndex(3 recs)");
  EXPECT_EQ(a->diagnosticDescription(), "SortedIndex(3 recs): 1 2 3");
}

TEST(SortedIndexObjectsTest, ObjectsLazyFactoryAndSlotReuse) {
  auto index = std::make_shared<SortedIndexObjects>();
  index->setObject(std::make_shared<std::string>("seven"), 7);
  index->setObject(std::make_shared<std::string>("three"), 3);
  EXPECT_EQ(*std::static_pointer_cast<std::string>(index->objectForIndex(7)), "seven");
  EXPECT_EQ(index->objectForIndex(4), nullptr);
  // Without a factory the lazy lookup returns null for a missing key, as the plain lookup does.
  EXPECT_EQ(index->lazyObjectForIndex(4), nullptr);
  int made = 0;
  index->setLazyObjectFactory([&](uint32_t key) {
    ++made;
    return std::make_shared<std::string>("made " + std::to_string(key));
  });
  EXPECT_EQ(*std::static_pointer_cast<std::string>(index->lazyObjectForIndex(4)), "made 4");
  EXPECT_EQ(*std::static_pointer_cast<std::string>(index->lazyObjectForIndex(4)), "made 4");
  // The first lookup stores what the factory made and the second finds it, so the factory runs
  // once. The stored object also appears in the enumeration below.
  EXPECT_EQ(made, 1);
  index->removeObjectForIndex(7);
  EXPECT_EQ(index->objectForIndex(7), nullptr);
  index->setObject(std::make_shared<std::string>("nine"), 9);  // takes the freed slot
  std::vector<std::pair<uint32_t, std::string>> all;
  index->enumerateObjectsUsingBlock([&](uint32_t key, const SortedIndexObjects::Object& object, bool&) {
    all.emplace_back(key, *std::static_pointer_cast<std::string>(object));
  });
  EXPECT_EQ(all, (std::vector<std::pair<uint32_t, std::string>>{{3, "three"}, {4, "made 4"}, {9, "nine"}}));
  index->removeAllRecords();
  EXPECT_EQ(index->objectForIndex(3), nullptr);
}

}  // namespace
}  // namespace kavrell
