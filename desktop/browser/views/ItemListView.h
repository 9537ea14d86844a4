// ItemListView: the list view of the item browser, an outline of the tree below the
// browser root with the columns "name" (always first, always shown), "mod", "create",
// "capture", "kind" and "size". Folders expand in place; a loading folder shows one
// full-width progress row that cannot be selected; a click on a column header sorts
// the view through the view criteria; the header's context menu shows and hides the
// optional columns; the date columns pick their date style from their width.
//
// It is the ItemOutlineViewing of its ListViewController: it reports selection changes
// to it, answers the item under the last mouse event, the timelines' places and the
// rows of the outline. The selection model may be shared with the column view.
//
// Ownership and threads: main thread only. The model (a BrowserItemModel) and the
// controller are not owned; the controller is detached when the view goes. The
// criteria are held weakly.
#pragma once

#include <QTreeView>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/browser/model/ItemViewing.h"

class QMenu;

namespace kavrell {

class BrowserItemModel;
class ItemViewController;
class RepositoryViewCriteria;
class ResizableDateFormatter;

// The column that a column menu item's tag (0 to 4) toggles: "capture", "create",
// "mod", "kind", "size"; -1 for any other tag.
int listColumnForToggleTag(int tag);
// Whether a column may move between two visual positions: "name" stays first.
bool listColumnMoveAllowed(int fromVisual, int toVisual);
// The sort code a header click on a column gives (the codes are "name" 0 ... "size"
// 5); nullopt for a column without one.
std::optional<int> listSortCodeForColumn(int column);

class ItemListView : public QTreeView, public ItemOutlineViewing {
  Q_OBJECT

 public:
  explicit ItemListView(QWidget* parent = nullptr);
  ~ItemListView() override;

  // The model must be a BrowserItemModel.
  void setModel(QAbstractItemModel* model) override;
  void setSelectionModel(QItemSelectionModel* selectionModel) override;
  void setRootIndex(const QModelIndex& index) override;
  void reset() override;
  BrowserItemModel* itemModel() const { return itemModel_; }

  // Points the controller at this view (and detaches it from the view when it goes).
  void setController(ItemViewController* controller);
  ItemViewController* controller() const { return controller_; }
  // Header clicks set the sort order of these criteria; their order shows in the header.
  void setViewCriteria(std::weak_ptr<RepositoryViewCriteria> criteria);
  // Called when the places of the timelines may have moved (the visible rows changed,
  // the view scrolled).
  void setTimelinePositionsChanged(std::function<void()> changed) { timelinePositionsChanged_ = std::move(changed); }
  // The menu of a right click on the rows (not owned).
  void setItemMenu(QMenu* menu) { itemMenu_ = menu; }

  // ---- Columns ----
  // Flips the shown state of the column of a menu tag (0 capture, 1 create, 2 mod,
  // 3 kind, 4 size); other tags do nothing.
  void toggleColumn(int tag);
  bool isColumnShownForTag(int tag) const;
  // The header's menu: one checkable item per optional column, checked while shown.
  // The caller owns it.
  QMenu* makeColumnMenu(QWidget* parent);
  // The date text of a date column for its current width.
  QString dateText(int column, const QDateTime& date) const;
  // Applies the header's sort indicator as the view criteria's sort order.
  void sortByHeader(int column, Qt::SortOrder order);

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
  // ---- ItemOutlineViewing ----
  size_t numberOfRows() const override;
  std::shared_ptr<ItemBrowserNode> itemAtRow(size_t row) const override;
  bool isRowExpanded(size_t row) const override;
  void expandRow(size_t row) override;
  void expandItem(const std::shared_ptr<ItemBrowserNode>& item) override;

  // The index of a path (invalid for the empty path or a path that leads nowhere).
  QModelIndex indexForPath(const IndexPath& path) const;
  IndexPath pathForIndex(const QModelIndex& index) const;
  // Where the last mouse event happened, in viewport coordinates.
  void setEventLocation(const QPoint& point) { eventLocation_ = point; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  // The rows of the outline, top to bottom (expanded rows' children included). Kept
  // until rows, expansion or the root change, so that walking the rows one by one (the
  // view's snapshot and restore) costs one pass, not one per row.
  const std::vector<QModelIndex>& outlineRows() const;
  void forgetOutlineRows() { outlineRows_.reset(); }
  void watchModelForOutlineRows(QAbstractItemModel* model);
  void selectionDidChange();
  void sectionMoved(int logical, int oldVisual, int newVisual);
  void sectionResized(int logical, int oldSize, int newSize);
  void showHeaderMenu(const QPoint& point);
  void showCriteriaSortOrder();
  void spanPlaceholders(const QModelIndex& parent, int start, int end);
  void announceVisibleRows();

  BrowserItemModel* itemModel_ = nullptr;
  ItemViewController* controller_ = nullptr;
  std::weak_ptr<RepositoryViewCriteria> criteria_;
  std::function<void()> timelinePositionsChanged_;
  QMenu* itemMenu_ = nullptr;
  QPoint eventLocation_{-1, -1};
  std::array<std::unique_ptr<ResizableDateFormatter>, 3> dateFormatters_;  // mod, create, capture
  std::optional<std::vector<FullyQualifiedIdentifierRef>> previouslyDisplayedItems_;
  QMetaObject::Connection selectionConnection_;
  bool movingBack_ = false;
  mutable std::optional<std::vector<QModelIndex>> outlineRows_;
  std::vector<QMetaObject::Connection> outlineRowsConnections_;
};

}  // namespace kavrell
