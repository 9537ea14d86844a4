/*
 * Fills file entries from their file records and answers from the copied fields, so an entry can
 * be used without its record once made. The make without a keep argument reads the process-wide
 * switch and passes it to the other make, which alone reads the record. After that, setDeleted
 * changes just the atomic flags word, from which the exclusion and deletion answers are read.
 */
#include "catalog/layer/LayerFileInfo.h"

#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerDetails.h"

namespace kavrell {
namespace {

std::atomic<bool>& keepPackagesSwitch() {
  static std::atomic<bool> keep{false};
  return keep;
}

}  // namespace

bool LayerFileInfo::keepPackages() { return keepPackagesSwitch().load(); }
void LayerFileInfo::setKeepPackages(bool keep) { keepPackagesSwitch().store(keep); }

std::shared_ptr<LayerFileInfo> LayerFileInfo::make(const std::shared_ptr<FilePackage>& filePackage,
                                                   const LayerContainerNodeRef& folder) {
  return make(filePackage, folder, keepPackages());
}

std::shared_ptr<LayerFileInfo> LayerFileInfo::make(const std::shared_ptr<FilePackage>& filePackage,
                                                   const LayerContainerNodeRef& folder, bool keepPackage) {
  auto info = std::make_shared<LayerFileInfo>();
  info->setOwner(folder);
  // Without a record the entry still has its owner, but no name, number 0 and flags 0.
  if (!filePackage) return info;
  if (keepPackage) info->filePackage_ = filePackage;
  info->name_ = filePackage->name();
  info->packageNumber_ = filePackage->number();
  info->packageFlags_.store(filePackage->flags());
  info->metaInfo_ = filePackage->metadata();
  info->iconPackageNumber_ = filePackage->iconPackageNumber();
  info->captureDateTime_ = filePackage->captureDateTime();
  info->totalLength_ = filePackage->aggregateSize();
  return info;
}

std::shared_ptr<LayerFileInfo> LayerFileInfo::copy() {
  auto other = std::make_shared<LayerFileInfo>();
  // Brings over the owner and identifier, which the base class holds; the fields below are copied
  // one by one, so a field added to the class needs a line here too.
  other->adoptLinksOf(*this);
  other->filePackage_ = filePackage_;
  other->name_ = name_;
  other->packageNumber_ = packageNumber_;
  other->packageFlags_.store(packageFlags());
  other->metaInfo_ = metaInfo_;
  other->captureDateTime_ = captureDateTime_;
  other->totalLength_ = totalLength_;
  other->iconPackageNumber_ = iconPackageNumber_;
  return other;
}

std::optional<std::string> LayerFileInfo::displayName() {
  if (!name_) return std::nullopt;
  std::shared_ptr<DisplayInfo> info = metaInfo_ ? metaInfo_->displayInfo() : nullptr;
  return DisplayNameForFilename(info.get(), *name_);
}

std::optional<PlistDate> LayerFileInfo::captureDate() const {
  if (captureDateTime_.isZero()) return std::nullopt;
  return newCFDateWithUTCDateTime(captureDateTime_);
}

bool LayerFileInfo::excluded() { return hasPackageFlags(LayerPackageFlags::kExcluded); }
bool LayerFileInfo::isDeleted() { return hasPackageFlags(LayerPackageFlags::kDeleted); }
bool LayerFileInfo::wasDeletedByComposite() { return hasPackageFlags(LayerPackageFlags::kDeletedByComposite); }

std::string LayerFileInfo::debugIdentifier() { return "'" + name_.value_or(std::string("(null)")) + "'"; }

void LayerFileInfo::setDeleted(bool deleted) {
  if (!deleted) return;
  uint16_t flags = packageFlags_.load();
  // A failed exchange reloads flags, so bits changed meanwhile are kept and the loop ends if
  // another thread has marked the entry deleted. With 0x0080 for deleted and 0x0004 for deleted by
  // compositing, 0x0040 becomes 0x00C4, while 0x0080 never enters the loop and so keeps saying
  // that compositing did not delete it.
  while (!(flags & LayerPackageFlags::kDeleted)) {
    const uint16_t marked = flags | LayerPackageFlags::kDeleted | LayerPackageFlags::kDeletedByComposite;
    if (packageFlags_.compare_exchange_weak(flags, marked)) return;
  }
}

}  // namespace kavrell
