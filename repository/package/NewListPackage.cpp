/*
 * Builds and writes a record whose contents are a single package list, and lets a list in another
 * record spill into such records. The list is measured and assembled after the part the base class
 * writes; a record without one counts 4 bytes for it and writes an empty list. For a spill,
 * RecordListContainer wraps the chunk in a fresh list record, passes it to the writePackage_
 * callback and returns the number the record got there.
 */
#include "repository/package/NewListPackage.h"

#include "foundation/KLException.h"
#include "repository/sets/ClonedPackageList.h"

namespace kavrell {

NewListPackage::NewListPackage(std::shared_ptr<EnvelopeSink> sink) : NewContentPackage(std::move(sink)) {}

NewListPackage::NewListPackage(const ContentPackageInfo& source, const std::shared_ptr<const PackageList>& sourceList,
                               uint32_t copying, std::shared_ptr<EnvelopeSink> sink)
    : NewContentPackage(source, copying, std::move(sink)) {
  if ((copying & kCopyList) && sourceList) {
    setPackageList(newPackageListInContentPackage(sourceList, this, copying));
  }
}

std::shared_ptr<NewPackageList> NewListPackage::packageList() const {
  std::lock_guard<std::mutex> lock(listLock_);
  return packageList_;
}

void NewListPackage::setPackageList(std::shared_ptr<NewPackageList> list) {
  std::lock_guard<std::mutex> lock(listLock_);
  packageList_ = std::move(list);
}

uint64_t NewListPackage::sizeEstimate() const {
  const auto list = packageList();
  return NewContentPackage::sizeEstimate() + (list ? list->sizeEstimate() : 4);
}

void NewListPackage::assembleContents(ByteStreamWriter& writer) {
  NewContentPackage::assembleContents(writer);
  // The local shared pointer keeps the list alive while it is assembled, even if setPackageList
  // replaces it meanwhile.
  auto list = packageList();
  if (!list) list = std::make_shared<NewPackageList>(this);
  list->assembleContents(writer);
}

uint32_t NewListPackage::writeListRecord(const std::vector<uint8_t>& chunk, int, bool) {
  throw KLException(KLException::Bug, "list record cannot spill").setLength(chunk.size()).setPackageNumber(number());
}

uint32_t RecordListContainer::writeListRecord(const std::vector<uint8_t>& chunk, int compression, bool listOfLists) {
  auto record = std::make_shared<NewListPackage>(record_.envelopeSink());
  record->setPackageList(std::make_shared<NewPackageList>(record.get(), chunk, compression, listOfLists));
  writePackage_(*record);
  // Number 0 means the callback assigned none, so the caller would have no way to refer to the
  // chunk.
  if (record->number() == 0) {
    throw KLException(KLException::Bug, "list record written without a package number");
  }
  return record->number();
}

}  // namespace kavrell
