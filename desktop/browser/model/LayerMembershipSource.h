// LayerMembershipSource: what the layer-membership scanner reads of an archive: the
// newest layer, one layer's own item tree, the composite of the layers up to one layer,
// and a hold that keeps the archive open while one layer is scanned.
// LayerSetMembershipSource reads a layer set; the data model's source adds its open lock.
//
// The composites never show deleted items: the scan asks whether an item is present and
// not deleted, and where a folder became a file (or the reverse) a composite with
// deleted items holds the deleted one under the same name, which would hide the live one.
//
// Threads: called from the scanner's thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerNode.h"

namespace kavrell {

class LayerRoot;
class LayerSet;

class LayerMembershipSource {
 public:
  virtual ~LayerMembershipSource() = default;

  // Kept for as long as one layer is scanned; nullptr when the archive is not open (the
  // scanner then waits for new work).
  virtual std::shared_ptr<void> holdOpen() = 0;
  // The index of the newest layer; -1 without layers.
  virtual int64_t maxLayer() = 0;
  // The layer's own item tree, ready to be searched (volumes grown).
  virtual std::shared_ptr<LayerRoot> layerRoot(int64_t layer) = 0;
  // The composite of layers 0 to `layer`, without deleted items.
  virtual std::shared_ptr<LayerRoot> compositeThrough(int64_t layer) = 0;
  // The node for an item in one of those trees (nullptr when none).
  virtual LayerNodeRef nodeIn(LayerRoot& root, const FullyQualifiedIdentifierRef& identifier);
};

class LayerSetMembershipSource : public LayerMembershipSource {
 public:
  explicit LayerSetMembershipSource(std::shared_ptr<LayerSet> layerSet);

  std::shared_ptr<void> holdOpen() override;
  int64_t maxLayer() override;
  std::shared_ptr<LayerRoot> layerRoot(int64_t layer) override;
  std::shared_ptr<LayerRoot> compositeThrough(int64_t layer) override;

 private:
  std::shared_ptr<LayerSet> layerSet_;
};

}  // namespace kavrell
