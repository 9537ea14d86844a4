/*
 * Keeps one package number per checksum: an add searches first and inserts with the marker of that
 * failed search, under one lock, so no other add can come between.
 */
#include "repository/package/ChecksumPackageIndex.h"

#include <cstring>
#include <mutex>

namespace kavrell {

ChecksumPackageIndex::ChecksumPackageIndex() { setRecordSize(8); }

uint32_t ChecksumPackageIndex::packageForChecksum(uint32_t checksum) {
  std::lock_guard<std::mutex> lock(fastLock());
  SortedIndexMarker marker;
  if (!searchForIndex(checksum, marker)) return 0;
  uint32_t package;
  // The package follows the 4 key bytes of the record.
  std::memcpy(&package, marker.record + 4, sizeof package);
  return package;
}

bool ChecksumPackageIndex::addPackage(uint32_t package, uint32_t checksum) {
  std::lock_guard<std::mutex> lock(fastLock());
  SortedIndexMarker marker;
  if (searchForIndex(checksum, marker)) return false;
  uint32_t record[2] = {checksum, package};
  insertRecord(record, marker);
  return true;
}

}  // namespace kavrell
