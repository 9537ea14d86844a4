// PackageRangeEnumerator: the ranges of a PackageRangeSet in ascending order. It holds
// the set weakly when the set is shared (see SortedIndex). One thread.
#pragma once

#include "repository/sets/PackageRangeSet.h"
#include "repository/sets/SortedIndex.h"

namespace kavrell {

class PackageRangeEnumerator : public SortedIndexEnumerator {
 public:
  explicit PackageRangeEnumerator(const PackageRangeSet* set) : SortedIndexEnumerator(set) {}
  // The next range, or package 0xFFFFFFFF with length 0 at the end.
  PackageRange nextRange();

  static constexpr PackageRange kEnd{0xFFFFFFFFu, 0};
};

}  // namespace kavrell
