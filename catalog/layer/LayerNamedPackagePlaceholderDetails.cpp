/*
 * Builds folder placeholders that carry their name beside the package number: the factory wraps
 * the constructor in make_shared, and the name, taken by value, is moved along into the const
 * member.
 */
#include "catalog/layer/LayerNamedPackagePlaceholderDetails.h"

namespace kavrell {

LayerNamedPackagePlaceholderDetails::LayerNamedPackagePlaceholderDetails(
    uint32_t packageNumber, const std::shared_ptr<LayerContainerNode>& owner, std::string name)
    : LayerPackagePlaceholderDetails(packageNumber, owner), temporaryName_(std::move(name)) {}

std::shared_ptr<LayerNamedPackagePlaceholderDetails> LayerNamedPackagePlaceholderDetails::make(
    uint32_t packageNumber, const std::shared_ptr<LayerContainerNode>& owner, std::string name) {
  return std::make_shared<LayerNamedPackagePlaceholderDetails>(packageNumber, owner, std::move(name));
}

}  // namespace kavrell
