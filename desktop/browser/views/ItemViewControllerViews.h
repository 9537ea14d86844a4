// ItemViewControllerViews: a plain Qt item view as its view controller sees it
// (ItemTreeViewing): the adapter reads and sets the selection of the view's selection
// model in browser nodes, finds the item under the last mouse event, gives the
// timelines' places, and tells its controller when the selection changes and when the
// user double-clicks an item. The column view uses it; the icon and list views are
// their own ItemViewing.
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

// The column view: the tree below the root, over the selection model it shares with
// the list view.
class ItemColumnViewAdapter final : public ItemTreeViewing {
 public:
  using Nodes = std::vector<std::shared_ptr<ItemBrowserNode>>;

  ItemColumnViewAdapter(QAbstractItemView* view, BrowserItemModel* model, ItemViewController* controller);
  ~ItemColumnViewAdapter() override;

  ItemViewAdapterCore& core() { return core_; }

  Nodes selectedObjects() const override { return core_.selectedNodes(); }
  void setSelectedObjects(const Nodes& items) override { core_.selectNodes(items); }
  std::shared_ptr<ItemBrowserNode> itemAtEventLocation() const override { return core_.itemAtEventLocation(); }
  TimelineMap timelineMap() const override { return core_.timelineMap(0, 0); }
  std::vector<IndexPath> selectionIndexPaths() const override;
  void setSelectionIndexPaths(const std::vector<IndexPath>& paths) override;
  size_t countOfArrangedChildren(const IndexPath& path) const override;
  void selectAll() override;

 private:
  ItemViewAdapterCore core_;
};

}  // namespace kavrell
