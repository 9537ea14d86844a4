/*
 * Reduces a selection to the items that aren't already covered by a selected container, and
 * answers what kinds of items a selection holds. Tree nodes are first replaced by the objects they
 * represent, then each element is resolved to its layer node, identifier and depth. Going from the
 * shallowest item down, an item is kept unless a container kept before it holds it.
 */
#include "desktop/browser/model/ItemSelectionSets.h"

#include <algorithm>

#include "catalog/layer/LayerContainerNode.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserFile.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

using NodeRef = std::shared_ptr<ItemBrowserNode>;

struct Unwrapped {
  SelectionElement element;  // the browser node, or the layer node given as such
  LayerNodeRef layerNode;
  FullyQualifiedIdentifierRef identifier;
  uint64_t depth = 0;
};

// A null pointer, or a tree node not yet replaced by its represented object, matches neither
// branch and ends in the assertion.
Unwrapped unwrap(const SelectionElement& element) {
  Unwrapped item{element, nullptr, nullptr, 0};
  if (auto* node = std::get_if<NodeRef>(&element); node && *node) {
    item.layerNode = (*node)->layerNode();
    item.identifier = (*node)->likeItemIdentifier();
  } else if (auto* layerNode = std::get_if<LayerNodeRef>(&element); layerNode && *layerNode) {
    item.layerNode = *layerNode;
    item.identifier = (*layerNode)->fullyQualifiedIdentifier();
  }
  if (!item.layerNode)
    KLThrowAssert("MinimalTreeOfItems", "item", __FILE__, __LINE__, "itemNode is not a LayerNode");
  // The top has no identifier: it lies above everything.
  item.depth = item.identifier ? item.identifier->length() : 0;
  return item;
}

bool inKeptContainer(const std::vector<FullyQualifiedIdentifierRef>& containers, const LayerNodeRef& node) {
  FullyQualifiedIdentifierRef identifier = node->fullyQualifiedIdentifier();
  for (const auto& container : containers) {
    // The top (no identifier) holds every other item.
    if (!container) {
      // An item without identifier is the top itself, which isn't inside another top; so a top
      // given twice is kept twice.
      if (identifier) return true;
      continue;
    }
    if (identifier && container->contains(*identifier)) return true;
  }
  return false;
}

}  // namespace

SelectionElements RepresentedObjectsOfItems(const SelectionElements& items) {
  SelectionElements result;
  result.reserve(items.size());
  for (const auto& element : items) {
    if (auto* treeNode = std::get_if<std::shared_ptr<const ItemTreeNode>>(&element); treeNode && *treeNode)
      result.emplace_back((*treeNode)->representedObject());
    else
      result.push_back(element);
  }
  return result;
}

SelectionElements MinimalTreeOfItems(const SelectionElements& items, bool layerNodes) {
  std::vector<Unwrapped> sorted;
  for (const auto& element : RepresentedObjectsOfItems(items)) sorted.push_back(unwrap(element));
  // Containers must come before their contents, since items are checked only against containers
  // already kept: a.txt (depth 4) given before its folder docs (depth 3) is still dropped. Being
  // stable, the sort keeps the selection order within one depth.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Unwrapped& a, const Unwrapped& b) { return a.depth < b.depth; });
  SelectionElements result;
  std::vector<FullyQualifiedIdentifierRef> containers;
  for (const auto& item : sorted) {
    if (inKeptContainer(containers, item.layerNode)) continue;
    result.push_back(layerNodes ? SelectionElement(item.layerNode) : item.element);
    if (std::dynamic_pointer_cast<LayerContainerNode>(item.layerNode)) containers.push_back(item.identifier);
  }
  return result;
}

std::vector<NodeRef> MinimalTreeOfItems(const std::vector<NodeRef>& items) {
  SelectionElements elements(items.begin(), items.end());
  std::vector<NodeRef> result;
  // Passing false returns the elements as given, so each still holds a NodeRef; with layer nodes
  // std::get would throw.
  for (const auto& element : MinimalTreeOfItems(elements, false)) result.push_back(std::get<NodeRef>(element));
  return result;
}

bool ItemsAreFilesFoldersOrVolumes(const std::vector<NodeRef>& items, bool volumesOnly, bool opaqueOnly) {
  // An empty list passes, so callers that need an item must check for one themselves.
  for (const auto& item : items) {
    if (!item) return false;
    const bool volume = dynamic_cast<const ItemBrowserVolume*>(item.get()) != nullptr;
    const bool folder = dynamic_cast<const ItemBrowserFolder*>(item.get()) != nullptr;
    const bool file = dynamic_cast<const ItemBrowserFile*>(item.get()) != nullptr;
    if (volumesOnly ? !volume : !(volume || folder || file)) return false;
    if (opaqueOnly && (volume || folder)) {
      // The cast relies on the volume or folder test just above. A container without a layer node
      // counts as not opaque; files are exempt from the check.
      auto container = static_cast<const ItemBrowserContainer&>(*item).layerContainerNode();
      if (!container || container->isTransparent()) return false;
    }
  }
  return true;
}

bool ItemsAreOneOpaqueVolume(const std::vector<NodeRef>& items) {
  return items.size() == 1 && ItemsAreFilesFoldersOrVolumes(items, true, true);
}

}  // namespace kavrell
