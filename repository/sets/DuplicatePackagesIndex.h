// DuplicatePackagesIndex: maps a duplicate record's package number to the number of
// its original, as a sorted index of 8-byte records {u32 package (the key), u32
// original}, both in the machine's order. The first pairing of a package stays; later
// ones are ignored. Every operation takes the index's fastLock, so any thread may
// call any of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "repository/sets/SortedIndex.h"

namespace kavrell {

class DuplicatePackagesIndex : public SortedIndex {
 public:
  static constexpr uint16_t kRepackRatio = 224;

  DuplicatePackagesIndex();
  std::string className() const override { return "DuplicatePackagesIndex"; }

  // Adds package -> original unless the package already has an original.
  void addPackage(uint32_t package, uint32_t original);
  // The original of the package, or 0.
  uint32_t originalOfPackage(uint32_t package) const;
  // The original, or the package itself when it has none.
  uint32_t transformPackage(uint32_t package) const;
  void removePackage(uint32_t package);
  void removeAllPackages() { removeAllRecords(); }
  size_t count() const { return size_t(recordCount()); }
};

}  // namespace kavrell
