// RecallProcessor: recalls chosen captured items into a chosen folder (the
// destination). It is the root of the walk over that folder; the chosen files and
// folders are its lists of items to write, in the order they were added, under their
// captured names. It is transparent: nothing already in the destination is deleted
// except what a chosen item replaces, and the destination's own metadata is left alone.
//
// Ownership and threads: as RestoreProcessor.
#pragma once

#include <memory>

#include "processing/RestoreProcessor.h"

namespace kavrell {

class LayerNode;

class RecallProcessor : public RestoreProcessor {
 public:
  // The destination folder; both lists start empty.
  RecallProcessor(std::shared_ptr<WBDirectory> destination, std::shared_ptr<RestoreContext> context);
  ~RecallProcessor() override;

  bool isTransparent() override { return true; }

  // A file entry goes to the files, any other node to the folders.
  void addRecallItem(const std::shared_ptr<LayerNode>& node);
  void addRecallFile(const std::shared_ptr<LayerFileInfo>& node);
  void addRecallDirectory(const std::shared_ptr<LayerContainerNode>& node);
};

}  // namespace kavrell
