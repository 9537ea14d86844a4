// RepositoryWindowActions: the archive window's menu and toolbar commands as logic over
// the window (RepositoryActionsWindow, which the window controller implements):
// selection, view, sort, search and sidebar commands act on the item browser, the view
// criteria and the sidebars; the commands that later work brings (capture, recall,
// restore, layers, slices, encryption...) are entries that log at "#debug#" and do
// nothing yet. Validation of the same items goes through validate(), which fills a
// RepositoryWindowValidationState from the window.
//
// Ownership and threads: the window owns the actions and outlives them. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryWindowValidation.h"
#include "desktop/shell/model/ToolbarTable.h"
#include "platform/PlistValue.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserNode;
class ItemBrowserControllerModel;
class RepositoryViewCriteria;

// What the commands need of the archive window. The item browser, the criteria and the
// data model are those of the window and live as long as it; the search field and the
// toolbar are the window's widgets.
class RepositoryActionsWindow {
 public:
  virtual ~RepositoryActionsWindow() = default;

  virtual ItemBrowserControllerModel& itemBrowserController() = 0;
  virtual RepositoryViewCriteria& viewCriteria() = 0;
  virtual BrowserDataModel& dataModel() = 0;

  // ---- Toolbar and search field ----
  // Puts the search item at the end of the toolbar unless it is there already.
  virtual void addSearchItemToToolbar() = 0;
  virtual void showToolbar() = 0;
  virtual void makeSearchFieldFirstResponder() = 0;
  virtual std::string searchFieldString() const = 0;
  virtual void setSearchFieldString(const std::string& text) = 0;
  virtual void setSearchFieldEnabled(bool enabled) = 0;
  virtual void setSearchItemLabel(const std::string& label) = 0;

  // ---- Sidebars: the tag of the shown pane, 0 when hidden ----
  virtual long leftSidebarViewSelection() const = 0;
  virtual long rightSidebarViewSelection() const = 0;
  virtual void setLeftSidebarViewSelection(long tag) = 0;
  virtual void setRightSidebarViewSelection(long tag) = 0;

  // ---- Quick Look (the application's shared panel) ----
  virtual bool quickLookPanelVisible() const = 0;
  virtual void toggleQuickLookPanel() = 0;

  // ---- Recall and restore of the selected items ----
  // The window's commands; a window without them only logs the request.
  virtual void recallSelectedItems(bool openAfter);
  virtual void recallSelectedItemsToTempAndOpen();
  virtual void restoreSelectedItems();
  virtual void restoreSelectedVolume();
  // ---- Archive commands (the window's controller runs them) ----
  using Nodes = std::vector<std::shared_ptr<ItemBrowserNode>>;
  virtual void captureToRepository() {}
  virtual void recaptureItems(const Nodes& /*items*/) {}
  virtual void combineItems(const Nodes& /*items*/) {}
  virtual void deleteItems(const Nodes& /*items*/) {}
  virtual void verifyRepository() {}
  virtual void compactRepository() {}
  // Opens the rewind spiral over the selected items (the window's spiral follows the
  // pointer until the next click).
  virtual void rewindItems() {}

  // ---- Facts for validation ----
  // The open archive's facts (by default ArchiveValidationOf the data model's archive).
  virtual ArchiveValidation archiveValidation();
  // Whether the selected items can be combined (by default SelectedItemsCombinable over
  // the data model's archive).
  virtual bool selectedItemsCombinable();
  // The layer list's answer for a layer command; none while there is no layer list.
  virtual std::optional<bool> layerListValidates(const std::string& /*action*/, long /*tag*/) { return std::nullopt; }
  // Runs a layer command of the layer list ("revealAllLayers:"...); false without one.
  virtual bool performLayerListCommand(const std::string& /*action*/) { return false; }

  // ---- Encryption ----
  // Runs an encryption command of the window (RepositoryEncryptionCommands); false
  // when the window has none.
  virtual bool runEncryptionCommand(const std::string& /*action*/) { return false; }
  // Whether the sidebar pane of a selectLeftSidebarView:/selectRightSidebarView: tag
  // (never 0, which hides the sidebar) has anything to show.
  virtual bool sidebarViewHasContent(const std::string& /*action*/, long /*tag*/) const { return true; }

  // ---- Sheets ----
  // Opens the archive settings sheet on the window.
  virtual void editRepositorySettings() = 0;
};

class RepositoryWindowActions {
 public:
  explicit RepositoryWindowActions(RepositoryActionsWindow& window);

  // Whether the window's commands include the action (as a menu item's or toolbar
  // item's target): those run here and those of later work alike.
  static bool respondsToAction(const std::string& action);
  // Whether the action is one whose work has not been built yet: validation disables
  // it and performing it only notes that it was asked for.
  static bool isPendingCommand(const std::string& action);
  // Runs the command an item sends (its action name, "viewAsList:", and tag); answers
  // false for an action these commands do not know.
  bool perform(const std::string& action, long tag);
  // Validation of a menu or toolbar item aimed at the window.
  RepositoryItemValidation validate(const std::string& action, long tag);
  RepositoryWindowValidationState validationState();

  // ---- Selection and search ----
  void selectExistingItems();
  void invertSelection();
  void findSomething();
  void findSelectedItem();
  // The search field's action: searches for its text.
  void searchRepository();
  void searchForString(const std::string& text);
  // Nothing without text.
  void initiateSearchForString(const std::optional<std::string>& text);
  void enableSearch(bool enabled);
  void changeSearchMode(long tag);
  void toggleCaseSensitiveSearch();
  void toggleShowOnlyHitsWhileSearching();
  void toggleHideTimelinesWhileSearching();
  // The label of the search item after a "BDMSearchDidUpdate" (its user information);
  // none when the notification names no state.
  static std::optional<std::string> searchItemLabelForUpdate(const PlistDictionary& userInfo);
  void didChangeSearchState(const PlistDictionary& userInfo);

  // ---- View and sort ----
  void viewAsIcons();
  void viewAsList();
  void viewAsColumns();
  void sortBy(long tag);
  void toggleSortOrder();
  void toggleShowAllLayers();
  // The layer list's commands (reveal, rewind to, hide unselected, merge, delete).
  void performLayerCommand(const std::string& action);
  void toggleShowTimelines();
  void toggleShowExcluded();
  void toggleShowDeleted();
  void toggleShowInvisible();
  void toggleShowPackageContents();

  // ---- Sidebars ----
  void selectLeftSidebarView(long tag);
  void selectRightSidebarView(long tag);

  // ---- Quick Look ----
  void toggleQuickLookPanel();

  // ---- Recall and restore ----
  void recallFromRepository() { window_.recallSelectedItems(false); }
  void recallAndOpen() { window_.recallSelectedItems(true); }
  void recallToTempAndOpen() { window_.recallSelectedItemsToTempAndOpen(); }
  void restoreFromRepository() { window_.restoreSelectedItems(); }
  void restoreVolumeTo() { window_.restoreSelectedVolume(); }
  void rewindItems() { window_.rewindItems(); }
  // ---- Archive commands ----
  void captureToRepository();
  // The selected real items.
  void recaptureToRepository();
  // The selected items.
  void combineInRepository();
  void deleteFromRepository();
  void verifyRepository();
  void compactRepository();
  // ---- Encryption: the key dialogs, the key file and the encrypt command ----
  void runEncryptionCommand(const std::string& action);
  // ---- Archive ----
  void editRepositorySettings() { window_.editRepositorySettings(); }

 private:
  RepositoryWindowValidationState stateForTag(std::optional<long> tag);

  RepositoryActionsWindow& window_;
};

// The window's commands as the target of its toolbar items: an item whose action they
// answer is enabled by their validation. The actions must outlive it.
class RepositoryActionsToolbarTarget : public ToolbarTarget {
 public:
  explicit RepositoryActionsToolbarTarget(RepositoryWindowActions& actions) : actions_(actions) {}
  bool respondsToAction(const std::string& action) const override {
    return RepositoryWindowActions::respondsToAction(action);
  }
  bool validateItem(const std::string& action, long tag) const override {
    return actions_.validate(action, tag).enabled;
  }

 private:
  RepositoryWindowActions& actions_;
};

}  // namespace kavrell
