// ItemIconView: the icon view of the archive browser: the browser root's children as a
// grid of large icons, each with a one- or two-line name and an optional extra line
// (kind, size or a date). The icon size (16 to 128 in steps of 4) and the extra line
// are its observable keys "iconSize" and "iconExtra", kept with the window's view
// state through its controller ("view.iconSize"); every change recomputes the shared
// geometry and lays the items out again. Its ItemIconDelegate draws the items.
//
// It implements ItemViewing for its IconViewController, over a selection model of its
// own (the list and column views share another). A click reaches an item only on its
// drawn parts (icon background and name lines); elsewhere in a cell it starts a
// rubber-band selection. A double click enters the item under the mouse, a context menu
// first selects the clicked item unless it belongs to the selection.
//
// Ownership and threads: main thread. The model and the controller are not owned; the
// controller is detached (setViewController(nullptr)) before either goes away.
#pragma once

#include <QListView>
#include <QPersistentModelIndex>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/browser/model/ItemViewing.h"
#include "desktop/browser/views/IconViewGeometry.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class FontAide;
class ItemIconDelegate;
class ItemViewController;

class ItemIconView : public QListView, public KeyValueObservable, public ItemViewing {
  Q_OBJECT

 public:
  explicit ItemIconView(QWidget* parent = nullptr);
  ~ItemIconView() override;

  // The controller told of selection changes and double clicks; the view becomes its
  // view. nullptr detaches it.
  void setViewController(ItemViewController* controller);
  ItemViewController* viewController() const { return controller_; }

  // ---- Size and extra line ----
  unsigned iconSize() const { return geometry_.iconSize; }
  // 0 means 48; see IconViewIconSize for the rounding.
  void setIconSize(unsigned requested);
  int iconExtra() const { return geometry_.iconExtra; }
  void setIconExtra(int extra);
  double labelFontSize() const { return labelFontSize_; }
  double extraFontSize() const { return extraFontSize_; }
  const IconViewGeometry& itemGeometry() const { return geometry_; }
  void recalculateCellSize();
  // The shared aides prepared at this view's sizes, highlighted when selected, focused
  // while the view's window is active. The caller unlocks them when done.
  std::shared_ptr<FontAide> lockLabelFontAideSelected(bool selected) const;
  std::shared_ptr<FontAide> lockExtraFontAideSelected(bool selected) const;
  bool windowIsMain() const;

  // ---- Items ----
  // The nodes of the top rows, in row order.
  std::vector<std::shared_ptr<ItemBrowserNode>> itemsAtRows(const std::vector<int>& rows) const;
  // Columns of the grid as the last item's place tells them (rows and cell size too);
  // 0 when there are no items.
  int inferredColumnsAndRows(int* rows, QSize* cellSize) const;
  // The rows [first, end) of the visible part of the grid.
  std::pair<int, int> rangeOfVisibleItems() const;

  // ---- ItemViewing ----
  // In the order the items were selected (the controllers keep that order); items
  // selected without the view hearing of it follow in row order.
  std::vector<std::shared_ptr<ItemBrowserNode>> selectedObjects() const override;
  // Selects the items in the order given.
  void setSelectedObjects(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) override;
  std::shared_ptr<ItemBrowserNode> itemAtEventLocation() const override;
  TimelineMap timelineMap() const override;

  // Only the drawn parts of an item hit it.
  QModelIndex indexAt(const QPoint& point) const override;

  const KeyPathRegistry& keyPathRegistry() const override;

 signals:
  // The items moved on screen (scrolled, resized, laid out again): their timelines too.
  void timelinePositionsChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

 private:
  void noteSelectionOrder(const QItemSelection& selected, const QItemSelection& deselected);
  FontLineMetrics labelMetrics() const;
  FontLineMetrics extraMetrics() const;

  ItemIconDelegate* delegate_;
  ItemViewController* controller_ = nullptr;
  IconViewGeometry geometry_;
  double labelFontSize_ = 12;
  double extraFontSize_ = 11;
  std::optional<QPoint> eventLocation_;
  // The selected rows as they were selected, first to last (may hold rows no longer
  // selected or gone; readers filter them).
  std::vector<QPersistentModelIndex> selectionOrder_;
};

}  // namespace kavrell
