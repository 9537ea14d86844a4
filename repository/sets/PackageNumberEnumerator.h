// PackageNumberEnumerator walks the members of a PackageNumberSet in ascending order;
// PackageNumberEdgeEnumerator walks the numbers where membership changes (a rising edge
// at the first number of each run of members, a falling edge at the first non-member
// after it). Both hold the set weakly when it is shared (see SortedIndex). One thread;
// the set must not change while they walk.
#pragma once

#include <cstdint>

#include "repository/sets/PackageNumberSet.h"
#include "repository/sets/SortedIndex.h"

namespace kavrell {

class PackageNumberEnumerator : public SortedIndexEnumerator {
 public:
  explicit PackageNumberEnumerator(const SortedIndex* set) : SortedIndexEnumerator(set) {}
  // The next member, or 0xFFFFFFFF when there is none.
  virtual uint32_t nextPackage();
  void detachIndex() override;

 protected:
  uint64_t nextPackage_ = 0;  // the number of bit 0 of remainingCluster_
  uint64_t remainingCluster_ = 0;
};

class PackageNumberEdgeEnumerator : public SortedIndexEnumerator {
 public:
  // On a non-empty set it stands on the first rising edge; on an empty set on nothing.
  explicit PackageNumberEdgeEnumerator(const PackageNumberSet* set);
  // Moves to the next edge; false when there is none.
  bool nextEdge();
  // The edge's number; 64 bits because a falling edge may lie at 2^32.
  uint64_t number() const { return number_; }
  bool edge() const { return edge_; }
  void setEdge(bool edge) { edge_ = edge; }

 protected:
  struct Unprimed {};
  // For subclasses whose nextRun needs their own state: they call prime() themselves.
  PackageNumberEdgeEnumerator(const SortedIndex* set, Unprimed) : SortedIndexEnumerator(set) {}
  void prime();
  // The next maximal run of members [start, end); false when there is none.
  virtual bool nextRun(uint64_t& start, uint64_t& end);
  // The next maximal run of the cluster records alone (runs continue across adjoining
  // clusters).
  bool nextClusterRun(uint64_t& start, uint64_t& end);

 private:
  uint64_t number_ = 0;
  uint64_t runEnd_ = 0;
  bool edge_ = false;
  bool standing_ = false;
  const uint8_t* current_ = nullptr;  // the cluster record the walk stands in
  uint32_t maskPosition_ = 0;
};

}  // namespace kavrell
