/*
 * Collects a file's name, its forks and their data package numbers, and writes them behind the
 * item part. A fork is created with its length first; package numbers are then appended to its
 * list by fork index. aggregateSize_ follows the sum of the fork lengths until a stored or
 * explicitly set size replaces it. The estimate, the reference sorting and the duplicate
 * replacement take the base part first and then walk the forks in index order.
 */
#include "catalog/layer/NewFilePackage.h"

#include "foundation/KLException.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/NewForkDataList.h"
#include "platform/Utf8.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/FilePackage.h"
#include "repository/sets/ClonedPackageList.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

void requireStorableItemName(const std::string& name) {
  // Valid UTF-8 is measured by its own bytes, other text by its UTF-16 form. A length equal to the
  // limit still passes.
  const size_t stored = isValidUTF8(name) ? name.size() : utf16BigEndianOfText(name).size();
  if (stored > kByteStreamMaxStringBytes) {
    throw KLException(KLException::Data, "item name too long for its record")
        .setLongLongDetail(int64_t(stored), "Length")
        .setDecimalDetail(long(kByteStreamMaxStringBytes), "Limit");
  }
}

NewFilePackage::NewFilePackage(std::shared_ptr<EnvelopeSink> sink) : NewItemPackage(std::move(sink)) {}

NewFilePackage::NewFilePackage(const FilePackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink)
    : NewItemPackage(source, copying, std::move(sink)) {
  if (copying & kCopyItemName) name_ = source.name();
  if (copying & kCopyItemContents) {
    for (size_t i = 0; i < source.forkCount(); ++i) {
      const auto& fork = source.forkAtIndex(i);
      // createFork adds each length to aggregateSize_ and raises if the source has more than two
      // forks. The copied list is made with this record as its container.
      const size_t index = createFork(fork->name(), fork->length());
      forks_[index]->setPackageList(newPackageListInContentPackage(fork->packageList(), this, copying));
    }
  }
  // Does not depend on the copying mask. The stored size replaces the sum built by the loop: forks
  // of 100 and 50 bytes give 150, and a stored 400 then takes its place.
  const uint16_t sizeFlags = kFileFlagAggregateSize | kFileFlagMultiForkSize;
  if (source.hasAnyFlags(sizeFlags)) {
    aggregateSize_ = uint64_t(source.aggregateSize());
    setFlags(uint16_t(source.flags() & sizeFlags));
  }
}

// Defined here because the header only declares NewForkDataList, and unique_ptr needs the complete
// type to destroy it.
NewFilePackage::~NewFilePackage() = default;

void NewFilePackage::setName(std::string name) {
  requireStorableItemName(name);
  name_ = std::move(name);
}

NewForkDataList& NewFilePackage::forkWithIndex(size_t index) const {
  if (index >= forkCount_) {
    KLThrowAssert("forkWithIndex", "NewFilePackage", __FILE__, __LINE__, "no fork %zu of %zu", index, forkCount_);
  }
  return *forks_[index];
}

size_t NewFilePackage::createFork(const std::string& name, int64_t length) {
  if (forkCount_ >= kMostForks) {
    KLThrowAssert("createFork", "NewFilePackage", __FILE__, __LINE__, "too many forks (%d)", int(forkCount_ + 1));
  }
  forks_[forkCount_] = std::make_unique<NewForkDataList>(this, name, length);
  aggregateSize_ += uint64_t(length);
  // Returns the index of the new fork and then counts it: the first call gives 0 and leaves
  // forkCount_ at 1.
  return forkCount_++;
}

void NewFilePackage::recreateFork(size_t index, int64_t length) {
  NewForkDataList& old = forkWithIndex(index);
  // The unsigned difference may wrap, but the sum comes out right: a total of 100 with a fork
  // going from 60 to 20 ends at 60.
  aggregateSize_ += uint64_t(length) - uint64_t(old.length());
  // The new fork is complete before the assignment destroys the old one, so old.name() is still
  // valid here. The reference old dangles afterwards.
  forks_[index] = std::make_unique<NewForkDataList>(this, old.name(), length);
}

void NewFilePackage::appendDataPackage(uint32_t number, size_t fork) { forkWithIndex(fork).append(number); }

void NewFilePackage::setUncompressedSize(uint64_t size) {
  // Replaces the running sum. Forks created or recreated later still adjust this value, so set it
  // once the forks are final.
  aggregateSize_ = size;
  setFlags(kFileFlagAggregateSize);
}

void NewFilePackage::setMultiForkSize(uint64_t size) {
  aggregateSize_ = size;
  setFlags(kFileFlagMultiForkSize);
}

uint32_t NewFilePackage::listCount() const { return NewItemPackage::listCount() + uint32_t(forkCount_); }

uint64_t NewFilePackage::sizeEstimate() const {
  // The 10 is the two-byte fork count plus the eight-byte aggregate size, which is counted even
  // when no flag calls for it.
  uint64_t total = NewItemPackage::sizeEstimate() + StringValueSizeEstimate(name_) + 10;
  for (size_t i = 0; i < forkCount_; ++i) total += forks_[i]->sizeEstimate();
  return total;
}

void NewFilePackage::assembleContents(ByteStreamWriter& writer) {
  NewItemPackage::assembleContents(writer);
  writer.writeString(std::optional<std::string>(name_));
  uint16_t written = 0;
  // The count must match the forks written below, so both loops skip zero lengths: forks of 0 and
  // 500 bytes store a count of 1 and the second fork alone.
  for (size_t i = 0; i < forkCount_; ++i) written += forks_[i]->length() != 0 ? 1 : 0;
  writer.writeUInt16(written);
  for (size_t i = 0; i < forkCount_; ++i) {
    if (forks_[i]->length() != 0) forks_[i]->assembleContents(writer);
  }
  if (hasAnyFlags(kFileFlagAggregateSize | kFileFlagMultiForkSize)) writer.writeUInt64(aggregateSize_);
}

void NewFilePackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) {
  NewItemPackage::addPackageReferencesToSorter(sorter);
  for (size_t i = 0; i < forkCount_; ++i) {
    if (const auto& list = forks_[i]->packageList()) list->addPackageReferencesToSorter(sorter, kPackageTypeData);
  }
}

bool NewFilePackage::replaceDuplicates(const DuplicatePackagesIndex& index) {
  bool changed = NewItemPackage::replaceDuplicates(index);
  for (size_t i = 0; i < forkCount_; ++i) {
    // replaceDuplicates runs for every list present, whatever changed before, so no fork is left
    // with old numbers.
    if (const auto& list = forks_[i]->packageList(); list && list->replaceDuplicates(index)) changed = true;
  }
  return changed;
}

}  // namespace kavrell
