/*
 * Presents a tree of browser containers to Qt views as rows and columns. A branch holds the
 * arranged rows of one container, is made when something first asks for them, and serves as the
 * internal pointer of those rows' indexes. Container changes arrive through observations, are
 * compared with the shown rows and become Qt's remove, insert, data or layout signals. Drawing a
 * row through `data` is what starts its own observation. Rows must change only between the
 * matching begin and end calls, and a load requested during such a change is put off until later.
 */
#include "desktop/browser/views/BrowserItemModel.h"

#include <QColor>
#include <QFont>
#include <QSet>
#include <algorithm>
#include <unordered_set>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemSizeFormatter.h"
#include "desktop/browser/model/ResizableDateFormatter.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

// The largest size_t value. It means "not shown" as a result of `rowOf`, and in the comparator it
// places unknown nodes after all known ones.
constexpr size_t kNoRow = static_cast<size_t>(-1);
// Both tables are indexed by column number, so their order must match the column constants and
// each other.
constexpr std::array<const char*, BrowserItemModel::kColumnCount> kColumnIdentifiers = {"name",    "mod",  "create",
                                                                                        "capture", "kind", "size"};
constexpr std::array<const char*, BrowserItemModel::kColumnCount> kColumnTitles = {
    "Name", "Date Modified", "Date Created", "Date Captured", "Kind", "Size"};

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A missing date becomes an invalid QDateTime. Fractions of a millisecond are dropped.
QDateTime qtDate(const std::optional<PlistDate>& date) {
  if (!date) return {};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms);
}

// Runs of consecutive rows in an ascending list, as [first, last] pairs.
std::vector<std::pair<size_t, size_t>> runsOf(const std::vector<size_t>& rows) {
  // For example, rows {2, 3, 4, 7} give [2, 4] and [7, 7], so they need two remove or insert
  // signals instead of four. An empty list gives no runs.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t row : rows) {
    if (!runs.empty() && runs.back().second + 1 == row)
      runs.back().second = row;
    else
      runs.emplace_back(row, row);
  }
  return runs;
}

}  // namespace

// Marks a change of rows in progress for its scope.
class BrowserItemModel::ChangeScope {
 public:
  // A count instead of a flag lets scopes nest: the model counts as changing until the outermost
  // scope ends. `fetchMore` reads it.
  explicit ChangeScope(const BrowserItemModel& model) : model_(model) { ++model_.changing_; }
  ~ChangeScope() { --model_.changing_; }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  const BrowserItemModel& model_;
};

// The rows the model shows of one container: its visible children in the arranging
// order, the observation of its children, and the observations of the rows drawn.
class BrowserItemModel::Branch {
 public:
  // Indexes and observers keep the branch's bare address, which is why it is neither copied nor
  // moved and lives behind a unique_ptr.
  Branch(std::shared_ptr<ItemBrowserContainer> shown, Branch* above) : container(std::move(shown)), parent(above) {}
  ~Branch() {
    if (progressObserver) NotificationCenter::defaultCenter().removeObserver(progressObserver);
  }
  Branch(const Branch&) = delete;
  Branch& operator=(const Branch&) = delete;

  // Finds a node's row through a hash index that is rebuilt on the first lookup after a change. A
  // series of lookups between changes thus costs one pass over the rows, not one pass each. The
  // node pointer is only compared, so asking for a node that is gone is allowed and gives kNoRow.
  size_t rowOf(const ItemBrowserNode* node) {
    if (rowIndexStale) {
      rowIndex.clear();
      rowIndex.reserve(rows.size());
      for (size_t k = 0; k < rows.size(); ++k) rowIndex.emplace(rows[k].get(), k);
      rowIndexStale = false;
    }
    auto found = rowIndex.find(node);
    return found == rowIndex.end() ? kNoRow : found->second;
  }
  // Must follow each change of `rows`, or `rowOf` would answer with old positions.
  void rowsChanged() { rowIndexStale = true; }

  // The shared pointer keeps the container alive for as long as its branch exists.
  std::shared_ptr<ItemBrowserContainer> container;
  Branch* parent;  // nullptr for the root's branch
  std::vector<ItemBrowserNode::Ref> rows;
  ObservationToken childToken;
  NotificationCenter::Observer progressObserver = 0;
  // Keyed by node. An entry means that the row is already followed, and erasing it ends both
  // observations.
  std::unordered_map<const ItemBrowserNode*, std::array<ObservationToken, 2>> rowTokens;

 private:
  std::unordered_map<const ItemBrowserNode*, size_t> rowIndex;
  bool rowIndexStale = true;
};

BrowserItemModel::BrowserItemModel(QObject* parent) : QAbstractItemModel(parent) {}

BrowserItemModel::~BrowserItemModel() {
  // Observations end before the containers they watch may go.
  branches_.clear();
  sortToken_.invalidate();
}

// Replaces the whole tree. The old branches and the sort observation are dropped before `root_`
// changes, so no callback for the old tree can reach the new one. A null root leaves an empty
// model.
void BrowserItemModel::setRootContainer(std::shared_ptr<ItemBrowserContainer> root) {
  ChangeScope changing(*this);
  beginResetModel();
  branches_.clear();
  sortToken_.invalidate();
  root_ = std::move(root);
  if (root_) {
    if (auto dataModel = root_->dataModel())
      sortToken_ = dataModel->observe("itemSortComparator", [this](const KeyValueChange&) { sortOrderChanged(); });
  }
  endResetModel();
}

// ---- Nodes and indexes ----

std::shared_ptr<ItemBrowserNode> BrowserItemModel::nodeForIndex(const QModelIndex& index) const {
  // The model is checked first, because the internal pointer of another model's index is not a
  // Branch. A row past the end gives null.
  if (!index.isValid() || index.model() != this) return nullptr;
  auto* branch = static_cast<Branch*>(index.internalPointer());
  auto row = static_cast<size_t>(index.row());
  return row < branch->rows.size() ? branch->rows[row] : nullptr;
}

// Climbs from the node to the root, then walks back down looking up each link's row. For a node b
// inside a, the chain is {b, a}: a is looked up in the root's branch, then b in a's branch.
// Branches missing on the way are made, but nothing is loaded, so a node whose ancestors' children
// are not shown gives an invalid index. So do the root itself and a node outside this tree.
QModelIndex BrowserItemModel::indexForNode(const ItemBrowserNode& node) const {
  if (!root_) return {};
  std::vector<const ItemBrowserNode*> chain;  // the node, then its ancestors below the root
  const ItemBrowserNode* step = &node;
  std::shared_ptr<ItemBrowserContainer> above;
  while (step != root_.get()) {
    chain.push_back(step);
    // `above` owns the ancestor that `step` points to, so the pointer stays good for the next turn
    // of the loop.
    above = step->parent();
    if (!above) return {};
    step = above.get();
  }
  Branch* branch = &rootBranch();
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    size_t row = branch->rowOf(*link);
    if (row == kNoRow) return {};
    if (*link == &node) return createIndex(static_cast<int>(row), 0, branch);
    auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(branch->rows[row]);
    if (!container) return {};
    branch = branchForContainer(container, branch);
  }
  return {};
}

// Lists the rows from the top level down: the third child of the first item gives {0, 2}. An
// invalid index gives an empty path, which `indexForPath` turns back into an invalid index.
IndexPath BrowserItemModel::pathForIndex(const QModelIndex& index) {
  IndexPath path;
  for (QModelIndex step = index; step.isValid(); step = step.parent())
    path.insert(path.begin(), static_cast<size_t>(step.row()));
  return path;
}

QModelIndex BrowserItemModel::indexForPath(const IndexPath& path) const {
  QModelIndex at;
  for (size_t row : path) {
    at = index(static_cast<int>(row), 0, at);
    // The walk must stop here, since `index` takes an invalid parent for the root and would go on
    // from the top level.
    if (!at.isValid()) return {};
  }
  return at;
}

const char* BrowserItemModel::columnIdentifier(int column) {
  return column >= 0 && column < kColumnCount ? kColumnIdentifiers[static_cast<size_t>(column)] : nullptr;
}

// An unknown identifier gives -1, for which `columnIdentifier` in turn gives null.
int BrowserItemModel::columnForIdentifier(const std::string& identifier) {
  for (int column = 0; column < kColumnCount; ++column)
    if (identifier == kColumnIdentifiers[static_cast<size_t>(column)]) return column;
  return -1;
}

// A selected row appears in the selection once per selected column. Reducing each index to column
// 0 and keeping the first occurrence gives one index per row, in the order the selection lists
// them.
QModelIndexList BrowserItemModel::selectedRows(const QItemSelectionModel& selection) {
  QModelIndexList rows;
  QSet<QPersistentModelIndex> seen;
  for (const QModelIndex& index : selection.selectedIndexes()) {
    QModelIndex row = index.siblingAtColumn(0);
    if (!seen.contains(row)) {
      seen.insert(row);
      rows.append(row);
    }
  }
  return rows;
}

// 0 is for an item that is not deleted. 1 and 2 are the two styles for deleted items.
int BrowserItemModel::backgroundSelector(const ItemBrowserNode& node) {
  if (!node.isDeleted()) return 0;
  return node.alternateDeleteStyle() ? 2 : 1;
}

// ---- Branches ----

BrowserItemModel::Branch& BrowserItemModel::rootBranch() const { return *branchForContainer(root_, nullptr); }

// Returns the container's branch, making it on first use. A new branch takes only the children
// already loaded. `parentBranch` counts only when the branch is made: a branch that exists keeps
// its parent.
BrowserItemModel::Branch* BrowserItemModel::branchForContainer(const std::shared_ptr<ItemBrowserContainer>& container,
                                                               Branch* parentBranch) const {
  auto found = branches_.find(container.get());
  if (found != branches_.end()) return found->second.get();
  auto branch = std::make_unique<Branch>(container, parentBranch);
  Branch* made = branch.get();
  made->rows = container->loadedChildNodes();
  // The same list can serve as both rows and container order, because the comparator copies the
  // positions into its own table before the sort begins.
  arrangeRows(made->rows, made->rows);
  auto* self = const_cast<BrowserItemModel*>(this);
  // The callback holds the branch's bare address. The token belongs to that branch, so the
  // observation ends with it.
  made->childToken = container->observe(
      "childNodes", [self, made](const KeyValueChange& change) { self->followChildren(*made, change); });
  branches_.emplace(container.get(), std::move(branch));
  return made;
}

// An invalid index stands for the root. Plain items and leaf containers have no branch, so they
// show no rows below them.
BrowserItemModel::Branch* BrowserItemModel::childBranchForIndex(const QModelIndex& index) const {
  if (!index.isValid()) return root_ ? &rootBranch() : nullptr;
  auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(nodeForIndex(index));
  if (!container || container->isLeaf()) return nullptr;
  return branchForContainer(container, static_cast<Branch*>(index.internalPointer()));
}

// The row is looked up afresh in the parent branch, so the answer stays right after rows move. The
// root's branch gives an invalid index, which Qt reads as the top level.
QModelIndex BrowserItemModel::indexOfBranch(const Branch& branch) const {
  if (!branch.parent) return {};
  size_t row = branch.parent->rowOf(branch.container.get());
  return row == kNoRow ? QModelIndex() : createIndex(static_cast<int>(row), 0, branch.parent);
}

void BrowserItemModel::dropBranch(const ItemBrowserNode* container) {
  auto found = branches_.find(container);
  if (found == branches_.end()) return;
  // The entry leaves the map before the recursion, which erases other entries, while the local
  // pointer keeps the rows alive for the loop below. Nodes without a branch return at once, so the
  // walk enters only the parts that were opened.
  std::unique_ptr<Branch> branch = std::move(found->second);
  branches_.erase(found);
  for (const auto& row : branch->rows) dropBranch(row.get());
}

void BrowserItemModel::dropBranchesBelow(Branch& branch, const std::vector<ItemBrowserNode::Ref>& removed) {
  for (const auto& node : removed) {
    // Tokens are keyed by address, so one left behind could make a later node at the same address
    // look already followed.
    branch.rowTokens.erase(node.get());
    dropBranch(node.get());
  }
}

// ---- Following the containers ----

void BrowserItemModel::arrangeRows(std::vector<ItemBrowserNode::Ref>& rows,
                                   const std::vector<ItemBrowserNode::Ref>& containerOrder) const {
  // The data model gets the first chance to sort. Only when it reports that it did not are the
  // rows sorted here, stably, so equal rows keep their order.
  auto dataModel = root_ ? root_->dataModel() : nullptr;
  if (dataModel && dataModel->sortItems(rows)) return;
  Comparator order = arrangingComparator(containerOrder);
  std::stable_sort(rows.begin(), rows.end(),
                   [&order](const ItemBrowserNode::Ref& a, const ItemBrowserNode::Ref& b) { return order(*a, *b); });
}

// Uses the data model's comparator if there is one, otherwise the position in `containerOrder`.
// The position table is shared by the copies of the returned function and outlives this call.
BrowserItemModel::Comparator BrowserItemModel::arrangingComparator(
    const std::vector<ItemBrowserNode::Ref>& containerOrder) const {
  auto dataModel = root_ ? root_->dataModel() : nullptr;
  if (auto sort = dataModel ? dataModel->itemSortComparator() : nullptr)
    return [sort](const ItemBrowserNode& a, const ItemBrowserNode& b) { return sort(a, b); };
  auto positions = std::make_shared<std::unordered_map<const ItemBrowserNode*, size_t>>();
  for (size_t k = 0; k < containerOrder.size(); ++k) positions->emplace(containerOrder[k].get(), k);
  return [positions](const ItemBrowserNode& a, const ItemBrowserNode& b) {
    auto pa = positions->find(&a);
    auto pb = positions->find(&b);
    return (pa == positions->end() ? kNoRow : pa->second) < (pb == positions->end() ? kNoRow : pb->second);
  };
}

// Brings the rows in line with the container by comparing nodes, not by replaying the change's
// indexes, which count in the container's order and not in the arranged one. Kept nodes keep their
// rows, and with them their selection and expansion. Removal comes before insertion, so that new
// rows are placed among rows that stay.
void BrowserItemModel::followChildren(Branch& branch, const KeyValueChange& change) {
  // A prior notice announces a change still to come; the notice after it does the work.
  if (change.isPrior) return;
  std::vector<ItemBrowserNode::Ref> current = branch.container->loadedChildNodes();
  std::unordered_set<const ItemBrowserNode*> present;
  present.reserve(current.size());
  for (const auto& node : current) present.insert(node.get());
  std::vector<size_t> gone;
  for (size_t row = 0; row < branch.rows.size(); ++row)
    if (!present.count(branch.rows[row].get())) gone.push_back(row);
  removeBranchRows(branch, gone);

  // Collected only after the removal, so it holds just the kept nodes.
  std::unordered_set<const ItemBrowserNode*> shown;
  shown.reserve(branch.rows.size());
  for (const auto& node : branch.rows) shown.insert(node.get());
  std::vector<ItemBrowserNode::Ref> added;
  for (const auto& node : current)
    if (!shown.count(node.get())) added.push_back(node);
  Comparator before = arrangingComparator(current);
  insertBranchRows(branch, std::move(added), before);

  if (change.kind == KeyValueChangeKind::Replacement) {
    // A node kept across layers may now sort elsewhere.
    for (size_t index : change.indexes)
      if (index < current.size()) rowValuesChanged(branch, current[index].get());
    auto byNode = [&before](const ItemBrowserNode::Ref& a, const ItemBrowserNode::Ref& b) { return before(*a, *b); };
    // The check avoids a layout change for all views when the replacement left the order intact.
    if (!std::is_sorted(branch.rows.begin(), branch.rows.end(), byNode)) rearrange(&branch);
  }
}

// `rows` must be ascending and numbered as they stand before the removal.
void BrowserItemModel::removeBranchRows(Branch& branch, const std::vector<size_t>& rows) {
  if (rows.empty()) return;
  ChangeScope changing(*this);
  QModelIndex parent = indexOfBranch(branch);
  std::vector<ItemBrowserNode::Ref> removed;
  auto runs = runsOf(rows);
  // Runs go from last to first, so the numbers of those still waiting stay right. For rows {1, 2,
  // 5}, row 5 goes first and then 1 to 2; in the other order, row 5 would have become row 3 by its
  // turn.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    beginRemoveRows(parent, static_cast<int>(run->first), static_cast<int>(run->second));
    auto first = branch.rows.begin() + static_cast<std::ptrdiff_t>(run->first);
    auto last = branch.rows.begin() + static_cast<std::ptrdiff_t>(run->second + 1);
    // Keeps the removed nodes alive until their branches and tokens are dropped below.
    removed.insert(removed.end(), first, last);
    branch.rows.erase(first, last);
    // Comes before the end signal, because its handlers may look up rows at once.
    branch.rowsChanged();
    endRemoveRows();
  }
  // Only now: the removal above still asked the removed rows' children for their parent.
  dropBranchesBelow(branch, removed);
}

// Sorts the new nodes, merges them into the shown rows and announces each run of neighbours once.
// `before` must agree with the order the rows are already in.
void BrowserItemModel::insertBranchRows(Branch& branch, std::vector<ItemBrowserNode::Ref> added,
                                        const Comparator& before) {
  if (added.empty()) return;
  arrangeRows(added, branch.container->loadedChildNodes());
  // The final positions of the added rows: each goes after the shown rows not after it.
  std::vector<size_t> positions;
  positions.reserve(added.size());
  // `shown` only moves forward, since both lists are sorted. With B and D shown and A and C added,
  // A stops at 0 and gets 0 + 0 = 0, while C passes B and gets 1 + 1 = 2, giving A, B, C, D.
  // Adding k counts the new rows placed earlier.
  size_t shown = 0;
  for (size_t k = 0; k < added.size(); ++k) {
    while (shown < branch.rows.size() && !before(*added[k], *branch.rows[shown])) ++shown;
    positions.push_back(shown + k);
  }
  ChangeScope changing(*this);
  QModelIndex parent = indexOfBranch(branch);
  size_t next = 0;
  // Positions are final ones, so runs must go in from first to last: each relies on the earlier
  // runs being in place.
  for (const auto& [first, last] : runsOf(positions)) {
    beginInsertRows(parent, static_cast<int>(first), static_cast<int>(last));
    size_t count = last - first + 1;
    branch.rows.insert(branch.rows.begin() + static_cast<std::ptrdiff_t>(first),
                       added.begin() + static_cast<std::ptrdiff_t>(next),
                       added.begin() + static_cast<std::ptrdiff_t>(next + count));
    next += count;
    branch.rowsChanged();
    endInsertRows();
  }
}

// Sorts one branch again, or all of them when `only` is null, and carries the views' persistent
// indexes along, so selection and expansion stay on their items.
void BrowserItemModel::rearrange(Branch* only) {
  ChangeScope changing(*this);
  QList<QPersistentModelIndex> parents;
  // For the root's branch this adds an invalid index, meaning the top level. An empty list tells
  // views that the whole model may change.
  if (only) parents.append(indexOfBranch(*only));
  emit layoutAboutToBeChanged(parents, QAbstractItemModel::VerticalSortHint);
  QModelIndexList before = persistentIndexList();
  // An index knows only its row number, which the sort makes stale, so the branch and node are
  // noted beforehand.
  std::vector<std::pair<Branch*, const ItemBrowserNode*>> held;
  held.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& index : before) {
    auto node = nodeForIndex(index);
    held.emplace_back(static_cast<Branch*>(index.internalPointer()), node.get());
  }
  auto sortBranch = [this](Branch& branch) {
    arrangeRows(branch.rows, branch.container->loadedChildNodes());
    branch.rowsChanged();
  };
  if (only)
    sortBranch(*only);
  else
    for (auto& entry : branches_) sortBranch(*entry.second);
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype k = 0; k < before.size(); ++k) {
    auto [branch, node] = held[static_cast<size_t>(k)];
    size_t row = node ? branch->rowOf(node) : kNoRow;
    // The column is kept. An index whose node cannot be found becomes invalid.
    after.append(row == kNoRow ? QModelIndex() : createIndex(static_cast<int>(row), before[k].column(), branch));
  }
  changePersistentIndexList(before, after);
  emit layoutChanged(parents, QAbstractItemModel::VerticalSortHint);
}

void BrowserItemModel::sortOrderChanged() { rearrange(nullptr); }

// Announces the whole row without naming roles, so views treat all of its data as changed. A node
// no longer shown is ignored.
void BrowserItemModel::rowValuesChanged(Branch& branch, const ItemBrowserNode* node) {
  size_t row = branch.rowOf(node);
  if (row == kNoRow) return;
  emit dataChanged(createIndex(static_cast<int>(row), 0, &branch),
                   createIndex(static_cast<int>(row), kColumnCount - 1, &branch));
}

// Names only the progress role, so a view need not ask for the rest of the placeholder's data
// again.
void BrowserItemModel::loadProgressChanged(Branch& branch) {
  for (size_t row = 0; row < branch.rows.size(); ++row) {
    if (!branch.rows[row]->isPlaceholder()) continue;
    emit dataChanged(createIndex(static_cast<int>(row), 0, &branch),
                     createIndex(static_cast<int>(row), kColumnCount - 1, &branch), {LoadProgressRole});
  }
}

// Starts following a row on its first use and does nothing on later calls. Ordinary rows get their
// own observations, while a placeholder needs only one progress observer per branch.
void BrowserItemModel::observeRow(Branch& branch, const ItemBrowserNode::Ref& node) const {
  auto* self = const_cast<BrowserItemModel*>(this);
  Branch* holder = &branch;
  if (node->isPlaceholder()) {
    if (branch.progressObserver) return;
    // The container posts its progress on the main thread while the placeholder shows,
    // and "done" once the children replaced it.
    branch.progressObserver = NotificationCenter::defaultCenter().addObserver(
        ItemBrowserContainer::kProgressNotification, static_cast<const void*>(branch.container.get()),
        [self, holder](const Notification& notification) {
          auto done = notification.userInfo.find(ItemBrowserContainer::kDoneKey);
          if (done != notification.userInfo.end() && done->second.boolValue()) {
            NotificationCenter::defaultCenter().removeObserver(holder->progressObserver);
            holder->progressObserver = 0;
            return;
          }
          self->loadProgressChanged(*holder);
        });
    return;
  }
  if (branch.rowTokens.count(node.get())) return;
  // The callback uses the node only as a lookup key and does not own it, so following a row does
  // not keep its node alive.
  const ItemBrowserNode* key = node.get();
  auto changed = [self, holder, key](const KeyValueChange& change) {
    if (!change.isPrior) self->rowValuesChanged(*holder, key);
  };
  // "displayName" follows the search state, the search counts and a new layer.
  branch.rowTokens.emplace(key, std::array<ObservationToken, 2>{node->observe("displayName", changed),
                                                                node->observe("expedientIconPackage", changed)});
}

// ---- QAbstractItemModel ----

QModelIndex BrowserItemModel::index(int row, int column, const QModelIndex& parent) const {
  // Only column 0 has children, and the row, child count and fetch methods keep to the same rule.
  if (row < 0 || column < 0 || column >= kColumnCount || parent.column() > 0) return {};
  Branch* branch = childBranchForIndex(parent);
  if (!branch || static_cast<size_t>(row) >= branch->rows.size()) return {};
  return createIndex(row, column, branch);
}

QModelIndex BrowserItemModel::parent(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  // The internal pointer is the branch that holds the row, so siblings share one parent without a
  // search up the tree.
  return indexOfBranch(*static_cast<Branch*>(index.internalPointer()));
}

// Counts the rows shown now. It may make the branch but does not start a load.
int BrowserItemModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  Branch* branch = childBranchForIndex(parent);
  return branch ? static_cast<int>(branch->rows.size()) : 0;
}

int BrowserItemModel::columnCount(const QModelIndex& parent) const { return parent.column() > 0 ? 0 : kColumnCount; }

bool BrowserItemModel::hasChildren(const QModelIndex& parent) const {
  if (parent.column() > 0) return false;
  if (!parent.isValid()) return root_ != nullptr && (!rootBranch().rows.empty() || canFetchMore(parent));
  auto node = nodeForIndex(parent);
  // A folder answers yes before its children are loaded, so a view can offer to expand it. It may
  // turn out to be empty.
  return node && node->isContainer() && !node->isLeaf();
}

bool BrowserItemModel::canFetchMore(const QModelIndex& parent) const {
  if (parent.column() > 0) return false;
  std::shared_ptr<ItemBrowserContainer> container =
      parent.isValid() ? std::dynamic_pointer_cast<ItemBrowserContainer>(nodeForIndex(parent)) : root_;
  // A load that is running or finished also fails this test, so asking again does not start a
  // second one.
  if (!container || container->childLoadState() != ItemBrowserContainer::kNotLoaded) return false;
  // The shown root is opened whatever it is: the archive's top counts as a leaf (it is
  // no folder) but its owners are what the window shows first.
  return !parent.isValid() || !container->isLeaf();
}

void BrowserItemModel::fetchMore(const QModelIndex& parent) {
  // Checked here too because a postponed call arrives later, when the children may already be
  // loading.
  if (!canFetchMore(parent)) return;
  // The persistent index follows its row if rows move before the queued call runs. `top` is noted
  // separately, because an invalid index could otherwise mean either the root or a row removed in
  // the meantime.
  if (changing_ > 0) {
    // Asked from a handler of a change of rows: a load that ends at once would change
    // rows inside that change, so it starts once the change is over.
    QMetaObject::invokeMethod(
        this,
        [this, later = QPersistentModelIndex(parent), top = !parent.isValid()] {
          if (top || later.isValid()) fetchMore(later);
        },
        Qt::QueuedConnection);
    return;
  }
  // The branch observes the container before its loading announces the children.
  if (Branch* branch = childBranchForIndex(parent)) branch->container->loadChildren();
}

QString BrowserItemModel::dateText(const std::optional<PlistDate>& date) const {
  if (!date) return {};
  // The formatter is made for the first date shown and then reused. Its width is the medium one,
  // from an approximate measure, and does not follow the column's real width.
  if (!dateFormatter_) {
    ResizableDateWidths widths = ResizableDateFormatter::widthsMeasuredBy(ResizableDateFormatter::approximateTextWidth);
    dateFormatter_ = std::make_unique<ResizableDateFormatter>(widths);
    dateFormatter_->setWidth(widths.mediumWidth);
  }
  return qt(dateFormatter_->stringForDate(*date));
}

// Answers for one cell or role. Besides returning a value, it makes sure that the row is followed,
// so later changes of what was shown reach the view.
QVariant BrowserItemModel::data(const QModelIndex& index, int role) const {
  auto node = nodeForIndex(index);
  if (!node) return {};
  // The list view asks this of every new row: answered without following the row, which
  // is followed once something of it is shown.
  if (role == PlaceholderRole && !node->isPlaceholder()) return false;
  auto* branch = static_cast<Branch*>(index.internalPointer());
  observeRow(*branch, node);
  // Null for a plain item, for which the container roles below answer with zero or empty values.
  auto* container = dynamic_cast<ItemBrowserContainer*>(node.get());
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kNameColumn:
          return qt(node->displayName());
        case kModColumn:
          return dateText(node->modifyDate());
        case kCreateColumn:
          return dateText(node->createDate());
        case kCaptureColumn:
          return dateText(node->captureDate());
        case kKindColumn:
          return qt(node->kind());
        default:
          // The size column. A placeholder has no size to show, so its cell stays blank.
          return node->isPlaceholder() ? QString() : qt(ItemSizeFormatter::stringForSize(node->aggregateSize()));
      }
    case Qt::ForegroundRole:
      if (node->searchState() == ItemBrowserNode::kNameDoesNotMatch) return QColor(Qt::gray);
      return {};
    case Qt::FontRole:
      if (node->isExcluded()) {
        QFont font;
        font.setStrikeOut(true);
        return font;
      }
      return {};
    case NodeRole:
      // The variant shares ownership, so the node stays valid for its holder even after the row is
      // removed.
      return QVariant::fromValue(node);
    case NameRole:
      return qt(node->displayName());
    case ModifyDateRole:
      return qtDate(node->modifyDate());
    case CreateDateRole:
      return qtDate(node->createDate());
    case CaptureDateRole:
      return qtDate(node->captureDate());
    case KindRole:
      return qt(node->kind());
    case SizeRole:
      return static_cast<qint64>(node->aggregateSize());
    case SizeTextRole:
      return qt(ItemSizeFormatter::stringForSize(node->aggregateSize()));
    case IconNumberRole: {
      int32_t number = node->iconPackageNumber();
      // A package number of 0 means there is none yet, so the placeholder's number is given
      // instead.
      return number != 0 ? number : node->placeholderIconPackageNumber();
    }
    case IconDataRole: {
      IconData image = node->iconImageForIconSize(0);
      if (!image) return QByteArray();
      // QByteArray copies the bytes, so the result does not depend on `image` staying alive.
      return QByteArray(reinterpret_cast<const char*>(image->data()), static_cast<qsizetype>(image->size()));
    }
    case BackgroundSelectorRole:
      return backgroundSelector(*node);
    case ExcludedRole:
      return node->isExcluded();
    case SearchStateRole:
      return node->searchState();
    case ContainerSearchStateRole:
      return container ? container->containerSearchState() : 0;
    case SearchHitsRole:
      return static_cast<qint64>(container ? container->searchHits() : 0);
    case SearchHitsTextRole:
      return container ? qt(container->displaySearchHits()) : QString();
    case SearchProgressRole:
      return container ? container->searchProgress() : 0.0;
    case PlaceholderRole:
      return node->isPlaceholder();
    case LoadProgressRole: {
      // A placeholder reports the progress of the container it sits in, whose children it stands
      // for. A container reports its own, and a plain item counts as complete.
      if (node->isPlaceholder()) return branch->container->loadingChildNodesProgress();
      return container ? container->loadingChildNodesProgress() : 1.0;
    }
    default:
      return {};
  }
}

QVariant BrowserItemModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  if (role == Qt::DisplayRole) return QString(kColumnTitles[static_cast<size_t>(section)]);
  return {};
}

Qt::ItemFlags BrowserItemModel::flags(const QModelIndex& index) const {
  auto node = nodeForIndex(index);
  if (!node) return Qt::NoItemFlags;
  // A placeholder row only stands for rows to come.
  if (node->isPlaceholder()) return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Matches `childBranchForIndex`: rows that get no branch are marked as childless, so views need
  // not ask.
  if (!node->isContainer() || node->isLeaf()) flags |= Qt::ItemNeverHasChildren;
  return flags;
}

QHash<int, QByteArray> BrowserItemModel::roleNames() const {
  // Starts from Qt's own names, so the standard roles stay available beside the ones added here.
  QHash<int, QByteArray> names = QAbstractItemModel::roleNames();
  names.insert(NodeRole, "node");
  names.insert(NameRole, "name");
  names.insert(ModifyDateRole, "modifyDate");
  names.insert(CreateDateRole, "createDate");
  names.insert(CaptureDateRole, "captureDate");
  names.insert(KindRole, "kind");
  names.insert(SizeRole, "size");
  names.insert(SizeTextRole, "sizeText");
  names.insert(IconNumberRole, "iconNumber");
  names.insert(IconDataRole, "iconData");
  names.insert(BackgroundSelectorRole, "backgroundSelector");
  names.insert(ExcludedRole, "excluded");
  names.insert(SearchStateRole, "searchState");
  names.insert(ContainerSearchStateRole, "containerSearchState");
  names.insert(SearchHitsRole, "searchHits");
  names.insert(SearchHitsTextRole, "searchHitsText");
  names.insert(SearchProgressRole, "searchProgress");
  names.insert(PlaceholderRole, "placeholder");
  names.insert(LoadProgressRole, "loadProgress");
  return names;
}

}  // namespace kavrell
