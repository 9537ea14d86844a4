// ItemTableViewController: the short table of files and folders that the editors share
// (the items an archive's settings exclude, the items an action captures). It shows the
// list its delegate hands out at each request, adds items through an open panel or by
// dropping local files, removes the selected rows, and records every change of the
// list as one undo step on the delegate's undo manager (none: not recorded). The list
// keeps itself sorted and free of items inside other items, so a change that leaves its
// paths as they were records nothing.
//
// The table, the controls and the delegate must outlive the controller (or go with its
// parent). GUI thread only.
#pragma once

#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/views/ResizingTableViewController.h"
#include "foundation/WBPath.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"
#include "processing/MinimalItemArray.h"

class QMimeData;

namespace kavrell {

class ItemTableItemModel;
class ItemTableViewController;
class UndoManager;

class ItemTableDelegate {
 public:
  virtual ~ItemTableDelegate() = default;
  // The list the table shows now.
  virtual std::shared_ptr<MinimalItemArray> itemSourceForTable(ItemTableViewController& table) = 0;
  virtual std::shared_ptr<UndoManager> undoManager() { return nullptr; }
};

class ItemTableViewController : public ResizingTableViewController {
  Q_OBJECT

 public:
  static constexpr const char* kAddItemsAction = "Add Items";
  static constexpr const char* kRemoveItemsAction = "Remove Items";
  static constexpr const char* kPanelTitle = "Choose Items";
  static constexpr const char* kPanelPrompt = "Add";

  // Gives the table its model; call awakeFromNib once the controls are set.
  explicit ItemTableViewController(QTableView* tableView, QObject* parent = nullptr);
  ~ItemTableViewController() override;

  void setDelegate(ItemTableDelegate* delegate) { delegate_ = delegate; }
  // The delegate's list now; the table follows the list it last handed out.
  std::shared_ptr<MinimalItemArray> activeItemArray();
  std::shared_ptr<UndoManager> undoManager() const;

  void addURLs(const PlistArray& items);
  void removeItems(const MinimalItemArray::IndexSet& indexes);
  // The add control: an open panel on the table's window; with Alt held it shows
  // hidden files.
  void doAddItems(QObject* sender) override;
  void doRemoveSelectedItems(QObject* sender) override;
  int numberOfRows() const override;

  // A drop: accepted when it carries local files, which are added as one step.
  bool acceptDrop(const QMimeData& data);
  void registerItemsChange(const std::vector<WBPathRef>& previous, const std::string& action);
  void undoItems(const std::vector<WBPathRef>& paths);

 private:
  void activeItemArrayDidChange();
  void addPanelChoice(const std::vector<std::string>& paths);

  ItemTableDelegate* delegate_ = nullptr;
  ItemTableItemModel* model_ = nullptr;
  std::shared_ptr<MinimalItemArray> activeItemArray_;
  NotificationCenter::Observer observer_{};
};

}  // namespace kavrell
