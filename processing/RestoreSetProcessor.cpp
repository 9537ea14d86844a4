#include "processing/RestoreSetProcessor.h"

#include "processing/NameText.h"
#include "processing/RestoreContext.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

RestoreSetProcessor::RestoreSetProcessor(std::shared_ptr<WBDirectory> volumeDirectory,
                                         std::shared_ptr<LayerContainerNode> volumeNode, NodeList restoring,
                                         std::shared_ptr<RestoreContext> context)
    : RestoreProcessor(std::move(volumeDirectory), std::move(context)),
      restoreList_(std::move(restoring)),
      uRHere_(std::move(volumeNode)) {}

RestoreSetProcessor::RestoreSetProcessor(std::shared_ptr<WBDirectory> directory,
                                         std::shared_ptr<LayerContainerNode> node, NodeList restoring,
                                         const std::shared_ptr<RestoreProcessor>& parent)
    : RestoreProcessor(std::move(directory), nullptr, parent), restoreList_(std::move(restoring)), uRHere_(std::move(node)) {}

RestoreSetProcessor::~RestoreSetProcessor() = default;

namespace {

bool sameIdentifier(const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b) {
  return a && b && a->isEqual(*b);
}

}  // namespace

void RestoreSetProcessor::beginProcess() {
  fileList_.clear();
  directoryList_.clear();
  descendantIndexes_.clear();
  const FullyQualifiedIdentifierRef here = uRHere_->fullyQualifiedIdentifier();
  for (size_t i = 0; i < restoreList_.size(); ++i) {
    const auto& node = restoreList_[i];
    auto owner = node->owner();
    if (owner && sameIdentifier(here, owner->fullyQualifiedIdentifier())) {
      if (auto file = std::dynamic_pointer_cast<LayerFileInfo>(node)) {
        fileList_.push_back(file);
      } else if (auto folder = std::dynamic_pointer_cast<LayerContainerNode>(node)) {
        directoryList_.push_back(folder);
      }
    } else {
      descendantIndexes_.push_back(i);
    }
  }
  // A folder that only leads further down is passed through untouched.
  if (!fileList_.empty() || !directoryList_.empty()) RestoreProcessor::beginProcess();
}

CatalogProcessor::Ref RestoreSetProcessor::catalogProcessorForSubdirectory(
    const std::shared_ptr<WBDirectory>& directory) {
  const std::string& name = directory->name();
  // A chosen folder is restored whole, which covers whatever was chosen inside it.
  if (directoryNodeMatching(name)) return RestoreProcessor::catalogProcessorForSubdirectory(directory);
  auto subnodes = uRHere_->subnodes();
  LayerNodeRef step = subnodes->nodeMatchingName(name);
  if (!step) {
    step = subnodes->nodePassingTest([&](const LayerNodeRef& node, uint64_t, bool&) {
      auto captured = node->name();
      return captured && namesEqual(*captured, name, true);
    });
  }
  if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(step)) {
    NodeList below;
    for (size_t index : descendantIndexes_) {
      if (container->containsNode(restoreList_[index])) below.push_back(restoreList_[index]);
    }
    if (!below.empty()) {
      auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
      return make<RestoreSetProcessor>(directory, container, std::move(below), self);
    }
  }
  return RestoreProcessor::catalogProcessorForSubdirectory(directory);
}

void RestoreSetProcessor::endProcess() {
  RestoreProcessor::endProcess();
  // This folder itself was only passed through, not restored.
  if (auto stats = context_ ? context_->stats() : nullptr) {
    if (stats->directoryCount() > 0) stats->setDirectoryCount(stats->directoryCount() - 1);
  }
}

}  // namespace kavrell
