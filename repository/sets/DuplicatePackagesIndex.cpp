/*
 * Finds, adds and removes pairs by searching the index and then working at the place the search
 * left in the marker; search and change must stay under one hold of the lock.
 */
#include "repository/sets/DuplicatePackagesIndex.h"

#include <cstring>
#include <mutex>

namespace kavrell {

DuplicatePackagesIndex::DuplicatePackagesIndex() {
  setRecordSize(8);
  setRepackRatio(kRepackRatio);
}

void DuplicatePackagesIndex::addPackage(uint32_t package, uint32_t original) {
  std::lock_guard<std::mutex> lock(fastLock());
  SortedIndexMarker marker;
  if (searchForIndex(package, marker)) return;
  // The failed search has left the insertion place in marker; record[0] is the key.
  uint32_t record[2] = {package, original};
  insertRecord(record, marker);
}

uint32_t DuplicatePackagesIndex::originalOfPackage(uint32_t package) const {
  // A search only moves the index's search hints, so a const lookup may run it.
  auto* self = const_cast<DuplicatePackagesIndex*>(this);
  std::lock_guard<std::mutex> lock(fastLock());
  SortedIndexMarker marker;
  if (!self->searchForIndex(package, marker)) return 0;
  uint32_t original;
  std::memcpy(&original, marker.record + 4, 4);
  return original;
}

uint32_t DuplicatePackagesIndex::transformPackage(uint32_t package) const {
  const uint32_t original = originalOfPackage(package);
  // 0 doubles as "no original", so unpaired numbers come back unchanged. The lock is taken inside
  // originalOfPackage, not here.
  return original ? original : package;
}

void DuplicatePackagesIndex::removePackage(uint32_t package) {
  std::lock_guard<std::mutex> lock(fastLock());
  SortedIndexMarker marker;
  if (searchForIndex(package, marker)) removeRecordAtMarker(marker);
}

}  // namespace kavrell
