/*
 * Connects a Qt item view to its controller in both directions. Mouse events on the viewports pass
 * through an event filter, which remembers the row under the pointer before it calls the
 * controller, so that the controller can then ask for the item at that place. Selection changes go
 * to the controller by signal, while selections set from outside are turned from nodes or index
 * paths into model indexes and applied in one call. In a column view every column is an item view
 * of its own inside the outer viewport, so events, visible rows and rectangles are handled per
 * column.
 */
#include "desktop/browser/views/ItemViewControllerViews.h"

#include <QAbstractItemView>
#include <QColumnView>
#include <QContextMenuEvent>
#include <QEvent>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <algorithm>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/views/BrowserItemModel.h"

namespace kavrell {
namespace {

// The two amounts are independent: a row at x 0 and 200 wide, with an indent of 20 and narrowed by
// 30, becomes x 20 and width 170.
ItemViewRect viewRect(const QRect& rect, double indentLeft, double narrowBy) {
  return {rect.x() + indentLeft, double(rect.y()), rect.width() - narrowBy, double(rect.height())};
}

// The rows of a flat or column view whose rectangles meet its viewport.
void addVisibleRows(const QAbstractItemView& view, std::vector<QModelIndex>& out) {
  // Only direct children of the view's root index are visited, not rows nested below them.
  const QAbstractItemModel* model = view.model();
  if (!model) return;
  const QRect visible = view.viewport()->rect();
  const QModelIndex parent = view.rootIndex();
  for (int row = 0, rows = model->rowCount(parent); row < rows; ++row) {
    QModelIndex index = model->index(row, 0, parent);
    if (view.visualRect(index).intersects(visible)) out.push_back(index);
  }
}

}  // namespace

// ---- Core ----

ItemViewAdapterCore::ItemViewAdapterCore(QAbstractItemView* view, BrowserItemModel* model,
                                         ItemViewController* controller)
    : view_(view), model_(model), controller_(controller) {
  // Mouse events of an item view are delivered to its viewport, so a filter on the view itself
  // would miss them.
  watchViewport(view_);
  // Columns that exist already will not announce themselves again; later ones are caught in
  // eventFilter.
  for (auto* column : view_->viewport()->findChildren<QAbstractItemView*>(QString(), Qt::FindDirectChildrenOnly))
    watchViewport(column);
  // The connection is to the selection model the view has now, so a shared selection model must be
  // set on the view before the adapter is built.
  if (auto* selection = view_->selectionModel())
    connect(selection, &QItemSelectionModel::selectionChanged, this,
            [this] { controller_->dataControllerSelectionDidChange(); });
}

// Qt does not install the same filter twice on one object, so watching a viewport again does not
// make an event count double.
void ItemViewAdapterCore::watchViewport(QAbstractItemView* view) {
  view->viewport()->installEventFilter(this);
}

// The selection holds an index for each selected cell; keeping column 0 gives each row's node
// once.
ItemViewAdapterCore::Nodes ItemViewAdapterCore::selectedNodes() const {
  Nodes nodes;
  const QItemSelectionModel* selection = view_->selectionModel();
  if (!selection) return nodes;
  for (const QModelIndex& index : selection->selectedIndexes()) {
    if (index.column() != 0) continue;
    if (auto node = model_->nodeForIndex(index)) nodes.push_back(std::move(node));
  }
  return nodes;
}

// Collects everything first and applies it in a single select, so the controller is not told of
// half-finished selections. Null items, items without a row and unselectable rows are skipped; if
// nothing remains, the selection is cleared.
void ItemViewAdapterCore::selectNodes(const Nodes& items) {
  QItemSelectionModel* selection = view_->selectionModel();
  if (!selection) return;
  QItemSelection chosen;
  for (const auto& item : items) {
    if (!item) continue;
    QModelIndex index = model_->indexForNode(*item);
    if (index.isValid() && (model_->flags(index) & Qt::ItemIsSelectable)) chosen.select(index, index);
  }
  selection->select(chosen, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// The stored index is persistent: it follows its row when rows move and turns invalid when the row
// is removed, which then gives null.
ItemViewAdapterCore::NodeRef ItemViewAdapterCore::itemAtEventLocation() const {
  return eventIndex_.isValid() ? model_->nodeForIndex(eventIndex_) : nullptr;
}

void ItemViewAdapterCore::setEventLocation(const QPoint& point) { eventIndex_ = view_->indexAt(point); }

std::vector<QModelIndex> ItemViewAdapterCore::visibleIndexes() const {
  std::vector<QModelIndex> out;
  if (qobject_cast<QColumnView*>(view_)) {
    for (auto* column : view_->viewport()->findChildren<QAbstractItemView*>(QString(), Qt::FindDirectChildrenOnly))
      if (column->isVisible()) addVisibleRows(*column, out);
  } else {
    addVisibleRows(*view_, out);
  }
  return out;
}

TimelineMap ItemViewAdapterCore::timelineMap(double indentLeft, double narrowBy) const {
  TimelineMap map;
  const bool columns = qobject_cast<QColumnView*>(view_) != nullptr;
  for (const QModelIndex& index : visibleIndexes()) {
    auto node = model_->nodeForIndex(index);
    if (!node || node->isPlaceholder()) continue;
    QRect rect = view_->visualRect(index);
    if (columns) {
      // The rectangle of the cell in its column, moved into the browser's viewport.
      for (auto* column : view_->viewport()->findChildren<QAbstractItemView*>(QString(), Qt::FindDirectChildrenOnly))
        if (column->isVisible() && column->rootIndex() == index.parent()) {
          QRect cell = column->visualRect(index);
          rect = QRect(column->viewport()->mapTo(view_->viewport(), cell.topLeft()), cell.size());
          break;
        }
    }
    map.push_back({node->likeItemIdentifier(), viewRect(rect, indentLeft, narrowBy)});
  }
  return map;
}

// Each number is a row below the index found so far: {2, 0} is the first child of the third top
// row. An empty path and a path that leads nowhere both give an invalid index, so callers must
// check for the empty path themselves.
QModelIndex ItemViewAdapterCore::indexAtPath(const IndexPath& path) const {
  QModelIndex index;
  for (size_t row : path) {
    if (row >= size_t(model_->rowCount(index))) return {};
    index = model_->index(int(row), 0, index);
  }
  return index;
}

// Climbs from the row to the top and then reverses: the first child of the third top row is
// collected as 0, 2 and returned as {2, 0}.
IndexPath ItemViewAdapterCore::pathOfIndex(const QModelIndex& index) const {
  IndexPath path;
  for (QModelIndex at = index; at.isValid(); at = at.parent()) path.push_back(size_t(at.row()));
  std::reverse(path.begin(), path.end());
  return path;
}

// Only listens: the base class result lets the event go on to the view, which still does its own
// selecting and opening.
bool ItemViewAdapterCore::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildPolished: {
      // The column view makes a view per column inside its viewport (told once the
      // column is built; when it is added it is not an item view yet).
      auto* child = qobject_cast<QAbstractItemView*>(static_cast<QChildEvent*>(event)->child());
      if (child && watched == view_->viewport()) watchViewport(child);
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::ContextMenu: {
      auto* owner = qobject_cast<QAbstractItemView*>(watched->parent());
      if (!owner || owner->viewport() != watched) break;
      const QPoint point = event->type() == QEvent::ContextMenu
                               ? static_cast<QContextMenuEvent*>(event)->pos()
                               : static_cast<QMouseEvent*>(event)->position().toPoint();
      // Must be stored before the controller is called below, since itemAtEventLocation answers
      // from it. The point is relative to the clicked column's viewport, so that column is asked
      // and not the outer view.
      eventIndex_ = owner->indexAt(point);
      // The menu acts on the clicked item unless it belongs to a larger selection.
      if (event->type() == QEvent::ContextMenu) controller_->selectAtMouseEvent();
      if (event->type() == QEvent::MouseButtonDblClick &&
          static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // After the view has handled the click: entering resets the rows.
        QMetaObject::invokeMethod(this, [this] { controller_->doubleClick(); }, Qt::QueuedConnection);
      }
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

// ---- Columns ----

ItemColumnViewAdapter::ItemColumnViewAdapter(QAbstractItemView* view, BrowserItemModel* model,
                                             ItemViewController* controller)
    : core_(view, model, controller) {
  // Attached last, when the core is complete and can answer the controller.
  controller->setView(this);
}

ItemColumnViewAdapter::~ItemColumnViewAdapter() {
  // Another adapter may have taken over the controller by now; clearing the view unconditionally
  // would detach that one.
  if (core_.controller()->view() == this) core_.controller()->setView(nullptr);
}

std::vector<IndexPath> ItemColumnViewAdapter::selectionIndexPaths() const {
  std::vector<IndexPath> paths;
  if (const auto* selection = core_.view()->selectionModel())
    for (const QModelIndex& index : selection->selectedIndexes())
      if (index.column() == 0) paths.push_back(core_.pathOfIndex(index));
  return paths;
}

void ItemColumnViewAdapter::setSelectionIndexPaths(const std::vector<IndexPath>& paths) {
  QItemSelectionModel* selection = core_.view()->selectionModel();
  if (!selection) return;
  QItemSelection chosen;
  for (const auto& path : paths) {
    QModelIndex index = path.empty() ? QModelIndex() : core_.indexAtPath(path);
    if (index.isValid() && (core_.model()->flags(index) & Qt::ItemIsSelectable)) chosen.select(index, index);
  }
  selection->select(chosen, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// The empty path stands for the root and counts the top rows. A path that is not found must return
// 0 early, because its invalid index would otherwise count the top rows too.
size_t ItemColumnViewAdapter::countOfArrangedChildren(const IndexPath& path) const {
  QModelIndex index = core_.indexAtPath(path);
  if (!path.empty() && !index.isValid()) return 0;
  return size_t(core_.model()->rowCount(index));
}

void ItemColumnViewAdapter::selectAll() { core_.view()->selectAll(); }

}  // namespace kavrell
