/*
 * Holds what file and folder records have in common, namely capture date, metadata and icon
 * number, and writes it after the base record's part. Derived records call these methods first and
 * add their own fields, and their name() feeds the display name here. Assembly completes the
 * record before writing: it supplies a missing date and brings the flags into line with the
 * fields. Lists that outgrow the record come back through writeListRecord, which needs an envelope
 * sink with a package sink.
 */
#include "catalog/layer/NewItemPackage.h"

#include "foundation/KLException.h"
#include "catalog/metadata/Metadata.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/EnvelopeSink.h"
#include "catalog/layer/ItemPackage.h"
#include "catalog/layer/ItemPackageMetadata.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/package/NewListPackage.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

NewItemPackage::NewItemPackage(std::shared_ptr<EnvelopeSink> sink) : NewContentPackage(std::move(sink)) {
  setFlags(kItemFlagMetadata | kItemFlagIconNumber);
}

NewItemPackage::NewItemPackage(const ItemPackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink)
    : NewContentPackage(source, copying, std::move(sink)) {
  // A zero date counts as no date, so the copy gets the current time at assembly.
  if ((copying & kCopyCaptureDate) && !source.captureDateTime().isZero()) captureDateTime_ = source.captureDateTime();
  if (copying & kCopyIconNumber) {
    iconPackageNumber_ = source.iconPackageNumber();
    setFlags(kItemFlagIconNumber);
  }
  if ((copying & kCopyMetadata) && source.metadata()) {
    // A mask of 0x020 is passed on as 0x024, so the lists are reconstituted; 0x060 is passed on
    // unchanged and keeps them as stored.
    const uint32_t listCopying = (copying & kCopyKeepingStoredLists) ? copying : (copying | kCopyReconstituteLists);
    metadata_ = writableItemMetadataCopy(*source.metadata(), *this, listCopying);
    setFlags(kItemFlagMetadata);
  }
}

std::string NewItemPackage::displayName() const {
  const std::string itemName = name();
  return metadata_ ? itemDisplayName(*metadata_, itemName) : itemName;
}

void NewItemPackage::setExcluded(bool excluded) {
  if (excluded) setFlags(kItemFlagExcluded);
}

void NewItemPackage::setIconPackageNumber(uint32_t number) {
  // A refused number raises nothing and leaves the earlier icon in place. 0 is accepted and means
  // no icon.
  if (number > kLastGenericIconNumber) return;
  iconPackageNumber_ = number;
}

std::optional<PlistDate> NewItemPackage::captureDate() const {
  if (!captureDateTime_) return std::nullopt;
  return newCFDateWithUTCDateTime(*captureDateTime_);
}

void NewItemPackage::setCaptureDate(const std::optional<PlistDate>& date) {
  if (date) {
    captureDateTime_ = UTCDateTimeOfDate(*date);
  } else {
    // Clearing the date makes the next assembly stamp the record with its own time.
    captureDateTime_.reset();
  }
}

uint32_t NewItemPackage::listCount() const {
  return metadata_ ? uint32_t(itemMetadataListCount(*metadata_)) : 0;
}

uint64_t NewItemPackage::sizeEstimate() const {
  // The icon's four bytes are counted under the same condition that assembly uses to write it; the
  // date is always counted.
  return NewContentPackage::sizeEstimate() + (metadata_ ? metadata_->sizeEstimate() : 0) +
         (iconPackageNumber_ != 0 ? 4 : 0) + kUTCDateTimeBytes;
}

void NewItemPackage::assembleContents(ByteStreamWriter& writer) {
  // The time is kept in the record, so a second assembly writes the same date and captureDate
  // reports it.
  if (!captureDateTime_) captureDateTime_ = UTCDateTimeOfDate(std::chrono::system_clock::now());
  // The flags follow what the record holds, also in a copy whose flags came from a
  // record without metadata or icon: a field set later is never left out.
  metadata_ ? setFlags(kItemFlagMetadata) : clearFlags(kItemFlagMetadata);
  iconPackageNumber_ != 0 ? setFlags(kItemFlagIconNumber) : clearFlags(kItemFlagIconNumber);
  // Both flags are settled by now and decide the optional parts below. metadata_ is therefore not
  // null where it is dereferenced.
  NewContentPackage::assembleContents(writer);
  writer.writeUTCDateTime(*captureDateTime_);
  if (hasFlags(kItemFlagMetadata)) metadata_->assembleContents(writer);
  if (hasFlags(kItemFlagIconNumber)) writer.writeUInt32(iconPackageNumber_);
}

void NewItemPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) {
  sorter.sortPackage(iconPackageNumber_, kPackageTypeData);
  if (metadata_) metadata_->addPackageReferencesToSorter(sorter);
}

bool NewItemPackage::replaceDuplicates(const DuplicatePackagesIndex& index) {
  bool changed = false;
  // 0 stands for no icon and is not looked up. If the index maps icon 7 to 3, the record takes 3
  // and reports a change.
  if (iconPackageNumber_ != 0) {
    const uint32_t original = index.transformPackage(iconPackageNumber_);
    changed = original != iconPackageNumber_;
    iconPackageNumber_ = original;
  }
  // Tested separately from the icon's result, so the metadata is processed even when the icon has
  // already changed.
  if (metadata_ && replaceItemMetadataDuplicates(*metadata_, index)) changed = true;
  return changed;
}

uint32_t NewItemPackage::writeListRecord(const std::vector<uint8_t>& chunk, int compression, bool listOfLists) {
  // A record without an envelope sink and one whose sink has no package sink end in the same
  // error, raised before the chunk is handled.
  std::shared_ptr<PackageSink> packageSink = envelopeSink() ? envelopeSink()->packageSink() : nullptr;
  if (!packageSink) {
    throw KLException(KLException::Bug, "item record has no package sink for its list records")
        .setPackageNumber(number())
        .setLength(chunk.size());
  }
  // The container and the lambda live only for this call, so capturing packageSink by reference
  // holds. The chunk's record goes straight to that sink, apart from the record being built.
  RecordListContainer container(*this, [&](NewContentPackage& record) { packageSink->writePackage(record); });
  return container.writeListRecord(chunk, compression, listOfLists);
}

}  // namespace kavrell
