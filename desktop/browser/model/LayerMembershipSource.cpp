/*
 * Answers the scanner's reads from a layer set, which is itself the hold that holdOpen returns.
 * Without a layer set that hold is null, and the scanner stops before asking for a tree.
 */
#include "desktop/browser/model/LayerMembershipSource.h"

#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"

namespace kavrell {

LayerNodeRef LayerMembershipSource::nodeIn(LayerRoot& root, const FullyQualifiedIdentifierRef& identifier) {
  return root.nodeIdentifiedBy(identifier);
}

LayerSetMembershipSource::LayerSetMembershipSource(std::shared_ptr<LayerSet> layerSet)
    : layerSet_(std::move(layerSet)) {}

std::shared_ptr<void> LayerSetMembershipSource::holdOpen() { return layerSet_; }

// The count is made signed before subtracting, so an empty set gives -1 instead of wrapping
// around.
int64_t LayerSetMembershipSource::maxLayer() { return layerSet_ ? int64_t(layerSet_->count()) - 1 : -1; }

std::shared_ptr<LayerRoot> LayerSetMembershipSource::layerRoot(int64_t layer) {
  auto session = layerSet_->layerAtIndex(size_t(layer));
  // Volumes still held as stumps must be grown before the tree can be searched.
  session->growStumps();
  return session->layerRoot();
}

std::shared_ptr<LayerRoot> LayerSetMembershipSource::compositeThrough(int64_t layer) {
  return layerSet_->compositeLayersFrom(0, layer, false);
}

}  // namespace kavrell
