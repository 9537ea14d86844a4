/*
 * Forwards questions about an item to the details its owner node has resolved. Each forwarded
 * query calls ownerResolvedDetails(), which locks the weak owner, lets the node resolve and passes
 * on only a result that is itself resolved; the query then returns that answer or its empty value.
 * Nothing is kept between calls, so each query asks the node again.
 */
#include "catalog/layer/LayerPlaceholderDetails.h"

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

LayerPlaceholderDetails::LayerPlaceholderDetails(const std::shared_ptr<LayerContainerNode>& owner) : owner_(owner) {}

LayerDetailsRef LayerPlaceholderDetails::resolve() { return nullptr; }

LayerDetailsRef LayerPlaceholderDetails::ownerResolvedDetails() {
  // The lock yields a strong reference, so the node cannot be destroyed while it resolves, even if
  // its last other holder lets go meanwhile.
  const auto node = owner_.lock();
  if (!node) return nullptr;
  LayerDetailsRef resolved = node->resolvedDetails();
  // A node that answers a placeholder (this one or another) would send the question
  // round in a circle: answer as if nothing were known.
  if (!resolved || !resolved->isResolved()) return nullptr;
  return resolved;
}

std::optional<std::string> LayerPlaceholderDetails::name() {
  // The local reference keeps the resolved details alive through the call, even if the node is
  // given other details in between.
  const auto resolved = ownerResolvedDetails();
  return resolved ? resolved->name() : std::nullopt;
}

std::shared_ptr<Metadata> LayerPlaceholderDetails::metadata() {
  const auto resolved = ownerResolvedDetails();
  return resolved ? resolved->metadata() : nullptr;
}

uint32_t LayerPlaceholderDetails::iconPackageNumber() {
  const auto resolved = ownerResolvedDetails();
  return resolved ? resolved->iconPackageNumber() : 0;
}

std::optional<PlistDate> LayerPlaceholderDetails::captureDate() {
  const auto resolved = ownerResolvedDetails();
  return resolved ? resolved->captureDate() : std::nullopt;
}

bool LayerPlaceholderDetails::isTransparent() {
  const auto resolved = ownerResolvedDetails();
  return resolved && resolved->isTransparent();
}

bool LayerPlaceholderDetails::hasFiles() {
  const auto resolved = ownerResolvedDetails();
  return resolved && resolved->hasFiles();
}

uint32_t LayerPlaceholderDetails::sourcePackageNumber() {
  const auto resolved = ownerResolvedDetails();
  return resolved ? resolved->sourcePackageNumber() : 0;
}

std::shared_ptr<LayerSubnodeList> LayerPlaceholderDetails::fileList() {
  const auto resolved = ownerResolvedDetails();
  return resolved ? resolved->fileList() : nullptr;
}

}  // namespace kavrell
