// BigPackageNumberEnumerator: the members of a BigPackageSet's clusters and ranges
// merged in ascending order, 0xFFFFFFFF at the end. BigPackageEdgeEnumerator: the edges
// of the union of clusters and ranges; a run that continues from a cluster into an
// adjoining range, or from a range into a cluster, has no edge at the seam.
// Both hold the set weakly when it is shared (see SortedIndex). One thread; the set must
// not change while they walk.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberEnumerator.h"
#include "repository/sets/PackageRangeEnumerator.h"

namespace kavrell {

class BigPackageNumberEnumerator : public PackageNumberEnumerator {
 public:
  explicit BigPackageNumberEnumerator(const BigPackageSet* set);
  uint32_t nextPackage() override;
  void detachIndex() override;

 private:
  std::unique_ptr<PackageRangeEnumerator> rangeEnum_;
  uint64_t rangeNext_ = 0;  // next number of the current range
  uint64_t rangeEnd_ = 0;   // one past it; rangeNext_ == rangeEnd_ when no range is open
  bool rangesDone_ = false;
  uint64_t clusterNext_ = 0;
  bool clusterPending_ = false;
  bool clustersDone_ = false;
};

class BigPackageEdgeEnumerator : public PackageNumberEdgeEnumerator {
 public:
  explicit BigPackageEdgeEnumerator(const BigPackageSet* set);

 protected:
  bool nextRun(uint64_t& start, uint64_t& end) override;

 private:
  bool fillCluster();
  bool fillRange();
  std::unique_ptr<PackageRangeEnumerator> rangeEnum_;
  uint64_t clusterStart_ = 0, clusterEnd_ = 0;
  bool clusterHeld_ = false, clustersDone_ = false;
  uint64_t rangeStart_ = 0, rangeEnd_ = 0;
  bool rangeHeld_ = false, rangesDone_ = false;
};

}  // namespace kavrell
