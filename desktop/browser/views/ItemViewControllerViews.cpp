#include "desktop/browser/views/ItemViewControllerViews.h"

#include <QAbstractItemView>
#include <QColumnView>
#include <QContextMenuEvent>
#include <QEvent>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QTreeView>
#include <algorithm>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/views/BrowserItemModel.h"

namespace kavrell {
namespace {

ItemViewRect viewRect(const QRect& rect, double indentLeft, double narrowBy) {
  return {rect.x() + indentLeft, double(rect.y()), rect.width() - narrowBy, double(rect.height())};
}

// The rows of a flat or column view whose rectangles meet its viewport.
void addVisibleRows(const QAbstractItemView& view, std::vector<QModelIndex>& out) {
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
  watchViewport(view_);
  view_->installEventFilter(this);
  if (auto* selection = view_->selectionModel())
    connect(selection, &QItemSelectionModel::selectionChanged, this,
            [this] { controller_->dataControllerSelectionDidChange(); });
}

void ItemViewAdapterCore::watchViewport(QAbstractItemView* view) {
  view->viewport()->installEventFilter(this);
}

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

ItemViewAdapterCore::NodeRef ItemViewAdapterCore::itemAtEventLocation() const {
  return eventIndex_.isValid() ? model_->nodeForIndex(eventIndex_) : nullptr;
}

void ItemViewAdapterCore::setEventLocation(const QPoint& point) { eventIndex_ = view_->indexAt(point); }

std::vector<QModelIndex> ItemViewAdapterCore::visibleIndexes() const {
  std::vector<QModelIndex> out;
  if (auto* tree = qobject_cast<QTreeView*>(view_)) {
    const int bottom = tree->viewport()->height();
    for (QModelIndex index = tree->indexAt(QPoint(0, 0)); index.isValid() && tree->visualRect(index).top() < bottom;
         index = tree->indexBelow(index))
      out.push_back(index.siblingAtColumn(0));
  } else if (qobject_cast<QColumnView*>(view_)) {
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

QModelIndex ItemViewAdapterCore::indexAtPath(const IndexPath& path) const {
  QModelIndex index;
  for (size_t row : path) {
    if (row >= size_t(model_->rowCount(index))) return {};
    index = model_->index(int(row), 0, index);
  }
  return index;
}

IndexPath ItemViewAdapterCore::pathOfIndex(const QModelIndex& index) const {
  IndexPath path;
  for (QModelIndex at = index; at.isValid(); at = at.parent()) path.push_back(size_t(at.row()));
  std::reverse(path.begin(), path.end());
  return path;
}

bool ItemViewAdapterCore::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded: {
      // The column view makes a view per column inside its viewport.
      auto* child = qobject_cast<QAbstractItemView*>(static_cast<QChildEvent*>(event)->child());
      if (child && watched == view_->viewport()) {
        watchViewport(child);
        child->installEventFilter(this);
      }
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
      eventIndex_ = owner->indexAt(point);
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

// ---- Trees ----

template <class Interface>
ItemTreeViewAdapterBase<Interface>::ItemTreeViewAdapterBase(QAbstractItemView* view, BrowserItemModel* model,
                                                            ItemViewController* controller)
    : core_(view, model, controller) {
  controller->setView(this);
}

template <class Interface>
ItemTreeViewAdapterBase<Interface>::~ItemTreeViewAdapterBase() {
  if (core_.controller()->view() == this) core_.controller()->setView(nullptr);
}

template <class Interface>
std::vector<IndexPath> ItemTreeViewAdapterBase<Interface>::selectionIndexPaths() const {
  std::vector<IndexPath> paths;
  if (const auto* selection = core_.view()->selectionModel())
    for (const QModelIndex& index : selection->selectedIndexes())
      if (index.column() == 0) paths.push_back(core_.pathOfIndex(index));
  return paths;
}

template <class Interface>
void ItemTreeViewAdapterBase<Interface>::setSelectionIndexPaths(const std::vector<IndexPath>& paths) {
  QItemSelectionModel* selection = core_.view()->selectionModel();
  if (!selection) return;
  QItemSelection chosen;
  for (const auto& path : paths) {
    QModelIndex index = path.empty() ? QModelIndex() : core_.indexAtPath(path);
    if (index.isValid() && (core_.model()->flags(index) & Qt::ItemIsSelectable)) chosen.select(index, index);
  }
  selection->select(chosen, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

template <class Interface>
size_t ItemTreeViewAdapterBase<Interface>::countOfArrangedChildren(const IndexPath& path) const {
  QModelIndex index = core_.indexAtPath(path);
  if (!path.empty() && !index.isValid()) return 0;
  return size_t(core_.model()->rowCount(index));
}

template <class Interface>
void ItemTreeViewAdapterBase<Interface>::selectAll() {
  core_.view()->selectAll();
}

template class ItemTreeViewAdapterBase<ItemTreeViewing>;
template class ItemTreeViewAdapterBase<ItemOutlineViewing>;

TimelineMap ItemColumnViewAdapter::timelineMap() const { return core_.timelineMap(0, 0); }

// ---- Outline ----

ItemOutlineViewAdapter::ItemOutlineViewAdapter(QTreeView* view, BrowserItemModel* model,
                                               ItemViewController* controller)
    : ItemTreeViewAdapterBase(view, model, controller), treeView_(view) {
  auto invalidate = [this] { rowsValid_ = false; };
  connections_ = {
      QObject::connect(model, &QAbstractItemModel::rowsInserted, &core_, invalidate),
      QObject::connect(model, &QAbstractItemModel::rowsRemoved, &core_, invalidate),
      QObject::connect(model, &QAbstractItemModel::rowsMoved, &core_, invalidate),
      QObject::connect(model, &QAbstractItemModel::modelReset, &core_, invalidate),
      QObject::connect(model, &QAbstractItemModel::layoutChanged, &core_, invalidate),
      QObject::connect(view, &QTreeView::expanded, &core_, invalidate),
      QObject::connect(view, &QTreeView::collapsed, &core_, invalidate),
  };
}

ItemOutlineViewAdapter::~ItemOutlineViewAdapter() {
  for (auto& connection : connections_) QObject::disconnect(connection);
}

const std::vector<QModelIndex>& ItemOutlineViewAdapter::rows() const {
  if (rowsValid_) return rows_;
  rows_.clear();
  BrowserItemModel* model = core_.model();
  // Depth first, as the outline lists them: each row, then its rows when expanded. A
  // container not yet read is read first (as laying the outline out would), so that a
  // restore right after the root changed finds the rows it is to expand.
  std::vector<QModelIndex> pending;
  auto pushChildren = [&](const QModelIndex& parent) {
    if (model->canFetchMore(parent)) model->fetchMore(parent);
    for (int row = model->rowCount(parent) - 1; row >= 0; --row) pending.push_back(model->index(row, 0, parent));
  };
  pushChildren(QModelIndex());
  while (!pending.empty()) {
    QModelIndex index = pending.back();
    pending.pop_back();
    rows_.push_back(index);
    if (treeView_->isExpanded(index)) pushChildren(index);
  }
  rowsValid_ = true;
  return rows_;
}

size_t ItemOutlineViewAdapter::numberOfRows() const { return rows().size(); }

std::shared_ptr<ItemBrowserNode> ItemOutlineViewAdapter::itemAtRow(size_t row) const {
  const auto& all = rows();
  return row < all.size() ? core_.model()->nodeForIndex(all[row]) : nullptr;
}

bool ItemOutlineViewAdapter::isRowExpanded(size_t row) const {
  const auto& all = rows();
  return row < all.size() && treeView_->isExpanded(all[row]);
}

void ItemOutlineViewAdapter::expandRow(size_t row) {
  const auto& all = rows();
  if (row < all.size()) treeView_->expand(all[row]);
}

void ItemOutlineViewAdapter::expandItem(const std::shared_ptr<ItemBrowserNode>& item) {
  if (!item) return;
  QModelIndex index = core_.model()->indexForNode(*item);
  if (index.isValid()) treeView_->expand(index);
}

}  // namespace kavrell
