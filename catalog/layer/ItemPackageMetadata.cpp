/*
 * Works on the metadata of an item record mostly by walking its extended attributes: counting
 * those with lists, finding or replacing references to duplicates, and making writable copies. The
 * attributes do the actual work; these functions combine their answers.
 */
#include "catalog/layer/ItemPackageMetadata.h"

#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/Metadata.h"
#include "repository/sets/NewPackageList.h"

namespace kavrell {

std::string itemDisplayName(const Metadata& metadata, const std::string& name) {
  const auto info = metadata.displayInfo();
  return DisplayNameForFilename(info.get(), name);
}

uint64_t itemMetadataListCount(const Metadata& metadata) {
  // A copied record carries its attributes' lists without having counted them.
  uint64_t lists = 0;
  for (const auto& attribute : metadata.extendedAttributes()) {
    if (attribute->packageList() || attribute->newPackageList()) ++lists;
  }
  // The larger value wins: two attributes with lists and a stored count of 0 give 2.
  return std::max(lists, metadata.overflowExtendedAttributesCount());
}

bool itemMetadataHasReferencesToDuplicates(const Metadata& metadata, const DuplicatePackagesIndex& index) {
  for (const auto& attribute : metadata.extendedAttributes()) {
    if (attribute->hasReferencesToDuplicates(index)) return true;
  }
  return false;
}

bool replaceItemMetadataDuplicates(Metadata& metadata, const DuplicatePackagesIndex& index) {
  bool changed = false;
  // No early return here, unlike the search above: every attribute must have its duplicates
  // replaced.
  for (const auto& attribute : metadata.extendedAttributes()) {
    if (attribute->replaceDuplicates(index)) changed = true;
  }
  return changed;
}

std::shared_ptr<Metadata> writableItemMetadataCopy(const Metadata& metadata, NewListContainer& record,
                                                   uint32_t copying) {
  std::shared_ptr<Metadata> copy = metadata.copy();
  // The plain copy's attributes are swapped for writable ones tied to the new record; without an
  // attribute array there is nothing to swap.
  if (copy->hasExtendedAttributeArray()) {
    Metadata::AttributeArray attributes;
    for (const auto& attribute : metadata.extendedAttributes()) {
      attributes.push_back(attribute->writableCopyForPackage(&record, copying));
    }
    copy->setExtendedAttributes(std::move(attributes));
  }
  return copy;
}

}  // namespace kavrell
