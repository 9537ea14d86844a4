/*
 * Lists an item's extended attribute names in one call, then answers from that list whether a
 * look-up is worth making.
 */
#include "processing/ItemAttributeNames.h"

#include <algorithm>

#include "platform/ExtendedAttributes.h"
#include "processing/CatalogProcessor.h"

namespace kavrell {

ItemAttributeNames ItemAttributeNames::of(const CatalogProcessor& processor, const WBFileInfo& item) {
  std::vector<std::string> names;
  const std::string path = processor.itemAccessPath(item);
  // Differs from an empty list, which a successful listing without attributes gives: nullopt makes
  // mayHave true for every name.
  if (listExtendedAttributesAt(processor.directoryDescriptor(), item.name(), path, names) != 0) {
    return ItemAttributeNames(std::nullopt);
  }
  return ItemAttributeNames(std::move(names));
}

bool ItemAttributeNames::mayHave(const std::string& attribute) const {
  return !names_ || std::find(names_->begin(), names_->end(), attribute) != names_->end();
}

}  // namespace kavrell
