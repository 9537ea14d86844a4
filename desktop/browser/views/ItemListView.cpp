/*
 * Shows the browser tree as rows and columns and passes what the user does on to a controller and
 * to sort criteria. The mouse handlers store the event's position before they call the controller,
 * which can then ask back for the item there. Header clicks write the sort order into the
 * criteria, and the criteria's order is written back to the header with its signals blocked, so
 * that the two do not trigger each other. Row numbers refer to a cached flat list of indexes,
 * dropped when rows, expansion or root change. Each paint compares the visible identifiers with
 * the last ones and tells the timelines when they differ.
 */
#include "desktop/browser/views/ItemListView.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <chrono>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/ResizableDateFormatter.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ListViewTextCell.h"
#include "desktop/browser/views/RepresentedObjectOf.h"

namespace kavrell {

namespace {

// The position in this array is the menu tag, so reordering it changes which column a tag toggles.
// The name column is left out, and so toggleColumn cannot hide it.
constexpr std::array<int, 5> kToggledColumns = {BrowserItemModel::kCaptureColumn, BrowserItemModel::kCreateColumn,
                                                BrowserItemModel::kModColumn, BrowserItemModel::kKindColumn,
                                                BrowserItemModel::kSizeColumn};
// Indexed by logical column, from 240 for the name column to 80 for the size column. A column
// added without a width here would get 0.
constexpr std::array<int, BrowserItemModel::kColumnCount> kInitialColumnWidths = {240, 180, 180, 180, 120, 80};
// The timeline of a row starts this far into the row and ends this much narrower.
constexpr double kTimelineInset = 20;
// Taken off the viewport's whole width, not off what the inset leaves: a viewport 900 wide gives a
// timeline from x 20 with width 876, which ends at 896.
constexpr double kTimelineNarrowing = 24;

// Which of the view's date formatters serves a column; -1 for other columns.
int dateSlot(int column) {
  switch (column) {
    case BrowserItemModel::kModColumn:
      return 0;
    case BrowserItemModel::kCreateColumn:
      return 1;
    case BrowserItemModel::kCaptureColumn:
      return 2;
    default:
      return -1;
  }
}

// Columns without a date also get the capture role, so callers check dateSlot first, as the
// constructor does.
int dateRole(int column) {
  switch (column) {
    case BrowserItemModel::kModColumn:
      return BrowserItemModel::ModifyDateRole;
    case BrowserItemModel::kCreateColumn:
      return BrowserItemModel::CreateDateRole;
    default:
      return BrowserItemModel::CaptureDateRole;
  }
}

// The date must be valid, because toMSecsSinceEpoch has no defined result for an invalid one;
// dateText turns those away before it calls this.
PlistDate plistDate(const QDateTime& date) {
  return PlistDate(
      std::chrono::duration_cast<PlistDate::duration>(std::chrono::milliseconds(date.toMSecsSinceEpoch())));
}

}  // namespace

// Both bounds are tested before the cast to size_t, where a negative tag would become a huge
// index.
int listColumnForToggleTag(int tag) {
  return tag >= 0 && tag < static_cast<int>(kToggledColumns.size()) ? kToggledColumns[static_cast<size_t>(tag)] : -1;
}

// Position 0 is barred at both ends: a move from it takes the name column away, and a move to it
// pushes the name column to 1.
bool listColumnMoveAllowed(int fromVisual, int toVisual) { return fromVisual != 0 && toVisual != 0; }

// A header reports section -1 when it shows no sort indicator. The range check turns that into
// nullopt, and sortByHeader then leaves the criteria alone.
std::optional<int> listSortCodeForColumn(int column) {
  // The columns are numbered as the criteria's sort codes.
  if (column < 0 || column >= BrowserItemModel::kColumnCount) return std::nullopt;
  return column;
}

namespace {

// The name column's cell, which also draws a loading folder's placeholder row: a
// progress bar of the folder's loading across the row, short of its right end.
class ListViewPlaceholderAwareNameCell : public ListViewIconNameCell {
 public:
  static constexpr double kProgressRightMargin = 8;
  using ListViewIconNameCell::ListViewIconNameCell;

  // spanPlaceholders lets a placeholder's first column span its row, so this cell's rectangle
  // reaches across the other columns and no other cell has to know about placeholders.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    auto node = RepresentedObjectOf(index);
    if (!node || !node->isPlaceholder()) {
      ListViewIconNameCell::paint(painter, option, index);
      return;
    }
    // The progress is kept by the folder being loaded, which is the placeholder's parent. Without
    // a parent the bar stands at 0.
    auto container = node->parent();
    painter->save();
    DrawCellProgress(*painter, container ? container->loadingChildNodesProgress() : 0, option.rect,
                     kProgressRightMargin, option.palette.color(QPalette::Highlight));
    painter->restore();
  }
};

}  // namespace

ItemListView::ItemListView(QWidget* parent) : QTreeView(parent) {
  // Expanding and collapsing change which rows are listed without any signal from the model, so
  // the cached list is dropped here as well.
  connect(this, &QTreeView::expanded, this, [this] { forgetOutlineRows(); });
  connect(this, &QTreeView::collapsed, this, [this] { forgetOutlineRows(); });
  // One cell per column serves every row.
  setItemDelegateForColumn(BrowserItemModel::kNameColumn, new ListViewPlaceholderAwareNameCell(this));
  // Starts at 1 because column 0 has its own cell above. The view does not take ownership of
  // delegates; being children of the view is what gets the cells deleted.
  for (int column = 1; column < BrowserItemModel::kColumnCount; ++column) {
    auto* cell = new ListViewTextCell(this);
    if (dateSlot(column) >= 0)
      cell->setTextSource([this, column](const QModelIndex& index, double) {
        // The formatter is read when the text is asked for, so the text follows the width that
        // sectionResized last set.
        return dateText(column, index.data(dateRole(column)).toDateTime());
      });
    setItemDelegateForColumn(column, cell);
  }
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setUniformRowHeights(true);      // one cell layout per column serves every row
  setExpandsOnDoubleClick(false);  // a double click enters the folder
  setAllColumnsShowFocus(true);
  QHeaderView* head = header();
  head->setSectionsClickable(true);
  head->setSortIndicatorShown(true);
  head->setSectionsMovable(true);
  // A stretched last section would take the free width instead of the one setModel gives it.
  head->setStretchLastSection(false);
  head->setContextMenuPolicy(Qt::CustomContextMenu);
  // Sorting is not switched on in QTreeView itself, so a header click does not call the model's
  // sort(); the order changes through the criteria.
  connect(head, &QHeaderView::sortIndicatorChanged, this, &ItemListView::sortByHeader);
  connect(head, &QHeaderView::sectionMoved, this, &ItemListView::sectionMoved);
  connect(head, &QHeaderView::sectionResized, this, &ItemListView::sectionResized);
  connect(head, &QHeaderView::customContextMenuRequested, this, &ItemListView::showHeaderMenu);

  QFontMetricsF metrics(font());
  ResizableDateWidths widths = ResizableDateFormatter::widthsMeasuredBy(
      [&metrics](const std::string& text) { return metrics.horizontalAdvance(QString::fromStdString(text)); });
  // Each date column needs its own formatter because a formatter holds one column width. The
  // measured text widths are the same for all three.
  for (auto& formatter : dateFormatters_) formatter = std::make_unique<ResizableDateFormatter>(widths);
}

ItemListView::~ItemListView() {
  // The controller may have been given another view since, and that one must stay attached.
  if (controller_ && controller_->view() == static_cast<ItemViewing*>(this)) controller_->setView(nullptr);
}

void ItemListView::setModel(QAbstractItemModel* model) {
  // Null for a model of another type; the methods that need nodes then return nothing or do
  // nothing.
  itemModel_ = qobject_cast<BrowserItemModel*>(model);
  forgetOutlineRows();
  // The header has sections to resize only after this call, so the widths are set below it.
  QTreeView::setModel(model);
  watchModelForOutlineRows(model);
  for (int column = 0; column < BrowserItemModel::kColumnCount; ++column)
    header()->resizeSection(column, kInitialColumnWidths[static_cast<size_t>(column)]);
  // resizeSection emits nothing when a width stays the same, so the formatters are told their
  // widths directly instead of relying on sectionResized.
  for (int column = 0; column < BrowserItemModel::kColumnCount; ++column)
    if (int slot = dateSlot(column); slot >= 0)
      dateFormatters_[static_cast<size_t>(slot)]->setWidth(header()->sectionSize(column));
  // Hands the view its current selection model again, which skips the base call in
  // setSelectionModel and just renews the connection to selectionDidChange.
  setSelectionModel(selectionModel());
  // A reset brings rows without rowsInserted, so top-level placeholders must be spanned again.
  // This is connected after QTreeView's own slots and therefore runs once the view has dropped its
  // old spans.
  if (model) connect(model, &QAbstractItemModel::modelReset, this, [this] { spanPlaceholders({}, 0, -1); });
  spanPlaceholders({}, 0, -1);
  showCriteriaSortOrder();
}

void ItemListView::setSelectionModel(QItemSelectionModel* selectionModel) {
  if (selectionModel != QTreeView::selectionModel()) QTreeView::setSelectionModel(selectionModel);
  // Without this, setting the same selection model twice would report each selection change twice,
  // and a replaced model that lives on would keep reporting.
  disconnect(selectionConnection_);
  if (QTreeView::selectionModel())
    selectionConnection_ = connect(QTreeView::selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                   &ItemListView::selectionDidChange);
}

void ItemListView::setController(ItemViewController* controller) {
  // The old controller is released before the pointer is overwritten, and only if it still points
  // at this view.
  if (controller_ && controller_->view() == static_cast<ItemViewing*>(this)) controller_->setView(nullptr);
  controller_ = controller;
  if (controller_) controller_->setView(this);
}

void ItemListView::setViewCriteria(std::weak_ptr<RepositoryViewCriteria> criteria) {
  criteria_ = std::move(criteria);
  showCriteriaSortOrder();
}

void ItemListView::selectionDidChange() {
  if (controller_) controller_->dataControllerSelectionDidChange();
}

// ---- Columns ----

void ItemListView::toggleColumn(int tag) {
  int column = listColumnForToggleTag(tag);
  if (column < 0) return;
  // The header's hidden state is the only record of what is shown. isColumnShownForTag reads the
  // same state, so menu and columns agree.
  setColumnHidden(column, !isColumnHidden(column));
}

bool ItemListView::isColumnShownForTag(int tag) const {
  int column = listColumnForToggleTag(tag);
  return column >= 0 && !isColumnHidden(column);
}

// The check marks are set when the menu is built and do not follow later changes, so
// showHeaderMenu builds a new one each time.
QMenu* ItemListView::makeColumnMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  for (int tag = 0; tag < static_cast<int>(kToggledColumns.size()); ++tag) {
    int column = listColumnForToggleTag(tag);
    QString title = model() ? model()->headerData(column, Qt::Horizontal).toString()
                            : QString::fromLatin1(BrowserItemModel::columnIdentifier(column));
    QAction* action = menu->addAction(title);
    action->setData(tag);
    action->setCheckable(true);
    action->setChecked(isColumnShownForTag(tag));
    // The triggered signal does not fire for setChecked, so setting the initial check mark above
    // toggles nothing.
    connect(action, &QAction::triggered, this, [this, tag] { toggleColumn(tag); });
  }
  return menu;
}

void ItemListView::showHeaderMenu(const QPoint& point) {
  std::unique_ptr<QMenu> menu(makeColumnMenu(this));
  // exec blocks until the menu closes, so the chosen action has run before the menu is deleted.
  // The point is in the coordinates of the header's viewport, as for any scroll area.
  menu->exec(header()->viewport()->mapToGlobal(point));
}

QString ItemListView::dateText(int column, const QDateTime& date) const {
  int slot = dateSlot(column);
  // An invalid date gives empty text, so a row without that date has a blank cell.
  if (slot < 0 || !date.isValid()) return {};
  return QString::fromStdString(dateFormatters_[static_cast<size_t>(slot)]->stringForDate(plistDate(date)));
}

void ItemListView::sectionResized(int logical, int /*oldSize*/, int newSize) {
  int slot = dateSlot(logical);
  if (slot < 0) return;
  // The date style follows the column's width.
  dateFormatters_[static_cast<size_t>(slot)]->setWidth(newSize);
  // A new date style changes the text in all rows of the column, not just in the strip that the
  // resize uncovers.
  viewport()->update();
}

// The signal comes after the move, so a barred move can only be undone. If column "mod" goes from
// position 1 to 0, moveSection(0, 1) puts it back.
void ItemListView::sectionMoved(int /*logical*/, int oldVisual, int newVisual) {
  // Moving back emits sectionMoved again, with position 0 involved once more. Without the flag
  // that move would be refused too, and the two would alternate without end.
  if (movingBack_ || listColumnMoveAllowed(oldVisual, newVisual)) return;
  // "name" stays first.
  movingBack_ = true;
  header()->moveSection(newVisual, oldVisual);
  movingBack_ = false;
}

void ItemListView::sortByHeader(int column, Qt::SortOrder order) {
  auto code = listSortCodeForColumn(column);
  auto criteria = criteria_.lock();
  if (!code || !criteria) return;
  // The second argument is true for ascending, the opposite sense of reverseOrder().
  criteria->setSortOrder(*code, order == Qt::AscendingOrder);
}

void ItemListView::showCriteriaSortOrder() {
  auto criteria = criteria_.lock();
  if (!criteria) return;
  // setSortIndicator emits sortIndicatorChanged, which would come back through sortByHeader and
  // set the criteria while they are only being shown.
  QSignalBlocker quiet(header());
  header()->setSortIndicator(criteria->sortOrder(),
                             criteria->reverseOrder() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

// ---- Rows ----

void ItemListView::rowsInserted(const QModelIndex& parent, int start, int end) {
  // The base class goes first, so that the view knows the new rows before their first column is
  // spanned.
  QTreeView::rowsInserted(parent, start, end);
  spanPlaceholders(parent, start, end);
}

void ItemListView::spanPlaceholders(const QModelIndex& parent, int start, int end) {
  if (!model()) return;
  // A negative end means through the last row: 3 rows give 2, and no rows give -1, with which the
  // loop does not run.
  if (end < 0) end = model()->rowCount(parent) - 1;
  for (int row = start; row <= end; ++row)
    if (model()->index(row, 0, parent).data(BrowserItemModel::PlaceholderRole).toBool())
      setFirstColumnSpanned(row, parent, true);
}

void ItemListView::watchModelForOutlineRows(QAbstractItemModel* model) {
  // Otherwise the previous model would go on dropping the list, and setting one model twice would
  // double its connections.
  for (const auto& connection : outlineRowsConnections_) disconnect(connection);
  outlineRowsConnections_.clear();
  if (!model) return;
  // Any change of rows may move every row below it; the rows are listed again when next
  // asked. Before and after: a handler of the change may ask in between.
  auto forget = [this] { forgetOutlineRows(); };
  outlineRowsConnections_ = {
      connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, forget),
      connect(model, &QAbstractItemModel::rowsInserted, this, forget),
      connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, forget),
      connect(model, &QAbstractItemModel::rowsRemoved, this, forget),
      connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, forget),
      connect(model, &QAbstractItemModel::rowsMoved, this, forget),
      connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, forget),
      connect(model, &QAbstractItemModel::layoutChanged, this, forget),
      connect(model, &QAbstractItemModel::modelAboutToBeReset, this, forget),
      connect(model, &QAbstractItemModel::modelReset, this, forget),
  };
}

void ItemListView::setRootIndex(const QModelIndex& index) {
  // The list begins below the root, and a new root comes without a signal from the model.
  forgetOutlineRows();
  QTreeView::setRootIndex(index);
}

void ItemListView::reset() {
  // QTreeView::reset collapses the rows, so listed children may no longer be shown.
  forgetOutlineRows();
  QTreeView::reset();
}

// The returned reference holds only until forgetOutlineRows runs. The entries are plain indexes
// that a change of the model can invalidate, which is why the list is dropped and not patched.
const std::vector<QModelIndex>& ItemListView::outlineRows() const {
  if (outlineRows_) return *outlineRows_;
  std::vector<QModelIndex>& rows = outlineRows_.emplace();
  if (!model()) return rows;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
    int count = model()->rowCount(parent);
    for (int row = 0; row < count; ++row) {
      QModelIndex index = model()->index(row, 0, parent);
      rows.push_back(index);
      // Children directly follow their parent: with a first folder of 4 files expanded, the folder
      // is row 0, its files are rows 1 to 4 and the next top-level row is 5.
      if (isExpanded(index)) walk(index);
    }
  };
  walk(rootIndex());
  return rows;
}

// Each number is a row below the index reached so far, so {0, 3} is the fourth child of the first
// row. The empty path gives the root index itself.
QModelIndex ItemListView::indexForPath(const IndexPath& path) const {
  if (!model()) return {};
  QModelIndex index = rootIndex();
  for (size_t row : path) {
    index = model()->index(static_cast<int>(row), 0, index);
    // Stops at once, because an invalid index used as the next parent would mean the model's top
    // level and lead to an unrelated row.
    if (!index.isValid()) return {};
  }
  return index;
}

IndexPath ItemListView::pathForIndex(const QModelIndex& index) const {
  IndexPath path;
  // Climbs from the index to the root and puts each row number in front, so the path reads from
  // the top down.
  for (QModelIndex step = index; step.isValid() && step != rootIndex(); step = step.parent())
    path.insert(path.begin(), static_cast<size_t>(step.row()));
  return path;
}

// ---- ItemViewing ----

std::vector<std::shared_ptr<ItemBrowserNode>> ItemListView::selectedObjects() const {
  std::vector<std::shared_ptr<ItemBrowserNode>> items;
  if (!itemModel_ || !selectionModel()) return items;
  for (const QModelIndex& index : BrowserItemModel::selectedRows(*selectionModel()))
    if (auto node = itemModel_->nodeForIndex(index)) items.push_back(std::move(node));
  return items;
}

void ItemListView::setSelectedObjects(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  if (!itemModel_ || !selectionModel()) return;
  QItemSelection selection;
  for (const auto& item : items) {
    if (!item) continue;
    QModelIndex index = itemModel_->indexForNode(*item);
    if (index.isValid()) selection.select(index, index);
  }
  // One call for the whole selection replaces the old one in a single change. Rows widens the
  // first-column indexes to full rows, and an empty selection clears.
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::shared_ptr<ItemBrowserNode> ItemListView::itemAtEventLocation() const {
  return itemModel_ ? itemModel_->nodeForIndex(indexAt(eventLocation_)) : nullptr;
}

TimelineMap ItemListView::timelineMap() const {
  TimelineMap map;
  if (!itemModel_) return map;
  int width = viewport()->width();
  for (QModelIndex index = indexAt(QPoint(0, 0)); index.isValid(); index = indexBelow(index)) {
    QRect row = visualRect(index);
    // indexBelow continues past the bottom edge, so the walk ends at the first row outside the
    // viewport and its cost depends on the visible rows only.
    if (row.top() >= viewport()->height()) break;
    auto node = itemModel_->nodeForIndex(index);
    if (!node || node->isPlaceholder()) continue;
    auto identifier = node->likeItemIdentifier();
    if (!identifier) continue;
    map.push_back({identifier, {kTimelineInset, double(row.top()), width - kTimelineNarrowing, double(row.height())}});
  }
  return map;
}

// ---- ItemTreeViewing ----

std::vector<IndexPath> ItemListView::selectionIndexPaths() const {
  std::vector<IndexPath> paths;
  if (!selectionModel()) return paths;
  for (const QModelIndex& index : BrowserItemModel::selectedRows(*selectionModel()))
    paths.push_back(pathForIndex(index));
  return paths;
}

void ItemListView::setSelectionIndexPaths(const std::vector<IndexPath>& paths) {
  if (!selectionModel()) return;
  QItemSelection selection;
  for (const IndexPath& path : paths) {
    QModelIndex index = indexForPath(path);
    if (index.isValid()) selection.select(index, index);
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

size_t ItemListView::countOfArrangedChildren(const IndexPath& path) const {
  if (!model()) return 0;
  QModelIndex parent = path.empty() ? rootIndex() : indexForPath(path);
  // For an empty path an invalid root index is normal and means the top level. For any other path
  // it means that nothing is there, and rowCount would wrongly count the top-level rows.
  if (!path.empty() && !parent.isValid()) return 0;
  return static_cast<size_t>(model()->rowCount(parent));
}

void ItemListView::selectAll() { QTreeView::selectAll(); }

// ---- ItemOutlineViewing ----

size_t ItemListView::numberOfRows() const { return outlineRows().size(); }

std::shared_ptr<ItemBrowserNode> ItemListView::itemAtRow(size_t row) const {
  const auto& rows = outlineRows();
  return row < rows.size() && itemModel_ ? itemModel_->nodeForIndex(rows[row]) : nullptr;
}

bool ItemListView::isRowExpanded(size_t row) const {
  const auto& rows = outlineRows();
  return row < rows.size() && isExpanded(rows[row]);
}

void ItemListView::expandRow(size_t row) {
  const auto& rows = outlineRows();
  // A copy: expanding forgets the list.
  if (row < rows.size()) expand(QModelIndex(rows[row]));
}

void ItemListView::expandItem(const std::shared_ptr<ItemBrowserNode>& item) {
  if (!item || !itemModel_) return;
  // Looked up in the model and not in the row list, so the item may also lie inside a collapsed
  // folder.
  QModelIndex index = itemModel_->indexForNode(*item);
  if (index.isValid()) expand(index);
}

// ---- Events ----

void ItemListView::mousePressEvent(QMouseEvent* event) {
  // Stored first, because the base class changes the selection, which reaches the controller while
  // the press is still being handled.
  eventLocation_ = event->position().toPoint();
  QTreeView::mousePressEvent(event);
}

void ItemListView::mouseDoubleClickEvent(QMouseEvent* event) {
  eventLocation_ = event->position().toPoint();
  if (!controller_) {
    QTreeView::mouseDoubleClickEvent(event);
    return;
  }
  controller_->doubleClick();
  // The new root still loading shows only its placeholder: nothing stays selected.
  auto dataModel = controller_->dataModel();
  auto root = dataModel ? dataModel->itemBrowserRoot() : nullptr;
  if (root && root->hasPlaceholderChildren()) clearSelection();
}

void ItemListView::contextMenuEvent(QContextMenuEvent* event) {
  eventLocation_ = event->pos();
  // Comes before exec, which blocks until the menu is closed.
  if (controller_) controller_->selectAtMouseEvent();
  if (itemMenu_) itemMenu_->exec(event->globalPos());
}

void ItemListView::paintEvent(QPaintEvent* event) {
  QTreeView::paintEvent(event);
  announceVisibleRows();
}

void ItemListView::scrollContentsBy(int dx, int dy) {
  // The base class scrolls first, so a listener that asks for timelineMap gets the new places.
  // Nothing is compared here, since scrolling moves the timelines even when the same rows stay
  // visible.
  QTreeView::scrollContentsBy(dx, dy);
  if (timelinePositionsChanged_) timelinePositionsChanged_();
}

void ItemListView::announceVisibleRows() {
  if (!itemModel_) return;
  std::vector<FullyQualifiedIdentifierRef> shown;
  for (QModelIndex index = indexAt(QPoint(0, 0)); index.isValid(); index = indexBelow(index)) {
    if (visualRect(index).top() >= viewport()->height()) break;
    auto node = itemModel_->nodeForIndex(index);
    if (auto identifier = node ? node->likeItemIdentifier() : nullptr) shown.push_back(std::move(identifier));
  }
  auto same = [](const std::vector<FullyQualifiedIdentifierRef>& a, const std::vector<FullyQualifiedIdentifierRef>& b) {
    // Equal sizes keep b[k] in range below, and the entries can be dereferenced because rows
    // without an identifier were left out.
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k] != b[k] && !a[k]->isEqual(*b[k])) return false;
    return true;
  };
  if (previouslyDisplayedItems_ && same(*previouslyDisplayedItems_, shown)) return;
  // Stored before the callback, so that a paint it causes compares against the new rows.
  previouslyDisplayedItems_ = std::move(shown);
  if (timelinePositionsChanged_) timelinePositionsChanged_();
}

}  // namespace kavrell
