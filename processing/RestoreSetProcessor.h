// RestoreSetProcessor: restores chosen captured nodes in place, at their own paths on
// their volume. It walks down from the volume's root folder through the folders that
// exist on disk, entering only those that lead to a chosen node, and hands each chosen
// node to the level of its enclosing folder, which writes it as a transparent restore
// does. The folders merely passed through are neither changed nor counted.
//
// Ownership and threads: as RestoreProcessor.
#pragma once

#include <memory>
#include <vector>

#include "processing/RestoreProcessor.h"

namespace kavrell {

class LayerNode;

class RestoreSetProcessor : public RestoreProcessor {
 public:
  using NodeList = std::vector<std::shared_ptr<LayerNode>>;

  // The root of the walk: the volume's root folder, its captured node and the chosen
  // nodes on that volume.
  RestoreSetProcessor(std::shared_ptr<WBDirectory> volumeDirectory, std::shared_ptr<LayerContainerNode> volumeNode,
                      NodeList restoring, std::shared_ptr<RestoreContext> context);
  // A folder on the way: its captured node and the chosen nodes in or below it.
  RestoreSetProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<LayerContainerNode> node,
                      NodeList restoring, const std::shared_ptr<RestoreProcessor>& parent);
  ~RestoreSetProcessor() override;

  bool isTransparent() override { return true; }
  const NodeList& restoreList() const { return restoreList_; }
  const std::shared_ptr<LayerContainerNode>& uRHere() const { return uRHere_; }

  void beginProcess() override;
  CatalogProcessor::Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  void endProcess() override;

 private:
  NodeList restoreList_;
  std::shared_ptr<LayerContainerNode> uRHere_;
  // Positions in restoreList_ of the chosen nodes deeper than this folder.
  std::vector<size_t> descendantIndexes_;
};

}  // namespace kavrell
