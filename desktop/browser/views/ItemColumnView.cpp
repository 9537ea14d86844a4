/*
 * Shows the item tree in columns, one list view per opened folder, and connects it to the item
 * view controller. Each column is made in createColumn and later sized by one width rule from its
 * names: when first placed, when its grip moves, when its rows change and when the view is shown.
 * An event filter on the columns records where the mouse was pressed, in the viewport's
 * coordinates, before the controller is called, so that the item there can be found afterwards.
 * Selections pass in and out as nodes or index paths, and both ways of setting them end in
 * selectIndexes.
 */
#include "desktop/browser/views/ItemColumnView.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/ColumnViewCell.h"

namespace kavrell {

namespace {

// Names shorter than this are never measured. In a folder with only such names the widest text
// counts as 0, and the least width is the margin of 44 alone.
constexpr size_t kFirstMeasuredLength = 5;
constexpr size_t kMeasuredLengthSlack = 4;
constexpr double kNameMargin = 44;
// Limits the least width the names can ask for, not the column: a wider column is kept as long as
// it is not cut back.
constexpr double kMeasuredWidthLimit = 240;
// A column more than 100 wider than its names need is cut back to 40 more than they need; any
// smaller excess is left as it is.
constexpr double kCutBackThreshold = 100;
constexpr double kCutBackMargin = 40;
// Narrow enough for the rule's narrowest column (a margin around short names).
constexpr int kMinimumColumnWidth = 40;
// Holds a column's place on the column itself. It gives itemColumns its order and sizeColumn the
// entry to change in the list of widths.
constexpr const char* kColumnIndexProperty = "kavrellColumnIndex";

// The length of UTF-8 text in UTF-16 units.
size_t utf16Length(const std::string& text) {
  // Counts from the lead bytes without converting the text: "né" is three bytes and gives 2, while
  // a character of four bytes also gives 2. The text is taken to be well-formed UTF-8.
  size_t length = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    length += byte >= 0xF0 ? 2 : 1;       // four-byte sequences need a surrogate pair
  }
  return length;
}

}  // namespace

// Answers the width a column should have when the given one is proposed; without names the
// proposal stands. If the widest name measures 120, the least width is 164: a proposal of 100 is
// raised to 164, 250 is kept, and 300 is above 264 and so cut back to 204.
double itemColumnWidth(double proposed, const std::vector<std::string>& names,
                       const std::function<double(const std::string&)>& textWidth) {
  if (names.empty()) return proposed;
  double widest = 0;
  size_t threshold = kFirstMeasuredLength;
  for (const std::string& name : names) {
    size_t length = utf16Length(name);
    // Measuring is the costly part, so names clearly shorter than the longest one so far are
    // skipped. After a name of 20 units the threshold is 16. The slack lets a slightly shorter
    // name with wide letters still win.
    if (length < threshold) continue;
    widest = std::max(widest, std::ceil(textWidth(name)));
    // The subtraction cannot wrap around: a name that gets here has at least 5 units, and only 4
    // are taken away.
    threshold = std::max(threshold, length - kMeasuredLengthSlack);
  }
  double least = std::min(widest + kNameMargin, kMeasuredWidthLimit);
  double answer = proposed > least + kCutBackThreshold ? least + kCutBackMargin : proposed;
  return std::max(answer, least);
}

ItemColumnView::ItemColumnView(QWidget* parent) : QColumnView(parent) {
  // The columns take the view's delegate and behaviour when they are made.
  setItemDelegate(new ColumnViewCell(this));
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setResizeGripsVisible(true);
}

ItemColumnView::~ItemColumnView() {
  // The controller may have been given another view since, and that one must not be cleared. The
  // cast makes both sides pointers to the same base, as the controller knows its view only through
  // that interface.
  if (controller_ && controller_->view() == static_cast<ItemViewing*>(this)) controller_->setView(nullptr);
}

void ItemColumnView::setModel(QAbstractItemModel* model) {
  // Connections to the previous model go first, or its row changes would go on resizing columns
  // here.
  for (auto& connection : modelConnections_) disconnect(connection);
  modelConnections_.clear();
  // Null for any other kind of model. The methods that turn indexes into nodes or paths check this
  // and then answer empty or do nothing.
  itemModel_ = qobject_cast<BrowserItemModel*>(model);
  QColumnView::setModel(model);
  // The base class makes a new selection model for a new model. This call makes sure that
  // selectionDidChange listens to the current one.
  setSelectionModel(selectionModel());
  if (!model) return;
  auto rowsChanged = [this](const QModelIndex& parent, int, int) { rowsChangedBelow(parent); };
  modelConnections_.push_back(connect(model, &QAbstractItemModel::rowsInserted, this, rowsChanged));
  modelConnections_.push_back(connect(model, &QAbstractItemModel::rowsRemoved, this, rowsChanged));
}

void ItemColumnView::setSelectionModel(QItemSelectionModel* selectionModel) {
  // Handing over the model already in use is allowed and only renews the connection. The old
  // connection is dropped first, so a change is never reported twice.
  if (selectionModel != QColumnView::selectionModel()) QColumnView::setSelectionModel(selectionModel);
  disconnect(selectionConnection_);
  if (QColumnView::selectionModel())
    selectionConnection_ = connect(QColumnView::selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                   &ItemColumnView::selectionDidChange);
}

void ItemColumnView::setController(ItemViewController* controller) {
  // Leaves the old controller before joining the new one, and only if this view is still the one
  // it holds. A null controller just detaches the view.
  if (controller_ && controller_->view() == static_cast<ItemViewing*>(this)) controller_->setView(nullptr);
  controller_ = controller;
  if (controller_) controller_->setView(this);
}

void ItemColumnView::selectionDidChange() {
  if (controller_) controller_->dataControllerSelectionDidChange();
}

// ---- Columns ----

QAbstractItemView* ItemColumnView::createColumn(const QModelIndex& rootIndex) {
  auto* column = new QListView(viewport());
  initializeColumn(column);
  column->setMinimumWidth(kMinimumColumnWidth);
  column->setRootIndex(rootIndex);
  // The new column takes the next place; the columns before it stay while it lives.
  column->setProperty(kColumnIndexProperty, static_cast<int>(columnWidths().size()));
  // Mouse and menu events of a scrolling view arrive at its viewport, so the filter has to sit
  // there and not on the column.
  column->viewport()->installEventFilter(this);
  // Scrolling a column moves its rows without moving the column view, so scrollContentsBy alone
  // would not notice it.
  connect(column->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { announceTimelines(); });
  // The grip resizes the column; the width rule then has its say.
  if (QWidget* grip = column->cornerWidget())
    if (grip->metaObject()->indexOfSignal("gripMoved(int)") >= 0)
      connect(grip, SIGNAL(gripMoved(int)), this, SLOT(columnGripMoved()));
  columns_.emplace_back(column);
  if (model()->canFetchMore(rootIndex)) model()->fetchMore(rootIndex);
  // Sized once the column view has placed it.
  QPointer<QAbstractItemView> made(column);
  // Runs once control is back in the event loop. The column may have been deleted by then, which
  // the guarded pointer shows, and the timer is dropped if the view itself goes first. A hidden
  // view skips the sizing here, as showEvent does it later.
  QTimer::singleShot(0, this, [this, made] {
    if (made && isVisible()) sizeColumn(made);
    announceTimelines();
  });
  return column;
}

std::vector<QAbstractItemView*> ItemColumnView::itemColumns() const {
  std::vector<QAbstractItemView*> shown;
  // Entries whose column is gone or hidden are passed over, so callers see only the columns in
  // use, ordered by the place given to them in createColumn.
  for (const auto& column : columns_)
    if (column && !column->isHidden()) shown.push_back(column.data());
  std::sort(shown.begin(), shown.end(), [](QAbstractItemView* a, QAbstractItemView* b) {
    return a->property(kColumnIndexProperty).toInt() < b->property(kColumnIndexProperty).toInt();
  });
  return shown;
}

void ItemColumnView::sizeColumn(QAbstractItemView* column) {
  if (!column || !model()) return;
  QModelIndex parent = column->rootIndex();
  std::vector<std::string> names;
  int rows = model()->rowCount(parent);
  names.reserve(static_cast<size_t>(rows));
  for (int row = 0; row < rows; ++row)
    names.push_back(model()->index(row, 0, parent).data(BrowserItemModel::NameRole).toString().toStdString());
  QFontMetricsF metrics(column->font());
  // The column's present width is the proposal, so a width the user chose with the grip is kept as
  // long as the rule allows it.
  double width = itemColumnWidth(column->width(), names, [&metrics](const std::string& name) {
    return metrics.horizontalAdvance(QString::fromStdString(name));
  });
  int wanted = static_cast<int>(std::ceil(width));
  // Leaves the widths alone when nothing changes, which saves a new layout of the columns.
  if (wanted == column->width()) return;
  QList<int> widths = columnWidths();
  int place = column->property(kColumnIndexProperty).toInt();
  // The widths can only be set as a whole list, so one entry is replaced in a copy. A column whose
  // place is not in the list is left as it is.
  if (place < 0 || place >= widths.size()) return;
  widths[place] = wanted;
  setColumnWidths(widths);
}

void ItemColumnView::columnGripMoved() {
  // Qt knows the sender only while a signal's slot is running, so this must be reached through the
  // grip's signal. The grip lies inside its column, and the walk up the parents stops at the first
  // widget that is one of the columns.
  for (QObject* step = sender(); step; step = step->parent()) {
    auto* column = qobject_cast<QAbstractItemView*>(step);
    if (column && std::find(columns_.begin(), columns_.end(), column) != columns_.end()) {
      sizeColumn(column);
      return;
    }
  }
}

void ItemColumnView::rowsChangedBelow(const QModelIndex& parent) {
  // Changes that come while the view is hidden are not lost, because showEvent measures the
  // columns again. Otherwise only the columns showing the changed parent are sized.
  if (!isVisible()) return;
  for (QAbstractItemView* column : itemColumns())
    if (column->rootIndex() == parent) sizeColumn(column);
}

// Columns are measured only while the view is shown: measuring every name of a big
// folder for a view in the background would slow the window's opening.
void ItemColumnView::showEvent(QShowEvent* event) {
  QColumnView::showEvent(event);
  for (QAbstractItemView* column : itemColumns()) sizeColumn(column);
}

void ItemColumnView::scrollContentsBy(int dx, int dy) {
  // The base class moves the columns first, so that a listener asking for timelineMap gets the new
  // positions.
  QColumnView::scrollContentsBy(dx, dy);
  announceTimelines();
}

void ItemColumnView::announceTimelines() {
  if (timelinePositionsChanged_) timelinePositionsChanged_();
}

// ---- Events ----

bool ItemColumnView::eventFilter(QObject* watched, QEvent* event) {
  auto* area = qobject_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Stored relative to the view's own viewport, because the event's position counts from the
      // column it hit. It is set before the controller is called, which may then ask for
      // itemAtEventLocation.
      eventLocation_ = area->mapTo(viewport(), mouse->position().toPoint());
      // With a controller the double click ends here and the column does not see it; without one
      // it goes on to the usual handling. A single press is only recorded, so the column still
      // selects as usual.
      if (event->type() == QEvent::MouseButtonDblClick && controller_) {
        controller_->doubleClick();
        return true;
      }
      break;
    }
    case QEvent::ContextMenu: {
      auto* menuEvent = static_cast<QContextMenuEvent*>(event);
      eventLocation_ = area->mapTo(viewport(), menuEvent->pos());
      // The selection is brought up to date before the menu opens, so the menu acts on the item
      // under the mouse. The event is used up even when no menu is set.
      if (controller_) controller_->selectAtMouseEvent();
      if (itemMenu_) itemMenu_->exec(menuEvent->globalPos());
      return true;
    }
    default:
      break;
  }
  return QColumnView::eventFilter(watched, event);
}

// ---- ItemViewing ----

std::vector<std::shared_ptr<ItemBrowserNode>> ItemColumnView::selectedObjects() const {
  std::vector<std::shared_ptr<ItemBrowserNode>> items;
  if (!itemModel_ || !selectionModel()) return items;
  for (const QModelIndex& index : BrowserItemModel::selectedRows(*selectionModel()))
    if (auto node = itemModel_->nodeForIndex(index)) items.push_back(std::move(node));
  return items;
}

void ItemColumnView::selectIndexes(const QModelIndexList& indexes) {
  if (!selectionModel()) return;
  QItemSelection selection;
  for (const QModelIndex& index : indexes) selection.select(index, index);
  // The columns open down to the selection's first item.
  if (!indexes.isEmpty()) selectionModel()->setCurrentIndex(indexes.front(), QItemSelectionModel::NoUpdate);
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ItemColumnView::setSelectedObjects(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  if (!itemModel_) return;
  QModelIndexList indexes;
  for (const auto& item : items) {
    // Null items and items without a row in the model are dropped. If none is left, the old
    // selection is still cleared.
    QModelIndex index = item ? itemModel_->indexForNode(*item) : QModelIndex();
    if (index.isValid()) indexes.append(index);
  }
  selectIndexes(indexes);
}

std::shared_ptr<ItemBrowserNode> ItemColumnView::itemAtEventLocation() const {
  if (!itemModel_) return nullptr;
  for (QAbstractItemView* column : itemColumns()) {
    // The stored location is carried over into each column's own coordinates. A place below the
    // last row has no valid index, so the search goes on and ends in null.
    QPoint at = column->viewport()->mapFrom(viewport(), eventLocation_);
    if (!column->viewport()->rect().contains(at)) continue;
    QModelIndex index = column->indexAt(at);
    if (index.isValid()) return itemModel_->nodeForIndex(index);
  }
  return nullptr;
}

TimelineMap ItemColumnView::timelineMap() const {
  TimelineMap map;
  if (!itemModel_) return map;
  for (QAbstractItemView* column : itemColumns()) {
    QRect visible = column->viewport()->rect();
    int rows = model()->rowCount(column->rootIndex());
    for (int row = 0; row < rows; ++row) {
      QModelIndex index = model()->index(row, 0, column->rootIndex());
      QRect cell = column->visualRect(index);
      // Cells are compared with the column's own visible area, so rows scrolled out of it are left
      // out. A row partly in view counts, with its full rectangle.
      if (!cell.intersects(visible)) continue;
      auto node = itemModel_->nodeForIndex(index);
      // Placeholders have no item behind them; a row without an identifier is skipped as well.
      auto identifier = node && !node->isPlaceholder() ? node->likeItemIdentifier() : nullptr;
      if (!identifier) continue;
      // The rectangles of all columns have to share one coordinate system, so each cell's corner
      // is moved from its column to the view's viewport.
      QPoint origin = column->viewport()->mapTo(viewport(), cell.topLeft());
      map.push_back(
          {identifier, {double(origin.x()), double(origin.y()), double(cell.width()), double(cell.height())}});
    }
  }
  return map;
}

// ---- ItemTreeViewing ----

std::vector<IndexPath> ItemColumnView::selectionIndexPaths() const {
  std::vector<IndexPath> paths;
  if (!selectionModel()) return paths;
  for (const QModelIndex& index : BrowserItemModel::selectedRows(*selectionModel()))
    paths.push_back(BrowserItemModel::pathForIndex(index));
  return paths;
}

void ItemColumnView::setSelectionIndexPaths(const std::vector<IndexPath>& paths) {
  if (!itemModel_) return;
  QModelIndexList indexes;
  for (const IndexPath& path : paths) {
    // A path that no longer leads to a row is skipped, so a selection kept from before a change is
    // restored as far as it can be.
    QModelIndex index = itemModel_->indexForPath(path);
    if (index.isValid()) indexes.append(index);
  }
  selectIndexes(indexes);
}

size_t ItemColumnView::countOfArrangedChildren(const IndexPath& path) const {
  if (!itemModel_) return 0;
  QModelIndex parent = itemModel_->indexForPath(path);
  // The empty path stands for the root, whose index is itself invalid. A longer path with an
  // invalid index leads nowhere and must stop here, or the root's rows would be counted in its
  // place.
  if (!path.empty() && !parent.isValid()) return 0;
  return static_cast<size_t>(itemModel_->rowCount(parent));
}

void ItemColumnView::selectAll() { QColumnView::selectAll(); }

}  // namespace kavrell
