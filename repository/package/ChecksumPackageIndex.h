// ChecksumPackageIndex: maps the CRC-32 of a data record's bytes to the first package
// number recorded under it, for the de-duplication pass over a capture's pending
// entries. A sorted index of 8-byte records {u32 checksum (the key), u32 package}, both
// in the machine's order, at most one record per checksum; kept in memory only.
//
// Threads: both operations hold the index's fastLock for their whole length, so one
// index may be shared between threads. Hold it by std::shared_ptr (as every sorted
// index) so that its background repacks can reach it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "repository/sets/SortedIndex.h"

namespace kavrell {

class ChecksumPackageIndex : public SortedIndex {
 public:
  ChecksumPackageIndex();
  static std::shared_ptr<ChecksumPackageIndex> make() { return std::make_shared<ChecksumPackageIndex>(); }
  std::string className() const override { return "ChecksumPackageIndex"; }

  // The package first recorded under the checksum, 0 when there is none.
  uint32_t packageForChecksum(uint32_t checksum);
  // Records the package under the checksum unless the checksum already has one (true
  // when recorded, false when an earlier package keeps it).
  bool addPackage(uint32_t package, uint32_t checksum);
};

}  // namespace kavrell
