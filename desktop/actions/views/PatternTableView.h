// PatternTableView: the pattern editor's widget: a short table of the patterns of a
// PatternTableViewController (simple rows show the anchor path, the name pattern, its
// type and whether it reaches into every level below; complete rows their whole text),
// the add/remove control with the add menu (glob, regular expression, expert), text
// dragged in and out, and a problem popover at a field that does not validate. A thin
// view: the rows, their undo and their rules are the controller's.
//
// The controller must outlive the widget. GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QMenu;
class QTableView;

namespace kavrell {

class AddRemoveControl;
class PatternTableItemModel;
class PatternTableResizing;
class PatternTableViewController;

class PatternTableView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPathColumn = 0;
  static constexpr int kPatternColumn = 1;
  static constexpr int kTypeColumn = 2;
  static constexpr int kPropagateColumn = 3;
  // The text of a row that stands for several differing patterns.
  static constexpr const char* kMultiplePatternsText = "Multiple patterns";

  explicit PatternTableView(std::shared_ptr<PatternTableViewController> controller, QWidget* parent = nullptr);
  ~PatternTableView() override;

  const std::shared_ptr<PatternTableViewController>& controller() const { return controller_; }
  QTableView* tableView() const { return table_; }
  AddRemoveControl* addRemoveControl() const { return addRemove_; }
  QMenu* addMenu() const { return addMenu_; }
  // The problem shown at the field that failed its check, empty while none is shown.
  QString problemDescription() const;
  // Enables or disables the table and the add control.
  void setEnabled(bool enabled);
  // The rows changed: reload, resize, and keep the remove control in step.
  void reload();
  // Selects a row and starts editing its first field.
  void editRow(size_t row);

 private:
  void showProblemAfterEdit(const QModelIndex& index);

  std::shared_ptr<PatternTableViewController> controller_;
  QTableView* table_ = nullptr;
  PatternTableItemModel* model_ = nullptr;
  AddRemoveControl* addRemove_ = nullptr;
  QMenu* addMenu_ = nullptr;
  QLabel* popover_ = nullptr;
  PatternTableResizing* resizing_ = nullptr;
};

}  // namespace kavrell
