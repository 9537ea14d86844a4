// FilePackage: the reader of file records (record type 3). After the item part
// (ItemPackage):
//   string   file name (code 103; converted from the legacy path form below version 2)
//   u16      fork count, at most 2
//   forks    each a fork record: name, i64 length, the package list of its data records
//   u64      aggregate size, when flag 0x0400 (uncompressed size) or 0x0800 (size of
//            several forks) is set
// A record with a stored fork count above 2, without a name, or with bytes after its
// last field is damaged ("Data", ".DataBad", with its package number).
//
// Decoded by one thread, then read-only (the aggregate size is computed on first use
// under a lock); may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/ItemPackage.h"

namespace kavrell {

class ForkDataList;

class FilePackage : public ItemPackage {
 public:
  static constexpr size_t kMostForks = 2;

  FilePackage() = default;

  uint8_t type() const override { return kPackageTypeFile; }
  void initWithReader(ByteStreamReader& reader) override;

  std::string name() const override { return name_; }
  size_t forkCount() const { return forks_.size(); }
  const std::shared_ptr<ForkDataList>& forkAtIndex(size_t index) const { return forks_.at(index); }
  // The first fork of that name, or null.
  std::shared_ptr<ForkDataList> forkWithName(const std::string& name) const;
  // The stored aggregate size, else the sum of the fork lengths.
  int64_t aggregateSize() const override;
  // Whether an aggregate size was stored (flag 0x0400 or 0x0800).
  bool hasStoredAggregateSize() const { return hasAnyFlags(kFileFlagAggregateSize | kFileFlagMultiForkSize); }

  // The item's references, then each fork's data records (type 1) and list records (type 2).
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const override;
  // For a deleted record: its own number (type 3) and the list records of its forks (type 2).
  void addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const override;
  bool hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const override;

  // Item equality, flag 0x0400 alike, equal names and fork counts, each fork's list the
  // same or equal (fork names and lengths are not compared).
  bool isEqual(const ContentPackage& other) const override;
  uint64_t hash() const override;

 private:
  std::string name_;
  std::vector<std::shared_ptr<ForkDataList>> forks_;
  mutable std::mutex sizeLock_;
  mutable int64_t aggregateSize_ = -1;
};

}  // namespace kavrell
