// Name de-duplication of PackageNames: folds packages that carry the same name into
// duplicates of the lowest-numbered one, at commit (whole index, or the changed buckets
// of a large one) and bucket by bucket in the background during long updates; also
// hands the name of a removed primary to one of its duplicates.
//
// Every change of the maps runs on the names queue; bucket maps are sorted and turned
// into duplicate maps on global queues.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/DispatchElastic.h"
#include "status/CommandStatus.h"
#include "repository/package/PackageNames.h"

namespace kavrell {

namespace {

// The standard promises equal std::hash values only within one run of a program, so bucket numbers
// derived from this must not be stored.
uint32_t nameHash(const std::string& name) { return uint32_t(std::hash<std::string>{}(name)); }

// A record is two 32-bit numbers in host byte order, the duplicate first and its original at
// offset 4. They are copied out because a record need not be aligned.
void readDuplicateRecord(const uint8_t* record, uint32_t& package, uint32_t& original) {
  std::memcpy(&package, record, 4);
  std::memcpy(&original, record + 4, 4);
}

// Records of a duplicate map, in ascending package order.
std::vector<std::pair<uint32_t, uint32_t>> duplicateRecords(const DuplicatePackagesIndex& map) {
  std::vector<std::pair<uint32_t, uint32_t>> records;
  records.reserve(map.count());
  map.enumerateRecordsUsingBlock([&](const uint8_t* record, bool&) {
    uint32_t package;
    uint32_t original;
    readDuplicateRecord(record, package, original);
    records.emplace_back(package, original);
  });
  return records;
}

}  // namespace

// ---- Bucket maps and duplicate maps ----

NameBucketMap PackageNames::primaryMapForBucket(uint32_t bucket, uint32_t mask) {
  NameBucketMap map;
  int64_t count = primaries_->recordCount();
  if (count == 0) return map;
  // Reserves an even share of the records plus a quarter, as hashes do not spread evenly. With
  // 1000 records, mask 3 gives 250 * 5 / 4 + 1 = 313 entries; mask 0 gives 1251.
  map.reserve(size_t(count / int64_t(mask + 1)) * 5 / 4 + 1);
  primaries_->enumerateObjectsUsingBlock([&](uint32_t package, const SortedIndexObjects::Object& object, bool&) {
    auto name = std::static_pointer_cast<const std::string>(object);
    // With mask 0 each hash falls into bucket 0, so the same code also collects the whole index.
    // Null names are left out, since sorting dereferences them.
    if (name && (nameHash(*name) & mask) == bucket) map.push_back({package, name});
  });
  map.shrink_to_fit();
  return map;
}

// The ascending numbers among equal names are what makes processDuplicates choose the lowest
// package as the original.
void PackageNames::sortBucketMap(NameBucketMap& map) {
  // Byte order of the names: equal names end up side by side whatever they hold,
  // names that are not valid UTF-8 included; ties by ascending package number.
  std::sort(map.begin(), map.end(), [](const NameBucketEntry& a, const NameBucketEntry& b) {
    int order = a.name->compare(*b.name);
    return order != 0 ? order < 0 : a.package < b.package;
  });
}

void PackageNames::processDuplicates(const NameBucketMap& map,
                                     const std::function<void(uint32_t original, uint32_t duplicate)>& block) {
  // Also keeps front() below from being called on an empty map.
  if (map.size() < 2) return;
  // The map must be sorted. The pointer stays on the first entry of a run of equal names: "a" for
  // 3, 5 and 9, then "b" for 4, reports (3, 5) and (3, 9) and moves on to 4.
  const NameBucketEntry* run = &map.front();
  for (size_t i = 1; i < map.size(); ++i) {
    const NameBucketEntry& entry = map[i];
    if (*entry.name == *run->name) {
      block(run->package, entry.package);
    } else {
      run = &entry;
    }
  }
}

std::shared_ptr<DuplicatePackagesIndex> PackageNames::dupMapFromBucket(const NameBucketMap& map) {
  auto duplicates = std::make_shared<DuplicatePackagesIndex>();
  processDuplicates(map, [&](uint32_t original, uint32_t duplicate) { duplicates->addPackage(duplicate, original); });
  return duplicates;
}

// ---- Folding ----

void PackageNames::remapOriginals(const DuplicatePackagesIndex& map) {
  // Keeps duplicates one step away from their original. If 8 points to 5 and the map now folds 5
  // into 3, the record of 8 is changed to 3; otherwise it would lead to a package that is no
  // longer a primary.
  if (!map.hasContent()) return;
  // Records are changed in place under the index's lock: the keys stay as they are.
  std::lock_guard<std::mutex> lock(duplicates_->fastLock());
  duplicates_->lockedForEachRecord([&](const uint8_t* record) {
    uint32_t package;
    uint32_t original;
    readDuplicateRecord(record, package, original);
    uint32_t replacement = map.originalOfPackage(original);
    if (replacement != 0) std::memcpy(const_cast<uint8_t*>(record) + 4, &replacement, 4);
    return true;
  });
}

void PackageNames::mapDuplicates(const DuplicatePackagesIndex& map) {
  for (const auto& [duplicate, original] : duplicateRecords(map)) {
    // Entered as a duplicate before its primary goes, so between the two steps the package is in
    // both maps rather than in neither.
    duplicates_->addPackage(duplicate, original);
    primaries_->removeObjectForIndex(duplicate);
  }
}

void PackageNames::remapRemovedNames() {
  if (!removedPackages_ || !removedPackages_->hasPackages()) return;
  // With 3 removed and 5 and 9 its duplicates, the first one met, say 5, becomes the heir and the
  // record of 9 is turned to 5. Then 5 takes over the name as a primary and loses its duplicate
  // record.
  DuplicatePackagesIndex heirs;  // removed original -> the duplicate that inherits its name
  {
    std::lock_guard<std::mutex> lock(duplicates_->fastLock());
    duplicates_->lockedForEachRecord([&](const uint8_t* record) {
      uint32_t package;
      uint32_t original;
      readDuplicateRecord(record, package, original);
      if (!removedPackages_->containsPackage(original)) return true;
      uint32_t heir = heirs.originalOfPackage(original);
      if (heir == 0) {
        heirs.addPackage(original, package);
      } else {
        std::memcpy(const_cast<uint8_t*>(record) + 4, &heir, 4);
      }
      return true;
    });
  }
  // Done after the walk, so that no record is removed while the records are being visited.
  for (const auto& [original, heir] : duplicateRecords(heirs)) {
    primaries_->setObject(primaries_->objectForIndex(original), heir);
    duplicates_->removePackage(heir);
  }
  // Must follow the loop above, which still reads the names under the removed numbers.
  for (uint32_t package : removedPackages_->allPackages()) primaries_->removeObjectForIndex(package);
  removedPackages_->removeAllPackages();
}

void PackageNames::foldNames() {
  // The order matters: first ask background folding to stop, then wait for running sorts, then let
  // the steps they queued run. A bucket given up this way is marked again, so the fold below can
  // still take it.
  cancelIncrementalDeDup();
  waitUntilNamesRead();
  sortGroup_.wait();
  drainQueue();
  if (namesIncomplete()) throw incompleteException();

  size_t marked = 0;
  bool removals = false;
  rwQueue_.sync([&] {
    marked = newHashBuckets_ ? newHashBuckets_->count() : 0;
    removals = removedPackages_ && removedPackages_->hasPackages();
  });
  std::shared_ptr<CommandStatus> status;
  auto delegate = processDelegate();
  auto monitor = delegate ? delegate->statusMonitor() : nullptr;
  if ((removals || marked > 0) && monitor) {
    status = CommandStatus::make(monitor, "De-duplicating names");
    // One step for the removals on top of one for each marked bucket.
    status->setProgressMinMax(0, marked + 1);
  }
  uint64_t progress = 0;
  // Removals go first, or a removed package with a low number could be chosen as the original for
  // a live one of the same name.
  rwQueue_.sync([this] { remapRemovedNames(); });
  if (status) status->setProgressUnsignedInteger(++progress);

  // A small index is folded as a single bucket, whatever is marked, so all marks can be cleared
  // afterwards.
  if (uint64_t(primaries_->recordCount()) <= largeIndexThreshold_) {
    rwQueue_.sync([this] {
      NameBucketMap map = primaryMapForBucket(0, 0);
      sortBucketMap(map);
      auto found = dupMapFromBucket(map);
      remapOriginals(*found);
      mapDuplicates(*found);
      if (newHashBuckets_) newHashBuckets_->reset();
    });
  } else {
    foldLargeIndex();
  }
}

void PackageNames::foldLargeIndex() {
  writeDupsMap_ = std::make_unique<PackageSizeMap>(4, std::string("kl_name_dups"), 0);
  unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0, which also ends up as 3 units. Each bucket takes two units,
  // so 8 processors allow four whole buckets at once, and with 3 units a second bucket starts once
  // the first has returned one.
  long units = processors < 4 ? 3 : long(processors);
  DispatchSemaphore semaphore(units);
  auto self = std::static_pointer_cast<PackageNames>(shared_from_this());
  auto failureLock = std::make_shared<std::mutex>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto keepFailure = [failureLock, failure](std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(*failureLock);
    if (!*failure) *failure = e;
  };
  for (uint32_t bucket = 0; bucket < kBucketCount; ++bucket) {
    bool wasMarked = false;
    // The mark is tested and cleared in one step on the queue, so a mark set afterwards is kept
    // for a later fold.
    rwQueue_.sync([&] {
      if (newHashBuckets_ && newHashBuckets_->test(bucket)) {
        newHashBuckets_->reset(bucket);
        wasMarked = true;
      }
    });
    if (!wasMarked) continue;
    // One unit is for storing the pairs and one for redirecting older records. Just this thread
    // takes units, so taking two in turn cannot deadlock.
    semaphore.wait();
    semaphore.wait();
    DispatchQueue::global().async([self, bucket, semaphore, keepFailure] {
      std::shared_ptr<DuplicatePackagesIndex> found;
      try {
        NameBucketMap map = self->primaryMapForBucket(bucket, kBucketMask);
        self->rwQueue_.sync([&] { sortBucketMap(map); });
        found = dupMapFromBucket(map);
      } catch (...) {
        keepFailure(std::current_exception());
        // Neither of the two later steps will run for this bucket, so both units go back here.
        semaphore.signal();
        semaphore.signal();
        return;
      }
      // The pairs of all buckets go into one map, so they are stored on the names queue, one
      // bucket at a time. Unlike the small fold, this leaves the primaries as they are.
      self->rwQueue_.async([self, found, semaphore, keepFailure] {
        try {
          for (const auto& [duplicate, original] : duplicateRecords(*found)) {
            self->writeDupsMap_->setPackage(duplicate, original);
          }
        } catch (...) {
          keepFailure(std::current_exception());
        }
        // Reached after a failure too; a unit kept back would leave the wait at the end hanging.
        semaphore.signal();
      });
      try {
        self->remapOriginals(*found);
      } catch (...) {
        keepFailure(std::current_exception());
      }
      semaphore.signal();
    });
  }
  ExhaustSemaphore(semaphore, units);
  drainQueue();
  // Looked at once the blocks are done, so none can still set it. The partly filled map is dropped
  // before the first failure is passed on.
  if (*failure) {
    writeDupsMap_.reset();
    std::rethrow_exception(*failure);
  }
  writeDupsMap_->prepareForQuery();
}

// ---- Background folding ----

void PackageNames::startIncrementalDeDup() {
  // Allows one chain of steps at a time. A stop that no step has noticed yet also blocks a new
  // start.
  if (casualState_ != kCasualIdle) return;
  if (readState_ && readState_->condition() == kReading) return;
  casualState_ = kCasualRunning;
  auto self = std::static_pointer_cast<PackageNames>(shared_from_this());
  rwQueue_.after(startDelay_, [self] { self->queueIncrementalDeDup(); });
}

void PackageNames::queueIncrementalDeDup() {
  if (abandonDeDupWork()) return;
  auto self = std::static_pointer_cast<PackageNames>(shared_from_this());
  DispatchOnQueue(rwQueue_, [self] { self->incrementalStep(); });
}

void PackageNames::incrementalStep() {
  if (abandonDeDupWork() || !newHashBuckets_) return;
  int64_t bucket = -1;
  // Goes round the buckets from the one after the last: after 6, with 2 and 9 marked, 9 comes
  // first and then 2. Low buckets that are marked again and again thus cannot hold up the high
  // ones.
  for (int64_t b = nextCasualBucket_ + 1; b < int64_t(kBucketCount) && bucket < 0; ++b) {
    if (newHashBuckets_->test(size_t(b))) bucket = b;
  }
  for (int64_t b = 0; b < int64_t(kBucketCount) && bucket < 0; ++b) {
    if (newHashBuckets_->test(size_t(b))) bucket = b;
  }
  if (bucket < 0) {
    casualState_ = kCasualIdle;
    return;
  }
  nextCasualBucket_ = bucket;
  // Cleared before the names are collected, so a mark set while the bucket is being sorted
  // survives and brings it back later.
  newHashBuckets_->reset(size_t(bucket));
  auto map = std::make_shared<NameBucketMap>(primaryMapForBucket(uint32_t(bucket), kBucketMask));
  auto self = std::static_pointer_cast<PackageNames>(shared_from_this());
  sortGroup_.async(DispatchQueue::global(), [self, map, bucket] {
    sortBucketMap(*map);
    auto found = dupMapFromBucket(*map);
    DispatchOnQueue(self->rwQueue_, [self, map, found, bucket] {
      if (self->abandonDeDupWork()) {
        // The findings are thrown away, so the bucket must count as unfolded again.
        if (self->newHashBuckets_) self->newHashBuckets_->set(size_t(bucket));
        return;
      }
      if (!map->empty()) {
        self->previousEfficiency_ = self->bucketEfficiency_;
        // The share of entries that were folded, below 1 because the lowest package of each name
        // stays. Shares of 0.6 and 0.5 carry on, 0.6 and 0.3 stop. An empty bucket leaves both
        // values as they were.
        self->bucketEfficiency_ = double(found->count()) / double(map->size());
        self->remapOriginals(*found);
        self->mapDuplicates(*found);
      }
      // Carry on only while folding pays: at least one duplicate per name on average
      // over the last two buckets.
      if (self->previousEfficiency_ + self->bucketEfficiency_ >= 1.0) {
        self->rwQueue_.after(self->stepDelay_, [self] { self->queueIncrementalDeDup(); });
      } else {
        // Buckets still marked keep their marks for the next start or for foldNames.
        self->casualState_ = kCasualIdle;
      }
    });
  });
}

void PackageNames::cancelIncrementalDeDup() {
  DispatchOnQueue(rwQueue_, [this] {
    // An idle state is left alone; a request with no step to notice it would keep
    // startIncrementalDeDup from starting.
    if (casualState_ == kCasualRunning) casualState_ = kCasualStopRequested;
  });
}

bool PackageNames::abandonDeDupWork() {
  // Answers true once for each request and uses it up by going idle, so the caller that gets true
  // has to end its chain.
  if (casualState_ == kCasualStopRequested) {
    casualState_ = kCasualIdle;
    return true;
  }
  return false;
}

}  // namespace kavrell
