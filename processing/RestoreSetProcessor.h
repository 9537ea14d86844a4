// RestoreSetProcessor: restores chosen captured nodes in place, at their own paths on
// their volume. It walks down from the volume's root folder through the folders that
// exist on disk, entering only those that lead to a chosen node, and hands each chosen
// node to the level of its enclosing folder, which writes it as a transparent restore
// does. The folders merely passed through are neither changed nor counted. A chosen node
// whose way down is no folder any more (a link put in place of one, say) is never
// written through it: it is logged as skipped, with the reason, and left out.
//
// Ownership and threads: as RestoreProcessor.
#pragma once

#include <cstddef>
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
  // Logs and notes the chosen nodes deeper than this folder that no subfolder took.
  void skipUnreachedItems();
  // Whether another chosen folder holds the chosen node at index (it comes back with it).
  bool coveredByAnotherChoice(size_t index);

  // Positions in restoreList_ of the chosen nodes deeper than this folder, and of those
  // handed to a subfolder's processor.
  std::vector<size_t> descendantIndexes_;
  std::vector<size_t> reachedIndexes_;
};

}  // namespace kavrell
