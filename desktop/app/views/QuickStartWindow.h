// QuickStartWindow: the window over a QuickStartModel: the recent-archives pop-up
// (its first item the fixed title, then one item per recent archive with its file
// icon, tagged with its index), the new-archive, open and new-action buttons, the
// check box of the autoshow preference, and the application menu in its menu bar.
// It closes when a recent archive opened or another main window becomes active.
// The model and menu must outlive the window. GUI thread only.
#pragma once

#include <QMainWindow>
#include <QMetaObject>

class QCheckBox;
class QMenu;
class QPushButton;
class QWindow;

namespace kavrell {

class ApplicationMenu;
class QuickStartModel;

class QuickStartWindow : public QMainWindow {
  Q_OBJECT

 public:
  QuickStartWindow(QuickStartModel& model, const ApplicationMenu* menu, QWidget* parent = nullptr);
  ~QuickStartWindow() override;

  // Takes the recent archives anew, rebuilds the pop-up and brings the window to the front.
  void openQuickStartWindow();
  void closeQuickStartWindow();

  QPushButton* recentButton() const { return recentButton_; }
  QMenu* recentMenu() const { return recentMenu_; }
  QCheckBox* autoShowBox() const { return autoShow_; }

 private:
  void rebuildRecentMenu();
  void openRecent(int tag);
  void activeWindowChanged(QWindow* window);

  QuickStartModel& model_;
  QPushButton* recentButton_ = nullptr;
  QMenu* recentMenu_ = nullptr;
  QCheckBox* autoShow_ = nullptr;
  QMetaObject::Connection focusWatch_;
};

}  // namespace kavrell
