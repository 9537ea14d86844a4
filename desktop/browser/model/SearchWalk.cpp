/*
 * Searches a container tree depth first for names that match the criteria and writes hot and dead
 * containers into the shared tables. Each call of searchLayerNode settles one container from its
 * own name and files, then recurses into its subcontainers. The answer travels up by return value:
 * a container whose match lies only further down returns kHoldsMatches without being passed to
 * addHitNode itself. A stop also travels up this way and ends the loops of the callers.
 */
#include "desktop/browser/model/SearchWalk.h"

#include <utility>
#include <vector>

#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/Logr.h"

namespace kavrell {

namespace {

void logUnreadableContainer(LayerContainerNode& node, const std::exception& e) {
  LogLine line = Logr::log(kLogCaution, "Search skipped a folder whose records could not be read");
  if (auto identifier = node.fullyQualifiedIdentifier()) {
    Logr::log(kLogCaution, line, "path", PlistValue(identifier->compositePath()));
  }
  Logr::log(kLogCaution, line, e);
}

}  // namespace

SearchWalk::SearchWalk(const RepositoryViewCriteria& criteria, SearchResultTables& tables, Checkpoint checkpoint)
    : criteria_(criteria), tables_(tables), checkpoint_(std::move(checkpoint)) {}

SearchWalk::Answer SearchWalk::searchFromRoot(const LayerContainerNodeRef& root) {
  // A null root leaves the tables untouched.
  if (!root) return kHoldsNone;
  Answer answer = searchLayerNode(root);
  if (answer == kHoldsNone) tables_.addDeadNode(root);
  return answer;
}

SearchWalk::Answer SearchWalk::searchLayerNode(const LayerContainerNodeRef& node) {
  if (checkpoint_ && !checkpoint_()) return kStopped;
  Answer answer = kHoldsNone;
  bool descend = false;
  LayerNodeArray subnodes;
  try {
    if (!criteria_.shouldDisplayContainer(*node)) return kHoldsNone;
    descend = criteria_.shouldDisplayContentsOf(*node);
    if (containerHoldsOwnMatch(*node, descend)) {
      tables_.addHitNode(node);
      answer = kHoldsMatches;
    }
    if (!descend) return answer;
    subnodes = node->subnodes()->unorderedNodes();
  } catch (const std::exception& e) {
    // The answer is what was known before the throw: kHoldsMatches if the container's own match
    // was already recorded, otherwise kHoldsNone.
    logUnreadableContainer(*node, e);
    return answer;
  }

  // Sub-containers without a match are recorded dead once this container is known to
  // hold one; otherwise this container's caller records it as a whole.
  std::vector<LayerContainerNodeRef> holdingNone;
  for (const LayerNodeRef& subnode : subnodes) {
    if (answer == kStopped) return kStopped;
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(subnode);
    if (!container) continue;
    switch (searchLayerNode(container)) {
      case kHoldsNone:
        // With children A (none), B (match) and C (none), A waits in holdingNone, C is recorded
        // dead here at once, and A follows after the loop.
        if (answer == kHoldsMatches) {
          tables_.addDeadNode(container);
        } else {
          holdingNone.push_back(std::move(container));
        }
        break;
      case kHoldsMatches:
        answer = kHoldsMatches;
        break;
      case kStopped:
        answer = kStopped;
        break;
    }
  }
  if (answer == kHoldsMatches) {
    for (const auto& container : holdingNone) tables_.addDeadNode(container);
  }
  return answer;
}

bool SearchWalk::containerHoldsOwnMatch(LayerContainerNode& node, bool descend) const {
  // Resolving the details also gives a composite folder its subnodes.
  LayerDetailsRef details = node.resolvedDetails();
  std::optional<std::string> name = node.displayName();
  if (name && criteria_.searchMatches(*name)) return true;
  // A container that is not descended into can match by its own name only.
  if (!descend || !details) return false;
  std::shared_ptr<LayerSubnodeList> files = details->fileList();
  if (!files) return false;
  bool found = false;
  files->enumerateNodesUsingBlock([&](const LayerNodeRef& file, uint64_t, bool& stop) {
    auto* entry = dynamic_cast<LayerFileInfo*>(file.get());
    // One matching file settles the question, so the enumeration is told to stop.
    if (entry && fileMatches(*entry)) found = stop = true;
  });
  return found;
}

bool SearchWalk::fileMatches(LayerFileInfo& file) const {
  std::optional<std::string> name = file.displayName();
  // Both tests must pass: a file the criteria hide does not make its folder hot.
  return name && criteria_.searchMatches(*name) && criteria_.shouldDisplayFile(file);
}

}  // namespace kavrell
