/*
 * Decodes and serves the part that file and directory records share. initWithReader fills the
 * capture date, metadata and icon number, and the other methods answer from those fields when they
 * name, compare or hash an item or list its references. A field the record does not carry keeps
 * its empty value, zero or null.
 */
#include "catalog/layer/ItemPackage.h"

#include "foundation/KLException.h"
#include "catalog/metadata/Metadata.h"
#include "repository/io/ByteStreamReader.h"
#include "catalog/layer/ItemPackageMetadata.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/package/ListPackage.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

// Sets the three parts side by side: high seconds 1, low seconds 2 and fraction 3 give
// 0x0001000000020003. The casts widen first, since a shift by 48 does not fit a narrower integer.
uint64_t packedUTCDateTime(const UTCDateTime& date) {
  return (uint64_t(date.highSeconds) << 48) | (uint64_t(date.lowSeconds) << 16) | date.fraction;
}

void ItemPackage::initWithReader(ByteStreamReader& reader) {
  // Must run first: the version and flags tested below come from the header it reads. The optional
  // fields follow in stored order, so a skipped or swapped read would shift all later ones.
  ContentPackage::initWithReader(reader);
  if (version() != 0) captureDateTime_ = reader.readUTCDateTime();
  if (hasFlags(kItemFlagMetadata)) metadata_ = Metadata::makeWithReader(reader, number());
  if (hasFlags(kItemFlagIconNumber)) iconPackageNumber_ = reader.readUInt32();
}

std::string ItemPackage::displayName() const {
  const std::string itemName = name();
  return metadata_ ? itemDisplayName(*metadata_, itemName) : itemName;
}

std::optional<PlistDate> ItemPackage::captureDate() const {
  if (captureDateTime_.isZero()) return std::nullopt;
  return newCFDateWithUTCDateTime(captureDateTime_);
}

void ItemPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  sorter.sortPackage(iconPackageNumber_, kPackageTypeData);
  if (metadata_) metadata_->addPackageReferencesToSorter(sorter);
}

void ItemPackage::addBrowserDataReferencesToSorter(PackageReferenceSorting& sorter) const {
  sorter.sortPackage(iconPackageNumber_, kPackageTypeData);
}

bool ItemPackage::hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const {
  // Icon number 0 means no icon, and 0 from the index means no original.
  if (iconPackageNumber_ != 0 && index.originalOfPackage(iconPackageNumber_) != 0) return true;
  return metadata_ && itemMetadataHasReferencesToDuplicates(*metadata_, index);
}

bool ItemPackage::isEqual(const ContentPackage& other) const {
  const auto* item = dynamic_cast<const ItemPackage*>(&other);
  if (!item) return false;
  if (item == this) return true;
  constexpr uint16_t kCompared = kItemFlagExcluded | kItemFlagDeleted;
  if (item->number() != number() || (item->flags() & kCompared) != (flags() & kCompared)) return false;
  if (item->iconPackageNumber_ != iconPackageNumber_ || !(item->captureDateTime_ == captureDateTime_)) return false;
  // Also true when both are null; after this, a single null makes the items unequal.
  if (item->metadata_ == metadata_) return true;
  return item->metadata_ && metadata_ && metadata_->isEqual(*item->metadata_);
}

uint64_t ItemPackage::hash() const {
  // Number and flags are not mixed in, so items differing only there share a hash.
  return (metadata_ ? metadata_->hash() : 0) ^ iconPackageNumber_ ^ packedUTCDateTime(captureDateTime_);
}

std::shared_ptr<PackageFetcher> ItemPackage::packageFetcher() const {
  return ListPackage::packageFetcherForSource(packageSource());
}

void ItemPackage::takeItemPartOf(const ItemPackage& other) {
  takeHeaderOf(other);
  metadata_ = other.metadata_;
  iconPackageNumber_ = other.iconPackageNumber_;
  captureDateTime_ = other.captureDateTime_;
}

void ItemPackage::requireEndOfRecord(ByteStreamReader& reader) const {
  if (const uint64_t left = reader.remaining()) {
    throw KLException(KLException::Data, "extranious data")
        .setLongLongDetail(int64_t(left), "Remaining")
        .setPackageNumber(number())
        .setPackageType(type())
        .setFlag(".DataBad");
  }
}

}  // namespace kavrell
