// BigPackageSet: a PackageNumberSet for sets with long runs of consecutive numbers. It
// keeps partly filled 64-number clusters as cluster records and every completely filled
// stretch of whole clusters as one range of its PackageRangeSet. Invariants: ranges
// start at a multiple of 64 and are whole clusters long; no cluster record lies inside a
// range; no cluster record is full (a cluster that fills up becomes a range).
//
// Stored form: the compact form of PackageNumberSet over all members, or the legacy
// form: the clusters' legacy form followed by the range set's record form.
// Threads: as PackageNumberSet; the range set has its own lock, taken inside the
// clusters' lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "repository/sets/PackageNumberSet.h"
#include "repository/sets/PackageRangeSet.h"

namespace kavrell {

class PackageList;
class PackageListIterator;

class BigPackageSet : public PackageNumberSet {
 public:
  BigPackageSet();
  static std::shared_ptr<BigPackageSet> make() { return std::make_shared<BigPackageSet>(); }
  static std::shared_ptr<BigPackageSet> makeWithReader(ByteStreamReader& reader);
  static std::shared_ptr<BigPackageSet> makeWithInput(IndexRecordInput& input);
  static std::shared_ptr<BigPackageSet> makeWithEnvelopeData(const std::vector<uint8_t>& data);
  static std::shared_ptr<BigPackageSet> makeWithCoder(KeyedUnarchiver& coder);
  std::shared_ptr<PackageNumberSet> makeEmpty() const override;
  std::shared_ptr<SortedIndex> copyIndex() const override;
  std::shared_ptr<BigPackageSet> copyBig() const;

  uint64_t legacySizeEstimate() const override;
  void readLegacy(IndexRecordInput& input, uint32_t count) override;
  void assembleLegacyContents(IndexRecordOutput& output) const override;

  bool hasPackages() const override;
  uint32_t firstPackageNumber() const override;
  uint32_t lastPackageNumber() const override;
  uint64_t packageCount() const override;
  bool containsPackage(uint32_t number) const override;
  bool addCluster(uint64_t mask, uint32_t base, SortedIndexMarker& marker) override;
  bool addPackageRange(PackageRange range) override;
  bool keepsRunsAsRanges() const override { return true; }
  bool removePackage(uint32_t number) override;
  // Removes every cluster record whose base lies in the range (caller holds fastLock).
  void removeClustersIntersectingRange(PackageRange range);
  void addAllPackagesToSet(PackageNumberSet* other) const override;
  void minusSet(const PackageNumberSet* other);
  std::shared_ptr<BigPackageSet> setIntersecting(const PackageNumberSet* other) const;
  std::unique_ptr<PackageNumberEnumerator> packageEnumerator() const override;
  std::unique_ptr<PackageNumberEdgeEnumerator> edgeEnumerator() const override;
  void removeAllPackages() override;
  void queueRepackWithLevel(int level);
  void waitForRepack();
  void compact() override;
  bool isMutable() const override;
  bool isSetEfficient() const override;
  std::shared_ptr<PackageNumberSet> efficientSet() const override;
  const PackageRangeSet* rangeSet() const override { return rangeSet_.get(); }

  bool isEqual(const SortedIndex& other) const override;
  uint64_t hash() const override;
  std::string className() const override { return "BigPackageSet"; }
  std::string diagnosticSummary() const override;
  std::vector<std::string> diagnosticRecordDescriptions() const override;

  // A big set holding every number of a package list, or every number an iterator
  // answers until 0 (defined with the package lists).
  static std::shared_ptr<BigPackageSet> makeWithPackageList(const PackageList& list);
  static std::shared_ptr<BigPackageSet> makeWithPackageListIterator(PackageListIterator& iterator);

 private:
  bool lockedAddPackageRange(PackageRange range);
  void addRun(PackageRange run);
  std::shared_ptr<PackageRangeSet> rangeSet_;
};

}  // namespace kavrell
