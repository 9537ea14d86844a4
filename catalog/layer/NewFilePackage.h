// NewFilePackage: the writer of file records (record type 3, version 2): the item part,
// the file name, the forks of non-zero length (at most two: a third raises the moment
// it is created) and, under flag 0x0400 or 0x0800, the aggregate size. FilePackage
// reads it.
//
// Ownership and threads: as NewItemPackage; the record owns its forks and their lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "catalog/layer/NewItemPackage.h"

namespace kavrell {

class FilePackage;
class NewForkDataList;

class NewFilePackage : public NewItemPackage {
 public:
  static constexpr size_t kMostForks = 2;

  explicit NewFilePackage(std::shared_ptr<EnvelopeSink> sink);
  // The item copy, then under the copying mask: the name (0x080); every fork of the
  // source with its name, length and a copy of its list made for this record (0x100);
  // a stored aggregate size with its flag.
  NewFilePackage(const FilePackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);
  ~NewFilePackage() override;

  uint8_t type() const override { return kPackageTypeFile; }
  std::string name() const override { return name_; }
  // A name longer than a record's string can hold raises "Data" "item name too long
  // for its record" (details "Length", "Limit") and leaves the name as it was.
  void setName(std::string name);

  int64_t aggregateSize() const override { return int64_t(aggregateSize_); }
  size_t forkCount() const { return forkCount_; }
  NewForkDataList& forkWithIndex(size_t index) const;
  // A new fork with an empty list; its length joins the aggregate size. A third fork
  // raises "Bug" "too many forks (3)"; the record keeps its two.
  size_t createFork(const std::string& name, int64_t length);
  // Replaces the fork by an empty one of the same name and the new length.
  void recreateFork(size_t index, int64_t length);
  void appendDataPackage(uint32_t number, size_t fork);
  // The aggregate size and flag 0x0400 (uncompressed size) or 0x0800 (several forks).
  void setUncompressedSize(uint64_t size);
  void setMultiForkSize(uint64_t size);

  uint32_t listCount() const override;
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) override;
  bool replaceDuplicates(const DuplicatePackagesIndex& index) override;

 private:
  std::string name_;
  std::array<std::unique_ptr<NewForkDataList>, kMostForks> forks_;
  size_t forkCount_ = 0;
  uint64_t aggregateSize_ = 0;
};

// Raises "Data" "item name too long for its record" when the name's stored form is
// longer than a record's string can hold.
void requireStorableItemName(const std::string& name);

}  // namespace kavrell
