/*
 * Turns items into index paths by reading the arranged tree on demand. A lookup tries the cached
 * rows, then climbs to the parent's path and reads that parent's children, so only levels on the
 * way to a requested item are read. The caches are keyed by raw pointers that own nothing, so the
 * nodes must outlive the finder.
 */
#include "desktop/browser/model/BrowserItemRowFinder.h"

#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {

BrowserItemRowFinder::BrowserItemRowFinder(ArrangedChildren arrangedChildren)
    : arrangedChildren_(std::move(arrangedChildren)) {}

void BrowserItemRowFinder::addChildrenOf(const IndexPath& path) {
  std::vector<NodeRef> children = arrangedChildren_(path);
  for (size_t i = 0; i < children.size(); ++i) {
    // A null child still uses up its index, so later siblings keep their row numbers.
    if (!children[i]) continue;
    IndexPath childPath = path;
    childPath.push_back(i);
    rows_.emplace(children[i].get(), std::move(childPath));
  }
}

std::optional<IndexPath> BrowserItemRowFinder::pathOfBrowserItem(const NodeRef& item) {
  if (!item) return std::nullopt;
  if (!topLevelRead_) {
    topLevelRead_ = true;
    addChildrenOf({});
  }
  if (auto found = rows_.find(item.get()); found != rows_.end()) return found->second;
  // Through the parent's row: its arranged children, read once, hold the item's.
  std::shared_ptr<ItemBrowserContainer> parent = item->parent();
  std::optional<IndexPath> parentPath = pathOfBrowserItem(parent);
  if (!parentPath) return std::nullopt;
  // Marked per parent, so a second missing sibling does not trigger another read.
  if (childrenRead_.insert(parent.get()).second) addChildrenOf(*parentPath);
  if (auto found = rows_.find(item.get()); found != rows_.end()) return found->second;
  return std::nullopt;
}

std::vector<IndexPath> BrowserItemRowFinder::selectionIndexPathsOfItems(const std::vector<NodeRef>& items) {
  std::vector<IndexPath> paths;
  for (const auto& item : items)
    if (auto path = pathOfBrowserItem(item)) paths.push_back(std::move(*path));
  return paths;
}

}  // namespace kavrell
