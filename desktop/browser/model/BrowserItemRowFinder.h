// BrowserItemRowFinder: the rows of browser items in a tree view (list or columns), as
// index paths into the view's arranged tree (sorted and filtered as the view shows it),
// so that a view can select items it is handed. An item's row is found through its
// parent's row; an item whose parent chain leaves the tree (it is not below the tree's
// root) has none. The finder caches the rows it has seen: make one per lookup batch
// (one selection), since the arranged tree may change between batches.
//
// Main thread, like the views and nodes it reads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "desktop/browser/model/SelectionIndexPaths.h"

namespace kavrell {

class ItemBrowserNode;

class BrowserItemRowFinder {
 public:
  using NodeRef = std::shared_ptr<ItemBrowserNode>;
  // The arranged children of the row at a path (the empty path: the top level).
  using ArrangedChildren = std::function<std::vector<NodeRef>(const IndexPath& path)>;

  explicit BrowserItemRowFinder(ArrangedChildren arrangedChildren);

  // The path of the item's row, or none.
  std::optional<IndexPath> pathOfBrowserItem(const NodeRef& item);
  // The paths of the items' rows, in item order; items without a row are left out.
  std::vector<IndexPath> selectionIndexPathsOfItems(const std::vector<NodeRef>& items);

 private:
  void addChildrenOf(const IndexPath& path);

  ArrangedChildren arrangedChildren_;
  bool topLevelRead_ = false;
  std::map<const ItemBrowserNode*, IndexPath> rows_;
  std::set<const ItemBrowserNode*> childrenRead_;
};

}  // namespace kavrell
