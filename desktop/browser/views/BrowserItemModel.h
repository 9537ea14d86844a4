// BrowserItemModel: the one Qt item model of the item views (icons, list, columns) over
// the tree of browser containers below a root. A container's rows are its visible
// children (childNodes) in their order; the "Collating…" placeholder of a container
// still loading is a row of its own, which cannot be selected. The model mirrors each
// container it has shown and follows the container's announced changes of childNodes:
// insertions, removals and replacements become beginInsertRows/endInsertRows,
// beginRemoveRows/endRemoveRows and dataChanged; a whole new list becomes the removal of
// the old rows and the insertion of the new ones. Changes of a shown row's values (name,
// search state and counts, icon, a new layer) become dataChanged, and so does a loading
// container's progress for its placeholder row.
//
// Children are read lazily: rowCount never loads; canFetchMore is true for a container
// that has not started loading, and fetchMore starts the container's own loading (its
// loader runs on a global queue; the main thread waits for it at most the container's
// short load wait, then shows the placeholder until it ends).
//
// Ownership and threads: main thread only. The model holds the root and, through its
// mirrors, every container it has shown; it observes them and leaves them alone when it
// goes away. Views may share one QItemSelectionModel over it.
#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QDateTime>
#include <QItemSelectionModel>
#include <QMetaType>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/SelectionIndexPaths.h"

namespace kavrell {

class ItemBrowserContainer;
class ResizableDateFormatter;

class BrowserItemModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  // Columns of the list view (the other views show column 0). The column numbers equal
  // the sort codes of the view criteria (0 name ... 5 size).
  enum Column : int { kNameColumn = 0, kModColumn, kCreateColumn, kCaptureColumn, kKindColumn, kSizeColumn };
  static constexpr int kColumnCount = 6;

  enum Role : int {
    // std::shared_ptr<ItemBrowserNode> (also nodeForIndex, without a QVariant).
    NodeRole = Qt::UserRole + 1,
    NameRole,                  // QString: the display name (the placeholder's "Collating…")
    ModifyDateRole,            // QDateTime; invalid when unknown
    CreateDateRole,            // QDateTime; invalid when unknown
    CaptureDateRole,           // QDateTime; invalid when unknown
    KindRole,                  // QString
    SizeRole,                  // qint64 aggregate size; -1 unknown
    SizeTextRole,              // QString as ItemSizeFormatter writes it ("undetermined" for -1)
    IconNumberRole,            // int: the stored icon number, else the placeholder icon number
    IconDataRole,              // QByteArray: the loaded icon's smallest image (RGBA); empty until loaded
    BackgroundSelectorRole,    // int: 0 not deleted, 1 deleted, 2 deleted with the alternate style
    ExcludedRole,              // bool: drawn struck through
    SearchStateRole,           // int: ItemBrowserNode::SearchState
    ContainerSearchStateRole,  // int: ItemBrowserContainer::ContainerSearchState (0 for files)
    SearchHitsRole,            // qint64: matches below a container (kSearchHitsUnknown while unknown)
    SearchHitsTextRole,        // QString: the container's displaySearchHits
    SearchProgressRole,        // double 0-1: the container's search progress
    PlaceholderRole,           // bool: the row is a loading container's placeholder
    LoadProgressRole,          // double 0-1: the loading progress shown by a placeholder row
  };

  explicit BrowserItemModel(QObject* parent = nullptr);
  ~BrowserItemModel() override;

  // The container whose children are the top rows (nullptr: no rows). Resets the model.
  void setRootContainer(std::shared_ptr<ItemBrowserContainer> root);
  const std::shared_ptr<ItemBrowserContainer>& rootContainer() const { return root_; }

  // The node of a row; nullptr for the invalid index.
  std::shared_ptr<ItemBrowserNode> nodeForIndex(const QModelIndex& index) const;
  // The index of a node in column 0, when the node is a row the model shows (its parents
  // are shown up to the root); invalid otherwise. Never loads.
  QModelIndex indexForNode(const ItemBrowserNode& node) const;

  // A row's path from the top (its row among its parent's rows at each level), and back;
  // the empty path and a path that leads nowhere give the invalid index.
  static IndexPath pathForIndex(const QModelIndex& index);
  QModelIndex indexForPath(const IndexPath& path) const;

  static const char* columnIdentifier(int column);                // "name", "mod", ...; nullptr when out of range
  static int columnForIdentifier(const std::string& identifier);  // -1 when unknown
  // The rows with a selected cell, as column-0 indexes in selection order, each once:
  // the list view selects whole rows, the column view single cells, over one selection.
  static QModelIndexList selectedRows(const QItemSelectionModel& selection);
  // The background selector of a node: 0, 1 or 2 (see BackgroundSelectorRole).
  static int backgroundSelector(const ItemBrowserNode& node);

  // ---- QAbstractItemModel ----
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  class Branch;
  class ChangeScope;
  using Comparator = std::function<bool(const ItemBrowserNode&, const ItemBrowserNode&)>;

  Branch& rootBranch() const;
  Branch* branchForContainer(const std::shared_ptr<ItemBrowserContainer>& container, Branch* parentBranch) const;
  Branch* childBranchForIndex(const QModelIndex& index) const;  // the branch of the row's own children
  QModelIndex indexOfBranch(const Branch& branch) const;        // the row of the branch's container
  void dropBranch(const ItemBrowserNode* container);
  void dropBranchesBelow(Branch& branch, const std::vector<ItemBrowserNode::Ref>& removed);
  // Brings the branch's rows to its container's arranged children.
  void followChildren(Branch& branch, const KeyValueChange& change);
  void removeBranchRows(Branch& branch, const std::vector<size_t>& rows);
  void insertBranchRows(Branch& branch, std::vector<ItemBrowserNode::Ref> added, const Comparator& before);
  void rowValuesChanged(Branch& branch, const ItemBrowserNode* node);
  void loadProgressChanged(Branch& branch);
  void observeRow(Branch& branch, const ItemBrowserNode::Ref& node) const;
  // The arranging order: the data model's sort, else the containers' own order.
  Comparator arrangingComparator(const std::vector<ItemBrowserNode::Ref>& containerOrder) const;
  // Puts rows in the criteria's order (the container's own order before the criteria
  // give one).
  void arrangeRows(std::vector<ItemBrowserNode::Ref>& rows, const std::vector<ItemBrowserNode::Ref>& containerOrder) const;
  void sortOrderChanged();
  // Sorts the rows again (one branch, or all for nullptr), keeping persistent indexes.
  void rearrange(Branch* only);
  QString dateText(const std::optional<PlistDate>& date) const;

  std::shared_ptr<ItemBrowserContainer> root_;
  ObservationToken sortToken_;
  // Every container shown, by its node; the root's branch among them.
  mutable std::unordered_map<const ItemBrowserNode*, std::unique_ptr<Branch>> branches_;
  mutable std::unique_ptr<ResizableDateFormatter> dateFormatter_;
  mutable int changing_ = 0;  // changes of rows in progress (signals being sent)
};

}  // namespace kavrell

Q_DECLARE_METATYPE(std::shared_ptr<kavrell::ItemBrowserNode>)
