// ClonedPackageList: a copy of a stored package list for a record being written.
// While unchanged it holds the source list and writes the source's bytes as they are;
// the first change (append, replaceDuplicates, remove or reconstitute) turns it into
// plain numbers (the source's data numbers, through its child lists) and from then
// on it behaves as a NewPackageList. Same thread and ownership rules as NewPackageList.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/sets/NewPackageList.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

class ClonedPackageList : public NewPackageList {
 public:
  // Copy flag that reconstitutes the copy at once.
  static constexpr uint32_t kCopyReconstitute = 4;

  ClonedPackageList(NewListContainer* container, std::shared_ptr<const PackageList> source);

  const std::shared_ptr<const PackageList>& sourcePackageList() const { return source_; }

  void append(uint32_t number) override;
  bool iterateNumbers(const PackageListIterator::NumberBlock& block) override;
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter, int packageType) override;
  const std::vector<PackageListChunk>& compressedChunks() override;
  void reconstitute() override;

 private:
  std::shared_ptr<const PackageList> source_;
};

// A new copy of the list for the container record; copy flag 4 reconstitutes it at once.
std::unique_ptr<ClonedPackageList> newPackageListInContentPackage(const std::shared_ptr<const PackageList>& list,
                                                                  NewListContainer* container, uint32_t copyFlags);

}  // namespace kavrell
