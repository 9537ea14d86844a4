#include "catalog/metadata/MetadataCapture.h"

#include <cerrno>

#include "foundation/CalendarDate.h"
#include "foundation/KLException.h"
#include "foundation/WBFileInfo.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/DisplayInfo.h"
#include "platform/ExtendedAttributes.h"
#include "platform/FileFlags.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// Values that together stay at or under this many bytes travel in the record.
constexpr uint64_t kMostInlineValueBytes = 6144;
// The first pass stores values of this many bytes or more; each pass halves it, and
// the last pass is the one at kLeastStoredValueBytes.
constexpr size_t kFirstStoreThreshold = 4096;
constexpr size_t kLeastStoredValueBytes = 256;

// The stored form of a file time; outOfRange is set when it had to take the nearest date.
UTCDateTime utcDateTime(const timespec& time, bool& outOfRange) {
  UTCDateTime value;
  if (!TimespecToUTCDateTime(time, &value)) outOfRange = true;
  return value;
}

// The bytes of values still in the record; counts the stored ones into the record.
uint64_t inlineValueBytes(Metadata& metadata) {
  uint64_t bytes = 0;
  uint64_t stored = 0;
  for (const auto& attribute : metadata.extendedAttributes()) {
    if (attribute->inByteStream()) {
      bytes += attribute->length();
    } else {
      ++stored;
    }
  }
  metadata.setOverflowExtendedAttributesCount(stored);
  return bytes;
}

}  // namespace

std::shared_ptr<Metadata> metadataWithFSObject(WBFileInfo& item) { return metadataWithFSObject(item, item.cPath()); }

std::shared_ptr<Metadata> metadataWithFSObject(WBFileInfo& item, const std::string& accessPath,
                                               bool* datesOutOfRange, int folderDescriptor) {
  const WBFileAttributes* attributes = item.attrs();
  if (!attributes) {
    throw KLException::exceptionWithName(KLException::IO, "failed to get attributes")
        .setPOSIXErr(ENOENT)
        .setFileInfo(item);
  }
  auto metadata = std::make_shared<Metadata>();
  metadata->setType(uint8_t(item.type()));
  // Linux keeps a birth time on some file systems only, and none can be set back: a
  // record without one carries the all-zero date.
  bool outOfRange = false;
  if (attributes->hasCreated) metadata->setCreateDateTime(utcDateTime(attributes->created, outOfRange));
  metadata->setContentModDateTime(utcDateTime(attributes->modified, outOfRange));
  metadata->setAttributeModDateTime(utcDateTime(attributes->attributeChanged, outOfRange));
  if (datesOutOfRange) *datesOutOfRange = outOfRange;
  metadata->setUserID(attributes->owner);
  metadata->setGroupID(attributes->group);
  metadata->setAccessMode(uint16_t(attributes->access & 07777));

  // The base file information keeps no flags on Linux: they come from the inode. An
  // item the process may not open (not its own, no right to read) shows none.
  // The listing's own attribute call told them on most file systems.
  uint32_t flags = attributes->inodeFlags.value_or(0);
  int err = attributes->inodeFlags ? 0 : readFileFlagsAt(folderDescriptor, item.name(), accessPath, flags);
  if (err != 0 && err != EACCES && err != EPERM) {
    throw KLException::exceptionWithName(KLException::IO, "failed to get attributes")
        .setPOSIXErr(err, "FS_IOC_GETFLAGS")
        .setFileInfo(item);
  }
  metadata->setFileFlags(flags);
  // A Linux folder's link count counts its subfolders: folders are never hard linked.
  metadata->setHardLinked(item.type() != kVDir && item.linkCount() >= 2);
  return metadata;
}

void readExtendedAttributes(Metadata& metadata, WBFileInfo& item,
                            const ExtendedAttribute::ProblemLineSource& problemLine) {
  const uint32_t options = metadata.hfsCompressed() ? ExtendedAttribute::kShowCompressionAttributes : 0;
  metadata.setExtendedAttributes(
      ExtendedAttribute::extendedAttributesOfItemWithPath(item.cPath(), true, options, problemLine));
}

void captureAttributesForObject(Metadata& metadata, WBFileInfo& item,
                                const ExtendedAttribute::ProblemLineSource& problemLine) {
  readExtendedAttributes(metadata, item, problemLine);
  std::shared_ptr<AccessControlList> acl = item.acl();
  metadata.setAcl(AccessControlListRecord::aclWithACL(acl.get()));
}

void captureAttributesForObject(Metadata& metadata, WBFileInfo& item, const std::string& accessPath,
                                const ExtendedAttribute::ProblemLineSource& problemLine) {
  if (accessPath == item.cPath()) return captureAttributesForObject(metadata, item, problemLine);
  const uint32_t options = metadata.hfsCompressed() ? ExtendedAttribute::kShowCompressionAttributes : 0;
  metadata.setExtendedAttributes(
      ExtendedAttribute::extendedAttributesOfItemWithPath(accessPath, true, options, problemLine));
  int err = 0;
  std::shared_ptr<AccessControlList> acl = AccessControlList::readExtended(accessPath, err);
  if (err != 0 && err != ENOENT) {
    throw KLException::exceptionWithName(KLException::IO, "failed to get attributes")
        .setPOSIXErr(err, "acl_get_file")
        .setFileInfo(item);
  }
  metadata.setAcl(AccessControlListRecord::aclWithACL(acl.get()));
}

void captureNoAttributes(Metadata& metadata) {
  metadata.setExtendedAttributes(ExtendedAttribute::Array());
  metadata.setAcl(AccessControlListRecord::aclWithACL(static_cast<const AccessControlList*>(nullptr)));
}

void captureDisplayInfoForObject(Metadata& metadata, WBFileInfo& item, const std::optional<std::string>& shownName,
                                 uint32_t itemInfoFlags, const std::optional<std::string>& kind) {
  if (!shownName && itemInfoFlags == 0 && !kind) return;
  const std::string& name = item.name();
  metadata.setDisplayInfo(DisplayInfo::displayInfoWithFlags(itemInfoFlags, name, shownName.value_or(name)));
  metadata.setDocumentKind(kind);
}

void captureDisplayInfoFromHistory(Metadata& metadata, const Metadata* earlier) {
  if (!earlier) return;
  metadata.setDisplayInfo(earlier->storedDisplayInfo());
  metadata.setDocumentKind(earlier->documentKind());
}

uint64_t writeOverflowExtendedAttributesForPackage(Metadata& metadata, NewListContainer* package,
                                                   const ExtendedAttribute::DataRecordWriter& writeData) {
  uint64_t written = 0;
  for (size_t threshold = kFirstStoreThreshold;; threshold /= 2) {
    if (inlineValueBytes(metadata) <= kMostInlineValueBytes || threshold < kLeastStoredValueBytes) break;
    for (const auto& attribute : metadata.extendedAttributes()) {
      // The finder information stays in the record whatever its size (a file's type and
      // creator on the systems that have them).
      if (attribute->inByteStream() && attribute->length() >= threshold &&
          attribute->name() != ExtendedAttribute::kFinderInfoName) {
        written += attribute->storeForPackage(package, writeData);
      }
    }
  }
  return written;
}

uint64_t writeOverflowExtendedAttributesForPackage(Metadata& metadata, NewListContainer* package,
                                                   RepositoryPackage& repository) {
  return writeOverflowExtendedAttributesForPackage(
      metadata, package, [&repository](const uint8_t* bytes, size_t length, uint64_t* written) {
        return repository.writeData(bytes, length, written);
      });
}

void makeWritableForPackage(Metadata& metadata, NewListContainer* package, uint32_t copyFlags) {
  if (!metadata.hasExtendedAttributeArray()) return;
  Metadata::AttributeArray copies;
  copies.reserve(metadata.extendedAttributes().size());
  for (const auto& attribute : metadata.extendedAttributes()) {
    copies.push_back(attribute->writableCopyForPackage(package, copyFlags));
  }
  metadata.setExtendedAttributes(std::move(copies));
}

}  // namespace kavrell
