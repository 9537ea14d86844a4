// RepositoryWindow: the archive window. Three panes in one horizontal splitter: the left
// sidebar (the volumes list; the calendar tab comes with layer navigation), the centre
// (a vertical splitter of the layer-browser slot, collapsed until layer navigation,
// and the item browser) and the right sidebar's tabs (their contents come later). The
// toolbar carries the view, sidebar and command items and the search field.
//
// It keeps its view state (frame, the controller's persistent key paths) in the file
// "RepositoryWindow-<archive identifier>.data" of the view-states folder, restored the
// first time it is shown and stored when it closes.
//
// The controller owns the window (it deletes it later when it goes, after detaching it);
// the window refers to the controller until detached. GUI thread only.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"

class QLineEdit;
class QListWidget;
class QSplitter;
class QTabWidget;
class QToolBar;
class QAction;
class QActionGroup;

namespace kavrell {

class RepositoryWindowState;

class RepositoryWindow : public QMainWindow,
                         public WBPersistentViewDocumentWindow,
                         public RepositoryWindowSurface {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 720;
  static constexpr int kSearchFieldWidth = 138;
  static constexpr int kSearchFieldHeight = 20;

  // A toolbar or menu command: its action name and tag.
  using Perform = std::function<void(const std::string& action, long tag)>;

  explicit RepositoryWindow(RepositoryWindowController& controller, QWidget* parent = nullptr);
  ~RepositoryWindow() override;

  // Null once detached.
  RepositoryWindowController* controller() const { return controller_; }
  // What toolbar items and menu commands do (set by the wiring).
  void setPerform(Perform perform) { perform_ = std::move(perform); }

  // ---- Parts ----
  QSplitter* sidebarSplitView() const { return sidebarSplit_; }
  QSplitter* browserSplitView() const { return browserSplit_; }
  QWidget* layerBrowserSlot() const { return layerBrowserSlot_; }
  // Puts the item browser in the centre (the window takes it).
  void setBrowserWidget(QWidget* browser);
  QWidget* browserWidget() const { return browser_; }
  QListWidget* volumesList() const { return volumes_; }
  QTabWidget* leftSidebarTabView() const { return leftTabs_; }
  QTabWidget* rightSidebarTabView() const { return rightTabs_; }
  QToolBar* toolbar() const { return toolbar_; }
  QLineEdit* searchField() const { return searchField_; }
  // The toolbar's item identifiers in order ("space" and "flexible space" included).
  std::vector<std::string> toolbarItemIdentifiers() const;
  QAction* toolbarAction(const std::string& identifier) const;
  // Whether the first pane of the centre is collapsed.
  bool layerBrowserVisible() const;

  // ---- Sidebars ----
  // 0 when collapsed, else 1 (calendar) or 2 (volumes).
  int leftSidebarViewSelection() const;
  void setLeftSidebarViewSelection(int selection);
  // 0 when collapsed, else the 1-based tab.
  int rightSidebarViewSelection() const;
  void setRightSidebarViewSelection(int selection);

  // ---- RepositoryWindowSurface ----
  void didOpenRepository() override;
  void willCloseRepository() override;
  bool hasSavedViewState() const override;
  void setShouldCascade(bool cascade) override { cascade_ = cascade; }
  bool shouldCascade() const { return cascade_; }
  void setAutodisplay(bool on) override;
  AlertWindow alertWindow() const override { return static_cast<const QWidget*>(this); }
  void closeWindow() override;
  void showWindow() override;
  void detachController() override;
  void initiateSearchForString(const std::string& text) override;

  // ---- WBPersistentViewDocumentWindow ----
  std::string documentKind() const override { return "RepositoryWindow"; }
  std::string documentIdentifier() const override;
  KeyValueObservable* windowDelegate() const override { return nullptr; }
  KeyValueObservable* windowController() const override;
  KeyValueObservable* contentViewController() const override { return nullptr; }
  RestorableView* contentView() const override { return nullptr; }
  ViewStateRect frame() const override;
  void setFrame(const ViewStateRect& frame) override;

 signals:
  // Emitted once the window has closed and stored its state.
  void closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildPanes();
  void buildToolbar();
  void addToolbarItem(const std::string& identifier);
  void reloadVolumes();
  void applyPaneSizes();
  void perform(const std::string& action, long tag);
  void performBuiltIn(const std::string& action, long tag);

  RepositoryWindowController* controller_;
  std::unique_ptr<RepositoryWindowState> state_;
  Perform perform_;
  QSplitter* sidebarSplit_ = nullptr;
  QSplitter* browserSplit_ = nullptr;
  QWidget* layerBrowserSlot_ = nullptr;
  QWidget* browserHolder_ = nullptr;
  QWidget* browser_ = nullptr;
  QTabWidget* leftTabs_ = nullptr;
  QTabWidget* rightTabs_ = nullptr;
  QListWidget* volumes_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  std::vector<std::pair<std::string, QAction*>> toolbarItems_;
  bool cascade_ = true;
  bool shownOnce_ = false;
  bool closedOnce_ = false;
};

}  // namespace kavrell
