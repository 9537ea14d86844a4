#include "catalog/layer/LayerCompositePlaceholderDetails.h"

#include <utility>

#include "foundation/KLException.h"
#include "catalog/layer/LayerCompositeDetails.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerTransparentDetails.h"

namespace kavrell {

namespace {

[[noreturn]] void failAssertion(const std::string& reason) {
  throw KLException(KLException::Bug, reason).setClass("LayerCompositePlaceholderDetails");
}

// Where the deleted items of a column end: the column's nodes before that index are
// the layers not older than the limit. Answers 0 when no deleted items are shown.
uint64_t deletedItemsEnd(const LayerColumn& column, const std::shared_ptr<LayerRoot>& root) {
  if (!root || !root->compositeIncludesDeletedItems()) return 0;
  const std::optional<PlistDate> limit = root->compositeDeletedItemsLimit();
  auto earlierThanLimit = [&](const PlistDate& date) { return limit && date < *limit; };

  std::vector<std::pair<uint64_t, PlistDate>> dated;
  for (uint64_t i = 0; i < column.size(); ++i) {
    auto session = column[i]->layerSession();
    if (!session) continue;
    if (auto date = session->sessionDate()) dated.emplace_back(i, *date);
  }
  if (dated.empty() || earlierThanLimit(dated.front().second)) return 0;
  uint64_t end = column.size();
  for (const auto& [index, date] : dated) {
    if (earlierThanLimit(date)) break;
    end = index + 1;
  }
  return end;
}

}  // namespace

LayerCompositePlaceholderDetails::LayerCompositePlaceholderDetails(LayerColumn column, std::optional<std::string> name,
                                                                   const LayerContainerNodeRef& directoryNode)
    : LayerPlaceholderDetails(directoryNode), column_(std::move(column)), temporaryName_(std::move(name)) {
  if (column_.empty()) failAssertion("can't composite an empty column");
}

std::shared_ptr<LayerCompositePlaceholderDetails> LayerCompositePlaceholderDetails::make(
    LayerColumn column, std::optional<std::string> name, const LayerContainerNodeRef& directoryNode) {
  return std::make_shared<LayerCompositePlaceholderDetails>(std::move(column), std::move(name), directoryNode);
}

LayerCompositePlaceholderDetails::~LayerCompositePlaceholderDetails() = default;

std::optional<std::string> LayerCompositePlaceholderDetails::name() { return temporaryName_; }

uint32_t LayerCompositePlaceholderDetails::sourcePackageNumber() {
  for (const auto& node : column_) {
    if (!node) continue;
    if (uint32_t number = node->packageNumber()) return number;
  }
  return 0;
}

LayerDetailsRef LayerCompositePlaceholderDetails::resolve() {
  if (column_.empty()) failAssertion("can't composite an empty column");
  const LayerContainerNodeRef folder = owner();
  if (!folder) failAssertion("a composite folder's details outlived their node");
  if (!resolvesAmongChildren_ && folder->subnodes()->count() != 0) {
    failAssertion("a precomposited node should not have any children");
  }

  const uint64_t count = column_.size();
  const uint64_t deletedEnd = deletedItemsEnd(column_, folder->rootNode());
  const bool includeDeleted = deletedEnd != 0;
  const bool deleted = deleted_.load();

  // The authoritative node is the newest one that is not transparent; the transparent
  // ones before it only lend files and children.
  LayerColumn transparent;
  LayerContainerNodeRef authoritative;
  uint64_t authoritativeIndex = count;
  uint32_t packageNumber = 0;
  bool transparentFiles = false;
  for (uint64_t i = 0; i < count; ++i) {
    const LayerContainerNodeRef& node = column_[i];
    if (!node) {
      KLThrowAssert(__func__, "containerNode", __FILE__, __LINE__, "object %s isa %s@%p; expected %s", "containerNode",
                    "nil", static_cast<const void*>(nullptr), "LayerContainerNode");
    }
    if (packageNumber == 0) {
      if (auto details = node->details()) packageNumber = details->sourcePackageNumber();
    }
    if (!node->isTransparent()) {
      authoritative = node;
      authoritativeIndex = i;
      break;
    }
    transparent.push_back(node);
    transparentFiles = transparentFiles || node->hasFiles();
  }

  std::shared_ptr<LayerCompositeDetails> result;
  if (authoritative) {
    result = LayerCompositeDetails::make(authoritative->resolvedDetails(), authoritative->layerSession(), packageNumber);
  } else if (transparentFiles || deleted) {
    // A folder marked deleted keeps composite details even when no layer has anything
    // in it, so that it reports the mark.
    result = LayerCompositeDetails::make(std::make_shared<LayerTransparentDetails>(temporaryName_), nullptr,
                                         packageNumber);
  } else {
    return std::make_shared<LayerEmptyDetails>(temporaryName_);
  }

  // Files: the transparent layers' own first, then the authoritative record's, then
  // (marked deleted) those of older layers back to the limit.
  for (uint64_t j = 0; j < authoritativeIndex; ++j) {
    auto details = column_[j]->resolvedDetails();
    if (!details) continue;
    if (details->hasFiles()) result->adoptUniqueFilesInDetails(details, column_, j + 1, false);
    result->setAdditionalFlags(details->packageFlags() &
                               (LayerPackageFlags::kDamaged | LayerPackageFlags::kIncomplete));
  }
  if (authoritative) result->adoptUniqueFilesInDetails(result->inheritedDetails(), column_, authoritativeIndex + 1, false);
  if (!includeDeleted) {
    result->removeDeletedFiles();
  } else {
    for (uint64_t j = authoritativeIndex + 1; j < deletedEnd; ++j) {
      auto details = column_[j]->resolvedDetails();
      if (details && details->hasFiles()) result->adoptUniqueFilesInDetails(details, column_, j + 1, true);
    }
  }
  if (deleted) {
    result->setDeleted(true);
    result->makeAllFilesDeleted();
  }

  seedSubfolders(folder, authoritative, authoritativeIndex, deletedEnd, transparent, deleted);
  result->setSeed(column_, temporaryName_, deleted);
  return result;
}

void LayerCompositePlaceholderDetails::seedSubfolders(const LayerContainerNodeRef& folder,
                                                      const LayerContainerNodeRef& authoritative,
                                                      uint64_t authoritativeIndex, uint64_t deletedEnd,
                                                      const LayerColumn& transparent, bool deleted) {
  // A failure part way leaves no children behind, so that the next resolution of the
  // folder starts from an empty node again.
  try {
    if (authoritative) folder->seedCompositeChildrenWithChildrenOf(authoritative, column_, deletedEnd != 0, deleted);
    // What newer layers that did not look into the folder still hold exists now: seeded
    // before the older layers' items, so that none of it is shown as deleted.
    for (const auto& node : transparent) {
      for (const auto& child : node->subnodes()->unorderedNodes()) {
        if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(child)) {
          folder->seedCompositeChildWithColumn(transparent, 0, container, false);
        }
      }
    }
    if (authoritative) {
      for (uint64_t j = authoritativeIndex + 1; j < deletedEnd; ++j) {
        folder->seedCompositeChildrenWithChildrenOf(column_[j], column_, true, true);
      }
    }
  } catch (...) {
    folder->removeAllNodes();
    throw;
  }
}

}  // namespace kavrell
