#include "processing/RestoreSetProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/Logr.h"
#include "processing/NameText.h"
#include "processing/RestoreContext.h"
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

// The names that lead from a captured folder down to a node inside it.
std::vector<std::string> namesBelow(LayerContainerNode& folder, LayerNode& node) {
  std::vector<std::string> names;
  const FullyQualifiedIdentifierRef top = folder.fullyQualifiedIdentifier();
  const FullyQualifiedIdentifierRef bottom = node.fullyQualifiedIdentifier();
  if (!top || !bottom) return names;
  const PlistArray above = top->identifiers();
  const PlistArray all = bottom->identifiers();
  for (size_t i = above.size(); i < all.size(); ++i) {
    names.push_back(FullyQualifiedIdentifier::nameOfNodeIdentifier(all[i]));
  }
  return names;
}

std::string joinedPath(std::string path, const std::vector<std::string>& names, size_t count) {
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    if (path.empty() || path.back() != '/') path += '/';
    path += names[i];
  }
  return path;
}

// Why the walk could not go down from a folder into the entry `name` of it.
const char* whyNotEntered(int folder, const std::string& name) {
  if (!RestoreProcessor::isSafeItemName(name)) return "a folder above it has an unusable name";
  struct stat step {};
  if (::fstatat(folder, name.c_str(), &step, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "a folder above it is missing" : "a folder above it cannot be read";
  }
  if (S_ISLNK(step.st_mode)) return "a folder above it is a symbolic link";
  if (!S_ISDIR(step.st_mode)) return "a folder above it is no longer a folder";
  return "a folder above it was not entered";
}

}  // namespace

void RestoreSetProcessor::beginProcess() {
  fileList_.clear();
  directoryList_.clear();
  descendantIndexes_.clear();
  reachedIndexes_.clear();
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
      if (!container->containsNode(restoreList_[index])) continue;
      below.push_back(restoreList_[index]);
      reachedIndexes_.push_back(index);
    }
    if (!below.empty()) {
      auto self = std::static_pointer_cast<RestoreProcessor>(shared_from_this());
      return make<RestoreSetProcessor>(directory, container, std::move(below), self);
    }
  }
  return RestoreProcessor::catalogProcessorForSubdirectory(directory);
}

void RestoreSetProcessor::endProcess() {
  // Before the folder's own end: a folder that finishes later gives back its records there.
  skipUnreachedItems();
  RestoreProcessor::endProcess();
}

bool RestoreSetProcessor::coveredByAnotherChoice(size_t index) {
  for (size_t other = 0; other < restoreList_.size(); ++other) {
    if (other == index) continue;
    auto folder = std::dynamic_pointer_cast<LayerContainerNode>(restoreList_[other]);
    if (folder && folder->containsNode(restoreList_[index])) return true;
  }
  return false;
}

// A chosen item below a folder the walk did not enter (it became a link, went away or
// is something else now) is not written through it: it is named, with the reason, and
// counted among the items left out.
void RestoreSetProcessor::skipUnreachedItems() {
  if (!handle()) return;
  for (size_t index : descendantIndexes_) {
    if (std::find(reachedIndexes_.begin(), reachedIndexes_.end(), index) != reachedIndexes_.end()) continue;
    if (coveredByAnotherChoice(index)) continue;
    const std::vector<std::string> names = namesBelow(*uRHere_, *restoreList_[index]);
    if (names.empty()) continue;
    const std::string itemPath = joinedPath(processDirectory_->cPath(), names, names.size());
    const char* reason = whyNotEntered(handle()->fd(), names.front());
    KLException skipped(KLException::IO, reason);
    skipped.setStrPath(itemPath).setFolder(PlistValue(joinedPath(processDirectory_->cPath(), names, 1)));
    Logr::logMessageWithExceptionDetails(kLogCaution, generalProblemLogLineForItem(nullptr), "Skipped " + itemPath,
                                         &skipped);
    noteLeftOut(itemPath, reason);
  }
}

}  // namespace kavrell
