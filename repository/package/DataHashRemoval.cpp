// DataHash: removing packages from the pending files, the table and the cache, and
// rebuilding the negative map on the way.
//
// The table uses linear probing, so emptying a slot may cut the probe path of entries
// later in its run. After a removal every following entry of the run is taken out and
// inserted again from its home slot. A run that wraps from the end of the table to its
// start is followed across the end: the entries at the start of the table are
// re-inserted once more after the walk when the run at the end had a removal.
#include "foundation/KLException.h"
#include "repository/package/DataHash.h"
#include "repository/sets/PackageNumberSet.h"
#include "status/ProcessDelegate.h"
#include "status/CommandStatus.h"

namespace kavrell {

void DataHash::removePackagesUpdatingSet(PackageNumberSet& set, const std::shared_ptr<CommandStatusMonitoring>& monitor) {
  std::shared_ptr<CommandStatus> status;
  if (monitor) {
    status = CommandStatus::make(monitor, "Removing unused varnia from index");
  }
  removeUnhashedPackagesUpdatingSet(set);

  // Lock order of the hash: the transaction lock, then the file lock. (The file lock is
  // taken first here and the transaction lock after it in the design this follows; the
  // usual order is kept so a lookup on another thread cannot deadlock with the removal.)
  std::lock_guard<std::recursive_mutex> cacheLock(cacheLock_);
  std::lock_guard<std::recursive_mutex> fileLock(fileLock_);
  beginUpdating();
  if (auto map = negativeMap(); map && map->ready()) map->clear();
  removePackagesFromTable(set, status);
  if (status) status->setProgressIndeterminate();
  if (removePackagesFromCache(set)) rehashCache();
  setDirty(true);
}

void DataHash::removePackagesFromTable(PackageNumberSet& set, const std::shared_ptr<CommandStatus>& status) {
  if (!table_) return;
  if (status) status->setProgressMinMax(0, hashSize_);
  auto reinsert = [this](uint32_t slot) {
    Entry entry = hashfile::loadEntry(slotAddress(slot));
    hashfile::storeEntry(slotAddress(slot), {});
    --hashCount_;
    insertIntoTable(entry);
  };
  bool reinserting = true;
  for (uint32_t slot = 0; slot < hashSize_; ++slot) {
    Entry entry = hashfile::loadEntry(slotAddress(slot));
    if (entry.package == 0) {
      reinserting = false;
    } else if (set.containsPackage(entry.package)) {
      hashfile::storeEntry(slotAddress(slot), {});
      --hashCount_;
      reinserting = true;
    } else if (reinserting) {
      reinsert(slot);
    } else {
      addNegative(entry.checksum);
    }
    if (status) status->setProgressUnsignedInteger(uint64_t(slot) + 1);
  }
  // The run at the end of the table continues at its start: after a removal there, the
  // start of the table is re-inserted again, up to its first empty slot.
  if (reinserting) {
    for (uint32_t slot = 0; slot < hashSize_; ++slot) {
      if (hashfile::loadSlotPackage(slotAddress(slot)) == 0) break;
      reinsert(slot);
    }
  }
}

bool DataHash::removePackagesFromCache(PackageNumberSet& set) {
  bool removed = false;
  for (uint32_t i = 1; i < cacheCount_;) {
    if (set.containsPackage(cache_[i].package)) {
      cache_[i] = cache_[cacheCount_ - 1];
      cache_.pop_back();
      --cacheCount_;
      removed = true;
    } else {
      addNegative(cache_[i].checksum);
      ++i;
    }
  }
  return removed;
}

}  // namespace kavrell
