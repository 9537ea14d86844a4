/*
 * Routes package references by record type into shared number sets, either at once or through each
 * set's serial queue. The deferred path turns a number into a cluster base and one bit, gathers
 * the bits in a 64-bit mask per type under one mutex, and queues a task that later takes the mask
 * and adds it to the set. Ranges and whole sets bypass the mask and are queued directly. Code that
 * reads the sets after deferred sorting has to call sync() first.
 */
#include "repository/package/PackageSetSorter.h"

namespace kavrell {

namespace {

bool validType(int type) { return type >= 0 && type < PackageSetSorter::kTypeCount; }

// Members a set may hold: not 0, nothing from 0xFFFFFF01 up.
bool sortableNumber(uint32_t number) { return number != 0 && number <= PackageNumberSet::kHighestMember; }

}  // namespace

// ---- PackageSetSorter ----

PackageSetSorter::PackageSetSorter(std::shared_ptr<PackageNumberSet> defaultSet, const SetMap& map) {
  if (defaultSet) {
    for (int type = 1; type < kTypeCount; ++type) sets_[type] = defaultSet;
  }
  // A mapped set replaces the default. A null entry leaves its type without a set, and references
  // of that type are then dropped.
  for (const auto& [type, set] : map) {
    if (validType(type)) sets_[type] = set;
  }
}

std::shared_ptr<PackageNumberSet> PackageSetSorter::setForType(int type) const {
  return validType(type) ? sets_[type] : nullptr;
}

void PackageSetSorter::sortPackage(uint32_t number, int type) {
  if (auto set = setForType(type)) set->addPackage(number);
}

void PackageSetSorter::sortPackageRange(uint32_t first, uint32_t length, int type) {
  if (auto set = setForType(type)) set->addPackageRange(PackageRange{first, length});
}

void PackageSetSorter::sortPackageSet(const PackageNumberSet& other, int type) {
  if (auto set = setForType(type)) other.addAllPackagesToSet(set.get());
}

// ---- DeferredPackageSorter ----

DeferredPackageSorter::DeferredPackageSorter(std::shared_ptr<PackageNumberSet> defaultSet, const SetMap& map)
    : PackageSetSorter(std::move(defaultSet), map) {
  for (int type = 0; type < kTypeCount; ++type) {
    if (sets_[type]) writerQueues_[type] = sets_[type]->serialQueue();
  }
}

DeferredPackageSorter::~DeferredPackageSorter() = default;

void DeferredPackageSorter::sortPackage(uint32_t number, int type) {
  if (!sortableNumber(number) || !validType(type) || !sets_[type]) return;
  // Number 70 gives base 64 and bit 6.
  const uint32_t base = number & ~uint32_t(63);
  const uint64_t bit = uint64_t(1) << (number & 63);
  std::optional<std::pair<uint32_t, uint64_t>> previous;
  {
    std::lock_guard<std::mutex> lock(shared_->lock);
    Gathering& gathering = shared_->gathering[type];
    // A non-zero mask with this base already has a flush queued or about to be, and that task
    // takes the new bit along, so no further task is needed.
    if (base == gathering.indexNumber && gathering.cluster != 0) {
      gathering.cluster |= bit;
      return;
    }
    if (base != gathering.indexNumber) {
      if (gathering.cluster != 0) previous.emplace(gathering.indexNumber, gathering.cluster);
      gathering.cluster = 0;
      gathering.indexNumber = base;
    }
    gathering.cluster |= bit;
  }
  const auto& set = sets_[type];
  if (previous) {
    // The displaced mask has left the shared state, so this task must carry it; a flush queued
    // earlier will find the new cluster instead.
    writerQueues_[type]->async([set, cluster = *previous] {
      uint64_t mask = cluster.second;
      set->addClusters(1, &mask, cluster.first);
    });
  }
  flushCurrent(type, set);
}

void DeferredPackageSorter::flushCurrent(int type, const std::shared_ptr<PackageNumberSet>& set) {
  // The task holds the shared state and the set themselves, so it can run after the sorter is
  // gone. It finds a zero mask when an earlier flush took the bits.
  writerQueues_[type]->async([shared = shared_, set, type] {
    uint32_t base;
    uint64_t mask;
    {
      std::lock_guard<std::mutex> lock(shared->lock);
      Gathering& gathering = shared->gathering[type];
      base = gathering.indexNumber;
      mask = gathering.cluster;
      gathering.cluster = 0;
    }
    if (mask != 0) set->addClusters(1, &mask, base);
  });
}

void DeferredPackageSorter::sortPackageRange(uint32_t first, uint32_t length, int type) {
  if (!validType(type) || !sets_[type]) return;
  writerQueues_[type]->async([set = sets_[type], first, length] { set->addPackageRange(PackageRange{first, length}); });
}

void DeferredPackageSorter::sortPackageSet(const PackageNumberSet& other, int type) {
  if (!validType(type) || !sets_[type] || !other.hasPackages()) return;
  // The caller's set may change or go away before the queue runs: add a copy.
  std::shared_ptr<PackageNumberSet> copy = other.copy();
  writerQueues_[type]->async([set = sets_[type], copy] { copy->addAllPackagesToSet(set.get()); });
}

void DeferredPackageSorter::sync() {
  for (int type = 0; type < kTypeCount; ++type) {
    // The queue is serial, so this empty task finishes after the work queued ahead of it.
    if (writerQueues_[type]) writerQueues_[type]->sync([] {});
    if (sets_[type]) sets_[type]->sync();
  }
}

// ---- PackageNumberSetSorter ----

void PackageNumberSetSorter::sortPackageRange(uint32_t first, uint32_t length, int) {
  set_->addPackageRange(PackageRange{first, length});
}

}  // namespace kavrell
