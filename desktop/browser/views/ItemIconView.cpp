/*
 * Lays out archive items as a grid of icon cells and turns mouse, scroll and selection events into
 * calls on a controller. Cell size flows one way: the two setters change geometry_ and the font
 * sizes, recalculateCellSize measures both fonts and resizes the grid, and indexAt and timelineMap
 * read the result. Mouse events store their position in eventLocation_, which itemAtEventLocation
 * looks up when the controller asks. The selection model does not keep the order of selection, so
 * selectionOrder_ records it and selectedObjects merges the two.
 */
#include "desktop/browser/views/ItemIconView.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/views/FontAide.h"
#include "desktop/browser/views/ItemIconDelegate.h"
#include "desktop/browser/views/RepresentedObjectOf.h"

namespace kavrell {

namespace {

// Half-open on the right and bottom edges: x 10 with width 20 takes in 10 up to but not including
// 30. A rectangle without area holds no point, which lets indexAt test the second name line
// without asking whether there is one.
bool contains(const ItemViewRect& r, const QPointF& p) {
  return r.width > 0 && r.height > 0 && p.x() >= r.x && p.x() < r.x + r.width && p.y() >= r.y &&
         p.y() < r.y + r.height;
}

}  // namespace

ItemIconView::ItemIconView(QWidget* parent) : QListView(parent), delegate_(new ItemIconDelegate(*this)) {
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setWrapping(true);
  setFlow(QListView::LeftToRight);
  setSpacing(0);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionRectVisible(true);
  // Items are dragged out of the window nowhere: no file manager takes promised files.
  setDragEnabled(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setItemDelegate(delegate_);
  setIconSize(0);
}

ItemIconView::~ItemIconView() { setViewController(nullptr); }

void ItemIconView::setViewController(ItemViewController* controller) {
  if (controller_ == controller) return;
  // The old controller is released only if it still points here; one that has since been given
  // another view keeps that view.
  if (controller_ && controller_->view() == this) controller_->setView(nullptr);
  controller_ = controller;
  if (controller_) controller_->setView(this);
}

// ---- Size and extra line ----

void ItemIconView::setIconSize(unsigned requested) {
  const unsigned size = IconViewIconSize(requested);
  // The font size is compared too, and while viewWidth is still zero the work goes on even for an
  // equal size, so the constructor's call gets a grid computed. An unchanged size returns before
  // observers hear anything.
  if (size == geometry_.iconSize && labelFontSize_ == IconViewLabelFontSize(size) && geometry_.viewWidth > 0) return;
  willChangeValueForKey("iconSize");
  geometry_.iconSize = size;
  labelFontSize_ = IconViewLabelFontSize(size);
  extraFontSize_ = IconViewExtraFontSize(size);
  didChangeValueForKey("iconSize");
  recalculateCellSize();
}

void ItemIconView::setIconExtra(int extra) {
  if (extra == geometry_.iconExtra) return;
  willChangeValueForKey("iconExtra");
  geometry_.iconExtra = extra;
  didChangeValueForKey("iconExtra");
  recalculateCellSize();
}

// Measures with the unselected variant. The metrics are copied out before the unlock, because the
// aide is shared and its next user may prepare it at another size.
FontLineMetrics ItemIconView::labelMetrics() const {
  auto aide = lockLabelFontAideSelected(false);
  FontLineMetrics metrics = aide->lineMetrics();
  aide->unlock();
  return metrics;
}

FontLineMetrics ItemIconView::extraMetrics() const {
  auto aide = lockExtraFontAideSelected(false);
  FontLineMetrics metrics = aide->lineMetrics();
  aide->unlock();
  return metrics;
}

void ItemIconView::recalculateCellSize() {
  geometry_ = IconViewGeometry::make(geometry_.iconSize, geometry_.iconExtra, labelMetrics(), extraMetrics());
  const QSize cell(int(geometry_.viewWidth), int(geometry_.viewHeight));
  setGridSize(cell);
  // Qualified because the setIconSize of this class hides the base method that takes a QSize.
  QListView::setIconSize(QSize(int(geometry_.iconSize), int(geometry_.iconSize)));
  scheduleDelayedItemsLayout();
  viewport()->update();
}

bool ItemIconView::windowIsMain() const { return window() && window()->isActiveWindow(); }

std::shared_ptr<FontAide> ItemIconView::lockLabelFontAideSelected(bool selected) const {
  auto aide = FontAide::fontAide();
  aide->lockWithFontSize(labelFontSize_, selected, windowIsMain());
  return aide;
}

std::shared_ptr<FontAide> ItemIconView::lockExtraFontAideSelected(bool selected) const {
  auto aide = IconViewExtraFontAide::fontAide();
  aide->lockWithFontSize(extraFontSize_, selected, windowIsMain());
  return aide;
}

// ---- Items ----

std::vector<std::shared_ptr<ItemBrowserNode>> ItemIconView::itemsAtRows(const std::vector<int>& rows) const {
  std::vector<std::shared_ptr<ItemBrowserNode>> items;
  if (!model()) return items;
  for (int row : rows) {
    if (auto node = RepresentedObjectOf(model()->index(row, 0, rootIndex()))) items.push_back(std::move(node));
  }
  return items;
}

int ItemIconView::inferredColumnsAndRows(int* rows, QSize* cellSize) const {
  const int count = model() ? model()->rowCount(rootIndex()) : 0;
  if (rows) *rows = 0;
  if (cellSize) *cellSize = QSize();
  if (count == 0) return 0;
  // visualRect is relative to the viewport; adding the scroll offsets gives the place in the whole
  // grid, so the answer does not change with scrolling.
  const QRect last = visualRect(model()->index(count - 1, 0, rootIndex()))
                         .translated(horizontalOffset(), verticalOffset());
  if (last.width() <= 0 || last.height() <= 0) return 0;
  if (cellSize) *cellSize = last.size();
  const int row = last.y() / last.height();
  const int column = last.x() / last.width() + 1;
  if (row == 0) {
    if (rows) *rows = 1;
    return column;
  }
  if (rows) *rows = row + 1;
  // The rows above the last are full, so the items outside the last row divide evenly among them.
  // Seven items with the last at row 2, column 1 give (7 - 1) / 2 = 3 columns. Row 0 has returned
  // already, so the divisor is not zero.
  return (count - column) / row;
}

std::pair<int, int> ItemIconView::rangeOfVisibleItems() const {
  const int count = model() ? model()->rowCount(rootIndex()) : 0;
  QSize cell;
  const int columns = inferredColumnsAndRows(nullptr, &cell);
  if (count == 0 || columns == 0 || cell.height() <= 0) return {0, 0};
  const double top = verticalOffset();
  const double height = viewport()->height();
  // Whole rows are counted. With 3 columns, cells 100 high, a scroll offset of 150 and a viewport
  // 300 high, first is 3 * 1 = 3 and end is 3 * 5 = 15, both capped at the item count.
  const int first = std::min(count, columns * int(std::floor(top / cell.height())));
  // The row cut by the bottom edge counts too: its icons may be in sight.
  const int end = std::min(count, columns * int(std::ceil((top + height) / cell.height())));
  return {first, std::max(first, end)};
}

// ---- ItemViewing ----

std::vector<std::shared_ptr<ItemBrowserNode>> ItemIconView::selectedObjects() const {
  if (!selectionModel()) return {};
  QSet<int> selectedRows;
  for (const QModelIndex& index : selectionModel()->selectedIndexes())
    if (index.parent() == rootIndex() && index.column() == 0) selectedRows.insert(index.row());
  std::vector<int> rows;
  rows.reserve(size_t(selectedRows.size()));
  // remove() succeeds once per row, so a row enters the result one time, and what stays in
  // selectedRows is what selectionOrder_ did not know. With 5 then 2 noted and 1, 2, 5, 7
  // selected, the result is 5, 2, 1, 7.
  for (const QPersistentModelIndex& index : selectionOrder_) {
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() ||
        !selectedRows.remove(index.row()))
      continue;
    rows.push_back(index.row());
  }
  std::vector<int> unheard(selectedRows.begin(), selectedRows.end());
  std::sort(unheard.begin(), unheard.end());
  rows.insert(rows.end(), unheard.begin(), unheard.end());
  return itemsAtRows(rows);
}

void ItemIconView::setSelectedObjects(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  if (!model() || !selectionModel()) return;
  std::unordered_map<const ItemBrowserNode*, int> rowOfNode;
  const int count = model()->rowCount(rootIndex());
  for (int row = 0; row < count; ++row)
    if (auto node = RepresentedObjectOf(model()->index(row, 0, rootIndex()))) rowOfNode.emplace(node.get(), row);
  QItemSelection selection;
  for (const auto& item : items) {
    auto found = item ? rowOfNode.find(item.get()) : rowOfNode.end();
    if (found == rowOfNode.end()) continue;
    const QModelIndex index = model()->index(found->second, 0, rootIndex());
    selection.select(index, index);
  }
  // One call replaces the old selection as a whole; an empty list, or one with no match, clears
  // it.
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

std::shared_ptr<ItemBrowserNode> ItemIconView::itemAtEventLocation() const {
  if (!eventLocation_) return nullptr;
  return RepresentedObjectOf(indexAt(*eventLocation_));
}

TimelineMap ItemIconView::timelineMap() const {
  TimelineMap map;
  if (!model()) return map;
  const auto [first, end] = rangeOfVisibleItems();
  const QRectF visible = viewport()->rect();
  const ItemViewRect& icon = geometry_.iconRect;
  for (int row = first; row < end; ++row) {
    const QModelIndex index = model()->index(row, 0, rootIndex());
    auto node = RepresentedObjectOf(index);
    if (!node || node->isPlaceholder()) continue;
    const QRect cell = visualRect(index);
    const QRectF rect(cell.x() + icon.x, cell.y() + icon.y, icon.width, icon.height);
    // A cell can be in the visible range while its icon is mostly scrolled away; it counts only
    // when the icon's centre is in the viewport.
    if (visible.contains(rect.center()))
      map.push_back({node->likeItemIdentifier(), {rect.x(), rect.y(), rect.width(), rect.height()}});
  }
  return map;
}

QModelIndex ItemIconView::indexAt(const QPoint& point) const {
  const QModelIndex index = QListView::indexAt(point);
  auto node = RepresentedObjectOf(index);
  if (!node) return index;
  const QPointF local = QPointF(point) - QPointF(visualRect(index).topLeft());
  if (contains(geometry_.iconBackgroundRect, local)) return index;
  auto label = lockLabelFontAideSelected(false);
  // The hit area follows the name's own width, so the layout is computed here with the delegate's
  // function, while the label aide is still locked for measuring.
  const ItemIconLabelLayout layout = ItemIconDelegate::labelLayout(ItemIconNameOf(*node), *label, geometry_, extraMetrics());
  label->unlock();
  if (contains(layout.labelTextRect(), local) || contains(layout.labelTextRect2(), local)) return index;
  return QModelIndex();
}

// ---- Events ----

void ItemIconView::mousePressEvent(QMouseEvent* event) {
  // Stored before the base class runs, since its handler can change the selection and the
  // controller may then ask for the item at the event.
  eventLocation_ = event->position().toPoint();
  QListView::mousePressEvent(event);
}

void ItemIconView::mouseDoubleClickEvent(QMouseEvent* event) {
  eventLocation_ = event->position().toPoint();
  if (controller_ && event->button() == Qt::LeftButton && indexAt(*eventLocation_).isValid()) {
    controller_->doubleClick();
    return;
  }
  QListView::mouseDoubleClickEvent(event);
}

bool ItemIconView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ContextMenu) {
    eventLocation_ = static_cast<QContextMenuEvent*>(event)->pos();
    if (controller_) controller_->selectAtMouseEvent();
  }
  return QListView::viewportEvent(event);
}

void ItemIconView::scrollContentsBy(int dx, int dy) {
  QListView::scrollContentsBy(dx, dy);
  // Sent after the base class has moved the contents, so a listener that calls timelineMap gets
  // the new places.
  emit timelinePositionsChanged();
}

void ItemIconView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  emit timelinePositionsChanged();
}

// Called after every layout pass: rows inserted or removed move the items after them.
void ItemIconView::updateGeometries() {
  QListView::updateGeometries();
  emit timelinePositionsChanged();
}

void ItemIconView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  // The order is noted first because the controller may call selectedObjects at once, and new rows
  // would otherwise be sorted by row as unheard ones.
  noteSelectionOrder(selected, deselected);
  QListView::selectionChanged(selected, deselected);
  if (controller_) controller_->dataControllerSelectionDidChange();
}

void ItemIconView::noteSelectionOrder(const QItemSelection& selected, const QItemSelection& deselected) {
  // Persistent indexes hash by where they point, so the look-ups use plain indexes.
  QSet<QModelIndex> gone;
  for (const QModelIndex& index : deselected.indexes()) gone.insert(index);
  // Deselected rows leave before new ones are added, so a row taken out and selected again goes to
  // the end. Entries of a former model or a removed row are dropped on the way.
  std::erase_if(selectionOrder_, [&](const QPersistentModelIndex& index) {
    return !index.isValid() || index.model() != model() || gone.contains(QModelIndex(index));
  });
  QSet<QModelIndex> noted;
  for (const QPersistentModelIndex& index : selectionOrder_) noted.insert(QModelIndex(index));
  // A range's items in row order, the ranges in the order they were added.
  for (const QModelIndex& index : selected.indexes()) {
    if (index.column() != 0 || noted.contains(index)) continue;
    selectionOrder_.emplace_back(index);
    noted.insert(index);
  }
}

// ---- Keys ----

const KeyPathRegistry& ItemIconView::keyPathRegistry() const {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("ItemIconView");
    r.value<ItemIconView>(
        "iconSize", [](const ItemIconView& v) { return v.iconSize(); },
        [](ItemIconView& v, const PlistValue& value) { v.setIconSize(unsigned(std::max<int64_t>(0, value.intValue()))); });
    r.value<ItemIconView>(
        "iconExtra", [](const ItemIconView& v) { return v.iconExtra(); },
        [](ItemIconView& v, const PlistValue& value) {
          const int64_t extra = value.intValue();
          // The range is checked in 64 bits before the cast, so a huge number cannot wrap into a
          // valid setting.
          if (extra >= kIconExtraNone && extra <= kIconExtraCaptureDate) v.setIconExtra(int(extra));
        });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
