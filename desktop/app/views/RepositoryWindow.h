// RepositoryWindow: the archive window. Three panes in one horizontal splitter: the left
// sidebar (the calendar and the volumes list), the centre
// (a vertical splitter of the layer-browser slot, collapsed until layer navigation,
// and the item browser) and the right sidebar's tabs (their contents come later). The
// pane sizes follow the window layout's fitting rules. The toolbar carries the view,
// sidebar and command items and the search field; the window's menus carry the same
// commands by tag, all validated through the window's actions before they show.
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
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryWindowActions.h"
#include "desktop/app/model/RepositoryWindowLayout.h"
#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"

class QAction;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QSplitter;
class QTabWidget;
class QToolBar;
class QToolButton;

namespace kavrell {

class ApplicationMenu;
class CalendarViewController;
class PreviewPanel;
class RepositoryEncryptionCommands;
class RepositoryMenus;
class RepositoryWindowLayers;
class RepositoryWindowState;
class RepositorySettingsPanelController;
class RepositoryWindowSpiral;

class RepositoryWindow : public QMainWindow,
                         public WBPersistentViewDocumentWindow,
                         public RepositoryWindowSurface,
                         public RepositoryActionsWindow {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 720;
  static constexpr const char* kResponderDidChangeNotification = "RepositoryWindowResponderDidChange";
  static constexpr const char* kActionProperty = "repositoryAction";
  static constexpr const char* kTagProperty = "repositoryTag";

  explicit RepositoryWindow(RepositoryWindowController& controller, QWidget* parent = nullptr);
  ~RepositoryWindow() override;

  // Null once detached.
  RepositoryWindowController* controller() const { return controller_; }
  RepositoryWindowActions& actions() { return actions_; }
  // Runs a menu or toolbar command (its action name, "viewAsList:", and tag).
  void perform(const std::string& action, long tag);

  // ---- Parts ----
  QSplitter* sidebarSplitView() const { return sidebarSplit_; }
  QSplitter* browserSplitView() const { return browserSplit_; }
  QWidget* layerBrowserSlot() const { return layerBrowserSlot_; }
  // Puts the item browser in the centre (the window takes it).
  void setBrowserWidget(QWidget* browser);
  QWidget* browserWidget() const { return browser_; }
  QListWidget* volumesList() const { return volumes_; }
  QTabWidget* leftSidebarTabView() const { return leftTabs_; }
  CalendarViewController* calendarViewController() const { return calendar_; }
  QTabWidget* rightSidebarTabView() const { return rightTabs_; }
  QToolBar* toolbar() const { return toolbar_; }
  QLineEdit* searchField() const { return searchField_; }
  QLabel* searchLabel() const { return searchLabel_; }
  RepositoryMenus& menus() const { return *menus_; }
  // Puts the application's menus before the window's own.
  void addApplicationMenu(const ApplicationMenu& menu);
  // The toolbar's item identifiers in order (the spaces included).
  std::vector<std::string> toolbarItemIdentifiers() const;
  // The item's action (for the controls: the action of their container); none for spaces.
  QAction* toolbarAction(const std::string& identifier) const;
  // The layer list, the overlay and the layer commands.
  RepositoryWindowLayers* layers() const { return layers_; }
  // Whether the first pane of the centre is shown.
  bool layerBrowserVisible() const;
  // Enables, checks and retitles every toolbar item as the actions' validation says.
  void validateToolbar();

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
  void initiateSearchForString(const std::string& text) override;
  void detachController() override;

  // ---- RepositoryActionsWindow ----
  ItemBrowserControllerModel& itemBrowserController() override;
  RepositoryViewCriteria& viewCriteria() override;
  BrowserDataModel& dataModel() override;
  void addSearchItemToToolbar() override;
  void showToolbar() override;
  void makeSearchFieldFirstResponder() override;
  std::string searchFieldString() const override;
  void setSearchFieldString(const std::string& text) override;
  void setSearchFieldEnabled(bool enabled) override;
  void setSearchItemLabel(const std::string& label) override;
  long leftSidebarViewSelection() const override;
  long rightSidebarViewSelection() const override;
  void setLeftSidebarViewSelection(long tag) override;
  void setRightSidebarViewSelection(long tag) override;
  bool quickLookPanelVisible() const override;
  void toggleQuickLookPanel() override;
  void recallSelectedItems(bool openAfter) override;
  void recallSelectedItemsToTempAndOpen() override;
  void restoreSelectedItems() override;
  void restoreSelectedVolume() override;
  // The preview panel while one was made (it stays, hidden, once closed).
  PreviewPanel* previewPanel() const { return preview_; }
  void captureToRepository() override;
  void recaptureItems(const Nodes& items) override;
  void combineItems(const Nodes& items) override;
  void deleteItems(const Nodes& items) override;
  void verifyRepository() override;
  void compactRepository() override;
  void rewindItems() override;
  RepositoryWindowSpiral& spiral() const { return *spiral_; }
  bool runEncryptionCommand(const std::string& action) override;
  bool sidebarViewHasContent(const std::string& action, long tag) const override;
  std::optional<bool> layerListValidates(const std::string& action, long tag) override;
  bool performLayerListCommand(const std::string& action) override;
  void editRepositorySettings() override;
  // The settings sheet, made on its first opening and kept (none before).
  RepositorySettingsPanelController* settingsSheet() const { return settingsSheet_; }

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
  void resizeEvent(QResizeEvent* event) override;
  // Files dropped on the window are captured into its open archive.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void buildPanes();
  // The calendar tab (RepositoryWindowCalendar.cpp).
  QWidget* buildCalendar();
  void calendarDidOpenRepository();
  void calendarWillCloseRepository();
  void buildToolbar();
  void addToolbarItem(const std::string& identifier);
  QWidget* makeSegmentedControl(const std::string& identifier);
  void logShownItems();
  void reloadVolumes();
  SplitGeometry splitGeometry() const;
  void applySplit(const SplitGeometry& geometry);
  void auditDividers();
  void fitCentreSplit();
  void observeSearchState();
  void previewSelection(const std::vector<std::shared_ptr<ItemBrowserNode>>& items);
  std::vector<std::shared_ptr<ItemBrowserNode>> selectedRealItems();
  // The paths a drop of that data would capture; none when the window refuses it.
  std::optional<std::vector<std::string>> dropPaths(const QMimeData* data);

  RepositoryWindowController* controller_;
  RepositoryWindowActions actions_;
  std::unique_ptr<RepositoryEncryptionCommands> encryptionCommands_;
  std::unique_ptr<RepositoryWindowState> state_;
  std::unique_ptr<RepositoryMenus> menus_;
  RepositoryWindowLayout layout_;
  QSplitter* sidebarSplit_ = nullptr;
  QSplitter* browserSplit_ = nullptr;
  QWidget* layerBrowserSlot_ = nullptr;
  RepositoryWindowLayers* layers_ = nullptr;
  QWidget* browserHolder_ = nullptr;
  QWidget* browser_ = nullptr;
  QTabWidget* leftTabs_ = nullptr;
  QTabWidget* rightTabs_ = nullptr;
  QListWidget* volumes_ = nullptr;
  CalendarViewController* calendar_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QLabel* searchLabel_ = nullptr;
  // While the window does not redisplay, a picture of its contents as they were last
  // drawn covers them (as a window that stops drawing keeps its last image).
  QLabel* frozenContents_ = nullptr;
  std::vector<std::pair<std::string, QAction*>> toolbarItems_;
  std::vector<QToolButton*> viewSegments_;
  std::vector<QToolButton*> sidebarSegments_;
  RepositorySettingsPanelController* settingsSheet_ = nullptr;
  bool cascade_ = true;
  bool shownOnce_ = false;
  bool closedOnce_ = false;
  bool fitting_ = false;
  NotificationCenter* searchCenter_ = nullptr;
  NotificationCenter::Observer searchObserver_ = 0;
  PreviewPanel* preview_ = nullptr;
  RepositoryWindowSpiral* spiral_ = nullptr;
};

}  // namespace kavrell
