/*
 * Supplies the fallback answers that the kinds of details override where they know more. Each
 * query returns a fixed value without reading, locking or keeping state. Resolving and folding
 * both hand back the receiver, so a kind that overrides neither counts as its own resolved form
 * and stays in its node when folding is tried.
 */
#include "catalog/layer/LayerDetails.h"

#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

LayerDetails::~LayerDetails() = default;

// The object must already be owned by a shared_ptr; otherwise shared_from_this throws
// std::bad_weak_ptr.
LayerDetailsRef LayerDetails::resolve() { return shared_from_this(); }

LayerDetailsRef LayerDetails::placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& /*node*/) {
  return shared_from_this();
}

std::optional<std::string> LayerDetails::name() { return std::nullopt; }
std::shared_ptr<Metadata> LayerDetails::metadata() { return nullptr; }
uint32_t LayerDetails::iconPackageNumber() { return kGenericFolderIcon; }
std::optional<PlistDate> LayerDetails::captureDate() { return std::nullopt; }
bool LayerDetails::isTransparent() { return false; }
bool LayerDetails::excluded() { return false; }
bool LayerDetails::isDeleted() { return false; }
bool LayerDetails::wasDeletedByComposite() { return false; }
bool LayerDetails::hasFiles() { return false; }
bool LayerDetails::knowsAggregateSize() { return false; }
int64_t LayerDetails::aggregateSize() { return 0; }
int64_t LayerDetails::aggregateSizeOfFiles() { return 0; }
uint16_t LayerDetails::packageFlags() { return 0; }
uint32_t LayerDetails::sourcePackageNumber() { return 0; }
std::shared_ptr<LayerSubnodeList> LayerDetails::fileList() { return nullptr; }

// Only the composite kinds take a deleted mark; elsewhere it means nothing.
void LayerDetails::setDeleted(bool /*deleted*/) {}

}  // namespace kavrell
