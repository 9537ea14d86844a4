/*
 * Serves a list either from its stored source or from numbers of its own, and source_ decides
 * which: while it is set, the overrides answer from the source, and once it is empty they hand
 * over to NewPackageList. reconstitute makes that switch, once and for good, and append runs it
 * before adding its number.
 */
#include "repository/sets/ClonedPackageList.h"

namespace kavrell {

namespace {
// Sorter type of list records.
constexpr int kListMetaType = 2;
}  // namespace

ClonedPackageList::ClonedPackageList(NewListContainer* container, std::shared_ptr<const PackageList> source)
    : NewPackageList(container), source_(std::move(source)) {}

void ClonedPackageList::append(uint32_t number) {
  reconstitute();
  NewPackageList::append(number);
}

bool ClonedPackageList::iterateNumbers(const PackageListIterator::NumberBlock& block) {
  if (!source_) return NewPackageList::iterateNumbers(block);
  return source_->packageListIteratorIncludingMeta(true)->iterateNumbers(block);
}

void ClonedPackageList::addPackageReferencesToSorter(PackageReferenceSorting& sorter, int packageType) {
  if (!source_) {
    NewPackageList::addPackageReferencesToSorter(sorter, packageType);
    return;
  }
  source_->addPackageReferencesToSorter(sorter, packageType, kListMetaType);
}

const std::vector<PackageListChunk>& ClonedPackageList::compressedChunks() {
  if (!source_) return NewPackageList::compressedChunks();
  // Unchanged: the source's bytes are the single chunk, written as they stand.
  std::vector<PackageListChunk> chunks;
  if (source_->hasContent()) {
    PackageListChunk chunk;
    chunk.bytes.assign(source_->rawData(), source_->rawData() + source_->dataLength());
    chunk.compression = source_->compressionType();
    chunks.push_back(std::move(chunk));
  }
  // The copied bytes keep their meaning only with the matching flag, so a list of lists must stay
  // marked as one.
  setListFlags(source_->listOfLists() ? PackageList::kListOfListsFlag : 0);
  setChunks(std::move(chunks));
  return NewPackageList::compressedChunks();
}

void ClonedPackageList::reconstitute() {
  if (!source_) return;
  // The local pointer keeps the source alive for the loop below, while source_ is already empty,
  // so a second call returns at once.
  std::shared_ptr<const PackageList> source = std::move(source_);
  source_.reset();
  // An earlier compressedChunks call may have left the source's bytes and flag here; neither fits
  // the plain numbers that follow.
  forgetEncoding();
  setListFlags(0);
  auto iterator = source->packageListIterator();
  for (uint32_t number = iterator->next(); number != 0; number = iterator->next()) {
    // Naming the base class bypasses the override, which would call reconstitute again for each
    // number.
    NewPackageList::append(number);
  }
}

std::unique_ptr<ClonedPackageList> newPackageListInContentPackage(const std::shared_ptr<const PackageList>& list,
                                                                  NewListContainer* container, uint32_t copyFlags) {
  auto copy = std::make_unique<ClonedPackageList>(container, list);
  if (copyFlags & ClonedPackageList::kCopyReconstitute) copy->reconstitute();
  return copy;
}

}  // namespace kavrell
