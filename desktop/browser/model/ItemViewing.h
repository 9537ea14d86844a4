// What an item view (icons, list or columns) offers its view controller: the selection
// of its data controller (the arranged contents of the browser root), the item under
// the mouse, the places of the item timelines and, for the tree views, the selection
// as index paths and the rows of the outline. The views implement these over their
// widgets; the controllers (ItemViewController and its kin) hold the logic.
//
// A view reports every change of its selection to its controller
// (ItemViewController::dataControllerSelectionDidChange). Main thread only. The view
// outlives the controller that points at it, or detaches itself first (setView(nullptr)).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "desktop/browser/model/SelectionIndexPaths.h"

namespace kavrell {

class ItemBrowserNode;

// A rectangle in a view's coordinates.
struct ItemViewRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ItemViewRect&) const = default;
};

// Where the timeline of each visible item is drawn, by the item's likeItemIdentifier.
struct TimelinePlace {
  FullyQualifiedIdentifierRef identifier;
  ItemViewRect rect;
};
using TimelineMap = std::vector<TimelinePlace>;

class ItemViewing {
 public:
  virtual ~ItemViewing() = default;
  // The data controller's selected items, in selection order.
  virtual std::vector<std::shared_ptr<ItemBrowserNode>> selectedObjects() const = 0;
  // Selects exactly these items; a tree view leaves out items that have no row (a
  // BrowserItemRowFinder over its arranged tree finds the rows).
  virtual void setSelectedObjects(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) = 0;
  // The item under the mouse of the event being handled; nullptr over empty space.
  virtual std::shared_ptr<ItemBrowserNode> itemAtEventLocation() const = 0;
  // The timelines' places; empty when the view shows none.
  virtual TimelineMap timelineMap() const = 0;
};

// The list and column views: a tree of the root's contents.
class ItemTreeViewing : public ItemViewing {
 public:
  // The selected rows as index paths, in selection order.
  virtual std::vector<IndexPath> selectionIndexPaths() const = 0;
  virtual void setSelectionIndexPaths(const std::vector<IndexPath>& paths) = 0;
  // How many arranged children the row at the path has (the empty path: the top level).
  virtual size_t countOfArrangedChildren(const IndexPath& path) const = 0;
  // Selects every row.
  virtual void selectAll() = 0;
};

// The list view: an outline whose rows expand.
class ItemOutlineViewing : public ItemTreeViewing {
 public:
  virtual size_t numberOfRows() const = 0;
  // The node the row shows; nullptr past the last row.
  virtual std::shared_ptr<ItemBrowserNode> itemAtRow(size_t row) const = 0;
  virtual bool isRowExpanded(size_t row) const = 0;
  virtual void expandRow(size_t row) = 0;
  // Expands the row of the item; nothing when it has none.
  virtual void expandItem(const std::shared_ptr<ItemBrowserNode>& item) = 0;
};

}  // namespace kavrell
