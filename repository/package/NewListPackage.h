// NewListPackage: the writer of list records (record type 2, version 0): the record
// header and then one package list. The chunk records of a spilled list are made by
// RecordListContainer, the container adapter through which a list inside any record
// being written spills into list records.
//
// Ownership and threads: as NewContentPackage (one thread builds and writes a record).
// The list is set and read under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "repository/package/NewContentPackage.h"
#include "repository/sets/NewPackageList.h"

namespace kavrell {

class PackageList;

class NewListPackage : public NewContentPackage, public NewListContainer {
 public:
  // Copying-mask bit that copies the source's list.
  static constexpr uint32_t kCopyList = 0x008;

  explicit NewListPackage(std::shared_ptr<EnvelopeSink> sink);
  // The base copy and, under kCopyList, a copy of the source's list for this record
  // (made with the same copying mask).
  NewListPackage(const ContentPackageInfo& source, const std::shared_ptr<const PackageList>& sourceList,
                 uint32_t copying, std::shared_ptr<EnvelopeSink> sink);

  uint8_t type() const override { return kPackageTypeList; }
  std::shared_ptr<NewPackageList> packageList() const;
  void setPackageList(std::shared_ptr<NewPackageList> list);

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  // A list record holds a single chunk of at most 32 KiB and never spills.
  unsigned listCount() const override { return 0; }
  uint32_t writeListRecord(const std::vector<uint8_t>& chunk, int compression, bool listOfLists) override;

 private:
  mutable std::mutex listLock_;
  std::shared_ptr<NewPackageList> packageList_;
};

// The container of a list inside a record being written: the record's list count, and
// list records written through `writePackage` (the package sink's writePackage, which
// assigns the record's number).
class RecordListContainer : public NewListContainer {
 public:
  using WritePackage = std::function<void(NewContentPackage& record)>;

  RecordListContainer(const NewContentPackage& record, WritePackage writePackage)
      : record_(record), writePackage_(std::move(writePackage)) {}

  unsigned listCount() const override { return record_.listCount(); }
  uint32_t writeListRecord(const std::vector<uint8_t>& chunk, int compression, bool listOfLists) override;

 private:
  const NewContentPackage& record_;
  WritePackage writePackage_;
};

}  // namespace kavrell
