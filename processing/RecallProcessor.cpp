/*
 * Sorts the nodes chosen for a recall into the inherited file and folder lists, leaving the rest
 * of the work to RestoreProcessor.
 */
#include "processing/RecallProcessor.h"

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerFileInfo.h"

namespace kavrell {

RecallProcessor::RecallProcessor(std::shared_ptr<WBDirectory> destination, std::shared_ptr<RestoreContext> context)
    : RestoreProcessor(std::move(destination), std::move(context)) {}

RecallProcessor::~RecallProcessor() = default;

void RecallProcessor::addRecallItem(const std::shared_ptr<LayerNode>& node) {
  // The file cast is tried first; a null node fails both casts and lands in neither list.
  if (auto file = std::dynamic_pointer_cast<LayerFileInfo>(node)) {
    addRecallFile(file);
  } else if (auto folder = std::dynamic_pointer_cast<LayerContainerNode>(node)) {
    addRecallDirectory(folder);
  }
}

void RecallProcessor::addRecallFile(const std::shared_ptr<LayerFileInfo>& node) { fileList_.push_back(node); }

void RecallProcessor::addRecallDirectory(const std::shared_ptr<LayerContainerNode>& node) {
  directoryList_.push_back(node);
}

}  // namespace kavrell
