// ItemColumnView: the column view of the item browser: each selected container opens
// its rows in the next column. Columns size themselves to their longest names within
// limits (itemColumnWidth), loading containers show a progress row that cannot be
// selected, and the view answers its ColumnViewController as an ItemTreeViewing: the
// selection (as items and index paths), the item under the last mouse event and the
// timelines' places. The selection model may be shared with the list view.
//
// Ownership and threads: main thread only. The model (a BrowserItemModel) and the
// controller are not owned; the controller is detached when the view goes.
#pragma once

#include <QColumnView>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/browser/model/ItemViewing.h"

class QMenu;

namespace kavrell {

class BrowserItemModel;
class ItemViewController;

// The width of a column of names for a proposed width: names of at least five
// characters are measured (rounded up), each raising the bar to its length less four,
// so a long list of short names costs little; W = min(widest + 44, 240). A proposal
// beyond W + 100 is cut back to W + 40; no answer is below W. A column without names
// keeps the proposal. Lengths count UTF-16 units.
double itemColumnWidth(double proposed, const std::vector<std::string>& names,
                       const std::function<double(const std::string&)>& textWidth);

class ItemColumnView : public QColumnView, public ItemTreeViewing {
  Q_OBJECT

 public:
  explicit ItemColumnView(QWidget* parent = nullptr);
  ~ItemColumnView() override;

  // The model must be a BrowserItemModel.
  void setModel(QAbstractItemModel* model) override;
  void setSelectionModel(QItemSelectionModel* selectionModel) override;
  BrowserItemModel* itemModel() const { return itemModel_; }

  // Points the controller at this view (and detaches it from the view when it goes).
  void setController(ItemViewController* controller);
  ItemViewController* controller() const { return controller_; }
  // Called when the places of the timelines may have moved (a column scrolled, a
  // column opened or closed).
  void setTimelinePositionsChanged(std::function<void()> changed) { timelinePositionsChanged_ = std::move(changed); }
  // The menu of a right click on the rows (not owned).
  void setItemMenu(QMenu* menu) { itemMenu_ = menu; }

  // The columns shown, left to right (the preview column excluded).
  std::vector<QAbstractItemView*> itemColumns() const;
  // Sizes a column by its names, taking its current width as the proposal.
  void sizeColumn(QAbstractItemView* column);
  // Where the last mouse event happened, in this view's viewport coordinates.
  void setEventLocation(const QPoint& point) { eventLocation_ = point; }

  // ---- ItemViewing ----
  std::vector<std::shared_ptr<ItemBrowserNode>> selectedObjects() const override;
  void setSelectedObjects(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) override;
  std::shared_ptr<ItemBrowserNode> itemAtEventLocation() const override;
  TimelineMap timelineMap() const override;
  // ---- ItemTreeViewing ----
  std::vector<IndexPath> selectionIndexPaths() const override;
  void setSelectionIndexPaths(const std::vector<IndexPath>& paths) override;
  size_t countOfArrangedChildren(const IndexPath& path) const override;
  void selectAll() override;

 protected:
  QAbstractItemView* createColumn(const QModelIndex& rootIndex) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private Q_SLOTS:
  void columnGripMoved();

 private:
  void selectIndexes(const QModelIndexList& indexes);
  void selectionDidChange();
  void rowsChangedBelow(const QModelIndex& parent);
  void announceTimelines();

  BrowserItemModel* itemModel_ = nullptr;
  ItemViewController* controller_ = nullptr;
  std::function<void()> timelinePositionsChanged_;
  QMenu* itemMenu_ = nullptr;
  QPoint eventLocation_{-1, -1};
  std::vector<QPointer<QAbstractItemView>> columns_;
  QMetaObject::Connection selectionConnection_;
  std::vector<QMetaObject::Connection> modelConnections_;
};

}  // namespace kavrell
