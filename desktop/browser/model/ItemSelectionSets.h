// Reductions of an item selection that the window's commands apply before they act on
// it (recall, restore, recapture, drag-out). A selection element is a browser node, an
// element of a tree view that stands for one (ItemTreeNode), or a layer node itself.
// Plain functions; main thread (they read browser nodes).
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "catalog/layer/LayerNode.h"

namespace kavrell {

class ItemBrowserNode;

// An element of a tree view's arranged tree that represents one browser node.
class ItemTreeNode {
 public:
  virtual ~ItemTreeNode() = default;
  virtual std::shared_ptr<ItemBrowserNode> representedObject() const = 0;
};

using SelectionElement =
    std::variant<std::shared_ptr<ItemBrowserNode>, std::shared_ptr<const ItemTreeNode>, LayerNodeRef>;
using SelectionElements = std::vector<SelectionElement>;

// The elements in order, each tree node replaced by the node it represents.
SelectionElements RepresentedObjectsOfItems(const SelectionElements& items);

// The roots of the smallest set of trees that holds every item: items that lie inside a
// container of the selection drop out. Items go shallowest first (the order among equal
// depths is not fixed); the same item given twice stays twice. With layerNodes, each
// result is the item's layer node, else the browser node (or a layer node given as
// such). An element with no layer node raises the internal-inconsistency ("Bug")
// exception "itemNode is not a LayerNode".
SelectionElements MinimalTreeOfItems(const SelectionElements& items, bool layerNodes);
// The same over browser nodes, answering browser nodes.
std::vector<std::shared_ptr<ItemBrowserNode>> MinimalTreeOfItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items);

// Whether every item is a file, folder (packages included) or volume node; with
// volumesOnly every one must be a volume; with opaqueOnly no folder or volume may have
// a transparent layer node (one that carries no details of its own). True when empty.
bool ItemsAreFilesFoldersOrVolumes(const std::vector<std::shared_ptr<ItemBrowserNode>>& items, bool volumesOnly,
                                   bool opaqueOnly);
// Exactly one item, a volume with details of its own.
bool ItemsAreOneOpaqueVolume(const std::vector<std::shared_ptr<ItemBrowserNode>>& items);

}  // namespace kavrell
