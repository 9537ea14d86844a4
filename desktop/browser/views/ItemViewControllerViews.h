// ItemViewControllerViews: plain Qt item views as their view controllers see them
// (ItemTreeViewing and kin). Each adapter reads and sets the selection of its view's
// selection model in browser nodes, finds the item under the last mouse event, gives
// the timelines' places, and tells its controller when the selection changes and when
// the user double-clicks an item. (The icon view is its own ItemViewing.)
//
//   ItemColumnViewAdapter  the column view: the tree below the root
//   ItemOutlineViewAdapter the list view: the tree below the root, rows that expand
// The list and column views share one selection model.
//
// Ownership: an adapter is owned by the widget that holds its view; it attaches itself
// to the controller (setView) and detaches when it goes. The view, the item model and
// the controller outlive it. Main thread only.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPoint>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/browser/model/ItemViewing.h"
#include "foundation/KeyValueObserving.h"

class QAbstractItemView;
class QTreeView;

namespace kavrell {

class BrowserItemModel;
class ItemBrowserNode;
class ItemViewController;

// What the adapters share: the view, its model, its controller, the row under the last
// mouse event and the selection-change and double-click hooks.
class ItemViewAdapterCore : public QObject {
  Q_OBJECT

 public:
  using NodeRef = std::shared_ptr<ItemBrowserNode>;
  using Nodes = std::vector<NodeRef>;

  ItemViewAdapterCore(QAbstractItemView* view, BrowserItemModel* model, ItemViewController* controller);

  QAbstractItemView* view() const { return view_; }
  BrowserItemModel* model() const { return model_; }
  ItemViewController* controller() const { return controller_; }

  Nodes selectedNodes() const;
  // Selects exactly the items that are rows of the view, in the order given.
  void selectNodes(const Nodes& items);
  // The item under the last mouse event in the view (press, double click, context menu).
  NodeRef itemAtEventLocation() const;
  // The rows the viewport shows, top to bottom.
  std::vector<QModelIndex> visibleIndexes() const;
  TimelineMap timelineMap(double indentLeft, double narrowBy) const;

  QModelIndex indexAtPath(const IndexPath& path) const;
  IndexPath pathOfIndex(const QModelIndex& index) const;

  // A mouse event at a point of the view's viewport (tests stand in for the mouse).
  void setEventLocation(const QPoint& point);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchViewport(QAbstractItemView* view);

  QAbstractItemView* view_;
  BrowserItemModel* model_;
  ItemViewController* controller_;
  // The row under the last mouse event; invalid over empty space.
  QPersistentModelIndex eventIndex_;
};

// The tree functions the list and column adapters share.
template <class Interface>
class ItemTreeViewAdapterBase : public Interface {
 public:
  using Nodes = std::vector<std::shared_ptr<ItemBrowserNode>>;

  ItemTreeViewAdapterBase(QAbstractItemView* view, BrowserItemModel* model, ItemViewController* controller);
  ~ItemTreeViewAdapterBase() override;

  ItemViewAdapterCore& core() { return core_; }

  Nodes selectedObjects() const override { return core_.selectedNodes(); }
  void setSelectedObjects(const Nodes& items) override { core_.selectNodes(items); }
  std::shared_ptr<ItemBrowserNode> itemAtEventLocation() const override { return core_.itemAtEventLocation(); }
  std::vector<IndexPath> selectionIndexPaths() const override;
  void setSelectionIndexPaths(const std::vector<IndexPath>& paths) override;
  size_t countOfArrangedChildren(const IndexPath& path) const override;
  void selectAll() override;

 protected:
  ItemViewAdapterCore core_;
};

class ItemColumnViewAdapter final : public ItemTreeViewAdapterBase<ItemTreeViewing> {
 public:
  using ItemTreeViewAdapterBase::ItemTreeViewAdapterBase;
  TimelineMap timelineMap() const override;
};

class ItemOutlineViewAdapter final : public ItemTreeViewAdapterBase<ItemOutlineViewing> {
 public:
  ItemOutlineViewAdapter(QTreeView* view, BrowserItemModel* model, ItemViewController* controller);
  ~ItemOutlineViewAdapter() override;

  // The row rectangles moved 20 points right and narrowed by 24.
  TimelineMap timelineMap() const override { return core_.timelineMap(20, 24); }
  size_t numberOfRows() const override;
  std::shared_ptr<ItemBrowserNode> itemAtRow(size_t row) const override;
  bool isRowExpanded(size_t row) const override;
  void expandRow(size_t row) override;
  void expandItem(const std::shared_ptr<ItemBrowserNode>& item) override;

 private:
  // The rows the outline shows (expanded branches included), made when asked after a
  // change of the rows.
  const std::vector<QModelIndex>& rows() const;

  QTreeView* treeView_;
  mutable std::vector<QModelIndex> rows_;
  mutable bool rowsValid_ = false;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace kavrell
