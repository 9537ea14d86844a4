/*
 * Keeps a table view in step with an item array that the delegate supplies, and makes additions
 * and removals undoable. Panel choices, drops and removals follow one path: copy the current
 * paths, change the array, then let registerItemsChange compare the two states and record the old
 * one. The array reports changes through an observer, which reloads the model and the table.
 * activeItemArray is the point where a new array is adopted and the observer moved to it, so the
 * code that reads or edits items goes through it.
 */
#include "desktop/browser/views/ItemTableViewController.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMimeData>
#include <QUrl>
#include <algorithm>
#include <set>

#include "desktop/browser/views/ItemTableItemModel.h"
#include "desktop/shell/model/PanelRequest.h"
#include "desktop/shell/model/UndoManager.h"
#include "foundation/Logr.h"

namespace kavrell {

ItemTableViewController::ItemTableViewController(QTableView* tableView, QObject* parent)
    : ResizingTableViewController(tableView, parent) {
  model_ = new ItemTableItemModel(*this, this);
  tableView->setModel(model_);
  tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  tableView->setAcceptDrops(true);
  tableView->setDragDropMode(QAbstractItemView::DropOnly);
  tableView->setDefaultDropAction(Qt::CopyAction);
  tableView->setDropIndicatorShown(true);
}

ItemTableViewController::~ItemTableViewController() {
  // The array is shared and may outlive this controller, so the observer must not stay behind on
  // it.
  if (activeItemArray_) activeItemArray_->removeChangeObserver(observer_);
}

std::shared_ptr<MinimalItemArray> ItemTableViewController::activeItemArray() {
  std::shared_ptr<MinimalItemArray> current = delegate_ != nullptr ? delegate_->itemSourceForTable(*this) : nullptr;
  // With no delegate or no source an empty array stands in, so callers need no null check.
  if (!current) current = std::make_shared<MinimalItemArray>();
  if (current != activeItemArray_) {
    // The old array must be released first, since observer_ is about to be overwritten with the
    // new registration.
    if (activeItemArray_) activeItemArray_->removeChangeObserver(observer_);
    activeItemArray_ = current;
    QPointer<ItemTableViewController> self(this);
    observer_ = activeItemArray_->addChangeObserver([self] {
      if (self != nullptr) self->activeItemArrayDidChange();
    });
  }
  return activeItemArray_;
}

std::shared_ptr<UndoManager> ItemTableViewController::undoManager() const {
  return delegate_ != nullptr ? delegate_->undoManager() : nullptr;
}

// Counts the array adopted last without asking the delegate, so it gives 0 until activeItemArray
// has run once.
int ItemTableViewController::numberOfRows() const { return activeItemArray_ ? int(activeItemArray_->count()) : 0; }

void ItemTableViewController::activeItemArrayDidChange() {
  model_->reload();
  reloadTableData();
}

// Records no undo step; addPanelChoice and acceptDrop do that around the call.
void ItemTableViewController::addURLs(const PlistArray& items) { activeItemArray()->addURLs(items); }

void ItemTableViewController::removeItems(const MinimalItemArray::IndexSet& indexes) {
  activeItemArray()->removeItems(indexes);
}

void ItemTableViewController::doAddItems(QObject*) {
  PanelRequest panel = PanelRequest::openPanel();
  panel.title = kPanelTitle;
  panel.prompt = kPanelPrompt;
  panel.canChooseFiles = true;
  panel.canChooseDirectories = true;
  panel.allowsMultipleSelection = true;
  panel.resolvesAliases = true;
  // The Alt key is read once, as the panel is set up; pressing it later does not change this
  // setting.
  panel.showsHiddenFiles = (QApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0;
  QPointer<ItemTableViewController> self(this);
  QWidget* window = tableView() != nullptr ? tableView()->window() : nullptr;
  // The answer arrives through a callback, by which time the controller may be gone; the QPointer
  // then reads null and the choice is dropped.
  panel.beginSheet(static_cast<const QWidget*>(window), [self](long response, const PanelRequest& chosen) {
    if (self != nullptr && response == kPanelOKResponse) self->addPanelChoice(chosen.paths);
  });
}

void ItemTableViewController::addPanelChoice(const std::vector<std::string>& paths) {
  // Must be copied before the array changes, as it is both the state to restore and the basis for
  // deciding whether anything changed.
  const std::vector<WBPathRef> previous = activeItemArray()->paths();
  PlistArray items;
  for (const std::string& path : paths) items.emplace_back(path);
  addURLs(items);
  registerItemsChange(previous, kAddItemsAction);
}

void ItemTableViewController::doRemoveSelectedItems(QObject*) {
  if (tableView() == nullptr || tableView()->selectionModel() == nullptr) return;
  MinimalItemArray::IndexSet rows;
  for (const QModelIndex& index : tableView()->selectionModel()->selectedRows()) rows.insert(size_t(index.row()));
  if (rows.empty()) return;
  const std::vector<WBPathRef> previous = activeItemArray()->paths();
  removeItems(rows);
  // Selected row numbers refer to the rows before the removal and would otherwise point at
  // different items.
  tableView()->clearSelection();
  registerItemsChange(previous, kRemoveItemsAction);
}

bool ItemTableViewController::acceptDrop(const QMimeData& data) {
  if (!data.hasFormat(QStringLiteral("text/uri-list"))) return false;
  PlistArray items;
  // Remote URLs are skipped one by one: two local files and one web address add two items, and the
  // drop still succeeds.
  for (const QUrl& url : data.urls())
    if (url.isLocalFile()) items.emplace_back(url.toLocalFile().toStdString());
  // A drag that announces files but carries none (or only remote ones) adds nothing.
  if (items.empty()) {
    Logr::log(kLogDebug, "Dropped items refused: the drag announces file names but holds no local file");
    return false;
  }
  const std::vector<WBPathRef> previous = activeItemArray()->paths();
  addURLs(items);
  registerItemsChange(previous, kAddItemsAction);
  return true;
}

namespace {

bool samePaths(const std::vector<WBPathRef>& a, const std::vector<WBPathRef>& b) {
  // Order and length count, so a reordering is a change. A null reference equals nothing, not even
  // another null.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const WBPathRef& x, const WBPathRef& y) { return x && y && x->path() == y->path(); });
}

}  // namespace

// Call this after the change, since it compares the earlier paths with the array as it is now. If
// they are equal, for instance when nothing was actually added, no undo step appears.
void ItemTableViewController::registerItemsChange(const std::vector<WBPathRef>& previous, const std::string& action) {
  auto undo = undoManager();
  if (!undo || samePaths(previous, activeItemArray()->paths())) return;
  QPointer<ItemTableViewController> self(this);
  undo->registerUndo(this, [self, previous] {
    if (self != nullptr) self->undoItems(previous);
  });
  undo->setActionName(action);
}

void ItemTableViewController::undoItems(const std::vector<WBPathRef>& paths) {
  auto items = activeItemArray();
  // Read before setPaths, or the state being replaced would be lost. After adding B to [A], undo
  // restores [A] and registers [A, B]; redo then restores [A, B] and registers [A].
  const std::vector<WBPathRef> replaced = items->paths();
  items->setPaths(paths);
  // Registered while undoing, this becomes the redo step (and the reverse).
  if (auto undo = undoManager()) {
    QPointer<ItemTableViewController> self(this);
    undo->registerUndo(this, [self, replaced] {
      if (self != nullptr) self->undoItems(replaced);
    });
  }
}

}  // namespace kavrell
