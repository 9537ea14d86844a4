/*
 * Runs the archive window's commands and works out which of their menu and toolbar items are
 * enabled. To run one, perform looks up the action name in a table whose handlers call a method
 * here; that method changes the view criteria or the browser, or hands the work to the window. To
 * validate one, stateForTag collects a snapshot of the window, ValidateRepositoryWindowItem judges
 * it, and validate then disables what has nothing to do. View settings live in the window's
 * criteria, not here, so commands and validation read the same values.
 */
#include "desktop/app/model/RepositoryWindowActions.h"

#include <algorithm>
#include <map>

#include "desktop/app/model/RepositoryCommandTags.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/Logr.h"

namespace kavrell {
namespace {

using Command = void (*)(RepositoryWindowActions&, long tag);

// The commands these actions run, by the action name the items send.
const std::map<std::string, Command>& commandTable() {
  // Lambdas without captures convert to the plain function pointer Command, so the table holds no
  // state and one copy serves all windows. The handler receives the sender's tag, but only
  // changeSearchMode:, sortBy: and the two sidebar selections use it. Layer and encryption entries
  // pass their own action name on to a shared method, so the key and the string inside the lambda
  // must be kept the same.
  static const std::map<std::string, Command> table = {
      {"selectExistingItems:", [](RepositoryWindowActions& a, long) { a.selectExistingItems(); }},
      {"invertSelection:", [](RepositoryWindowActions& a, long) { a.invertSelection(); }},
      {"findSomething:", [](RepositoryWindowActions& a, long) { a.findSomething(); }},
      {"findSelectedItem:", [](RepositoryWindowActions& a, long) { a.findSelectedItem(); }},
      {"searchRepository:", [](RepositoryWindowActions& a, long) { a.searchRepository(); }},
      {"changeSearchMode:", [](RepositoryWindowActions& a, long tag) { a.changeSearchMode(tag); }},
      {"toggleCaseSensitiveSearch:", [](RepositoryWindowActions& a, long) { a.toggleCaseSensitiveSearch(); }},
      {"toggleShowOnlyHitsWhileSearching:",
       [](RepositoryWindowActions& a, long) { a.toggleShowOnlyHitsWhileSearching(); }},
      {"toggleHideTimelinesWhileSearching:",
       [](RepositoryWindowActions& a, long) { a.toggleHideTimelinesWhileSearching(); }},
      {"viewAsIcons:", [](RepositoryWindowActions& a, long) { a.viewAsIcons(); }},
      {"viewAsList:", [](RepositoryWindowActions& a, long) { a.viewAsList(); }},
      {"viewAsColumns:", [](RepositoryWindowActions& a, long) { a.viewAsColumns(); }},
      {"sortBy:", [](RepositoryWindowActions& a, long tag) { a.sortBy(tag); }},
      {"toggleSortOrder:", [](RepositoryWindowActions& a, long) { a.toggleSortOrder(); }},
      {"toggleShowAllLayers:", [](RepositoryWindowActions& a, long) { a.toggleShowAllLayers(); }},
      {"toggleShowTimelines:", [](RepositoryWindowActions& a, long) { a.toggleShowTimelines(); }},
      {"toggleShowExcluded:", [](RepositoryWindowActions& a, long) { a.toggleShowExcluded(); }},
      {"toggleShowDeleted:", [](RepositoryWindowActions& a, long) { a.toggleShowDeleted(); }},
      {"toggleShowInvisible:", [](RepositoryWindowActions& a, long) { a.toggleShowInvisible(); }},
      {"toggleShowPackageContents:", [](RepositoryWindowActions& a, long) { a.toggleShowPackageContents(); }},
      {"selectLeftSidebarView:", [](RepositoryWindowActions& a, long tag) { a.selectLeftSidebarView(tag); }},
      {"selectRightSidebarView:", [](RepositoryWindowActions& a, long tag) { a.selectRightSidebarView(tag); }},
      {"toggleQuickLookPanel:", [](RepositoryWindowActions& a, long) { a.toggleQuickLookPanel(); }},
      {"recallFromRepository:", [](RepositoryWindowActions& a, long) { a.recallFromRepository(); }},
      {"recallAndOpen:", [](RepositoryWindowActions& a, long) { a.recallAndOpen(); }},
      {"recallToTempAndOpen:", [](RepositoryWindowActions& a, long) { a.recallToTempAndOpen(); }},
      {"restoreFromRepository:", [](RepositoryWindowActions& a, long) { a.restoreFromRepository(); }},
      {"restoreVolumeTo:", [](RepositoryWindowActions& a, long) { a.restoreVolumeTo(); }},
      {"rewindItems:", [](RepositoryWindowActions& a, long) { a.rewindItems(); }},
      {"captureToRepository:", [](RepositoryWindowActions& a, long) { a.captureToRepository(); }},
      {"recaptureToRepository:", [](RepositoryWindowActions& a, long) { a.recaptureToRepository(); }},
      {"combineInRepository:", [](RepositoryWindowActions& a, long) { a.combineInRepository(); }},
      {"deleteFromRepository:", [](RepositoryWindowActions& a, long) { a.deleteFromRepository(); }},
      {"verifyRepository:", [](RepositoryWindowActions& a, long) { a.verifyRepository(); }},
      {"compactRepository:", [](RepositoryWindowActions& a, long) { a.compactRepository(); }},
      {"installEncryptionKey:", [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("installEncryptionKey:"); }},
      {"changeEncryptionKeyPassword:",
       [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("changeEncryptionKeyPassword:"); }},
      {"installRecoveryKey:", [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("installRecoveryKey:"); }},
      {"removeRecoverykey:", [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("removeRecoverykey:"); }},
      {"revealEncryptionKeyFile:",
       [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("revealEncryptionKeyFile:"); }},
      {"encryptArchive:", [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("encryptArchive:"); }},
      {"decryptArchive:", [](RepositoryWindowActions& a, long) { a.runEncryptionCommand("decryptArchive:"); }},
      {"editRepositorySettings:", [](RepositoryWindowActions& a, long) { a.editRepositorySettings(); }},
      {"revealAllLayers:", [](RepositoryWindowActions& a, long) { a.performLayerCommand("revealAllLayers:"); }},
      {"rewindToLayer:", [](RepositoryWindowActions& a, long) { a.performLayerCommand("rewindToLayer:"); }},
      {"hideUnselectedLayers:",
       [](RepositoryWindowActions& a, long) { a.performLayerCommand("hideUnselectedLayers:"); }},
      {"mergeSelectedLayers:", [](RepositoryWindowActions& a, long) { a.performLayerCommand("mergeSelectedLayers:"); }},
      {"deleteSelectedLayers:",
       [](RepositoryWindowActions& a, long) { a.performLayerCommand("deleteSelectedLayers:"); }},
  };
  return table;
}

// Commands whose work comes with later parts of the window (capture, recall and
// restore, layers, encryption, stacks, the preview): validation disables them, reading
// this list, and performing one only notes that it was asked for. A command leaves the
// list when its work is built.
const std::vector<std::string>& pendingCommands() {
  static const std::vector<std::string> names = {
      "transferSlices:",
      "recoverSlices:",
  };
  return names;
}

}  // namespace

void RepositoryActionsWindow::recallSelectedItems(bool openAfter) {
  // openAfter only selects which action name is logged; nothing is recalled here.
  Logr::debugFormat("%s is not available in this window", openAfter ? "recallAndOpen:" : "recallFromRepository:");
}
void RepositoryActionsWindow::recallSelectedItemsToTempAndOpen() {
  Logr::debugFormat("%s is not available in this window", "recallToTempAndOpen:");
}
void RepositoryActionsWindow::restoreSelectedItems() {
  Logr::debugFormat("%s is not available in this window", "restoreFromRepository:");
}
void RepositoryActionsWindow::restoreSelectedVolume() {
  Logr::debugFormat("%s is not available in this window", "restoreVolumeTo:");
}

// The facts are worked out anew on each call and not kept, which is why stateForTag asks for them
// only when a rule needs them.
ArchiveValidation RepositoryActionsWindow::archiveValidation() { return ArchiveValidationOf(dataModel().repository()); }

bool RepositoryActionsWindow::selectedItemsCombinable() {
  // Tests the same selection that combineInRepository later hands over, so the enabled state and
  // the command agree on the items.
  return SelectedItemsCombinable(itemBrowserController().selectedItems(), dataModel().repository());
}

// Only a reference is kept, so the window must outlive this object.
RepositoryWindowActions::RepositoryWindowActions(RepositoryActionsWindow& window) : window_(window) {}

// Pending names count as answered too. Their items therefore still come here for validation, which
// disables them, instead of passing for unknown actions.
bool RepositoryWindowActions::respondsToAction(const std::string& action) {
  return commandTable().count(action) > 0 || isPendingCommand(action);
}

bool RepositoryWindowActions::isPendingCommand(const std::string& action) {
  const auto& pending = pendingCommands();
  return std::find(pending.begin(), pending.end(), action) != pending.end();
}

// The result says whether the name is known, not whether anything changed: a pending command is
// only logged and still returns true, as does a handler that finds nothing selected. False means
// that the name is in neither list. The table is asked first, so a name left in both lists would
// run its handler, though validate would keep its item disabled.
bool RepositoryWindowActions::perform(const std::string& action, long tag) {
  const auto& table = commandTable();
  if (auto it = table.find(action); it != table.end()) {
    it->second(*this, tag);
    return true;
  }
  if (isPendingCommand(action)) {
    Logr::debugFormat("%s (tag %ld) is not available yet", action.c_str(), tag);
    return true;
  }
  return false;
}

RepositoryWindowValidationState RepositoryWindowActions::validationState() { return stateForTag(std::nullopt); }

// The archive's facts and the combination test read files; they are worked out only for
// the items whose rule needs them (every item when no tag is given).
RepositoryWindowValidationState RepositoryWindowActions::stateForTag(std::optional<long> tag) {
  // With no tag the test is true for any range, so everything is gathered. With the tag
  // kTagCompactRepository the archive's facts are read but the combination test is skipped.
  auto needs = [&tag](long first, long last) { return !tag || (*tag >= first && *tag <= last); };
  auto& browser = window_.itemBrowserController();
  const bool open = window_.dataModel().isOpen();
  RepositoryWindowValidationState state;
  state.open = open;
  state.selection = SelectionValidationOf(browser.selectedItems(), browser.selectedRealItems(), false);
  // Combining takes at least two items, so with one item selected the files are not read even when
  // the combine item itself is being validated.
  if (state.selection.selectedItemCount >= 2 && needs(kTagCombineInRepository, kTagCombineInRepository))
    state.selection.combinable = window_.selectedItemsCombinable();
  state.criteria = ValidationCriteriaOf(window_.viewCriteria());
  if (open) {
    // The encryption commands are tested as one range, which relies on their tags lying between
    // kTagInstallEncryptionKey and kTagEncryptArchive. A command whose rule needs the archive's
    // facts but whose tag lies outside these tests would be judged on the default values.
    if (needs(kTagCompactRepository, kTagCompactRepository) || needs(kTagStacksCommand, kTagStacksCommand) ||
        needs(kTagInstallEncryptionKey, kTagEncryptArchive))
      state.archive = window_.archiveValidation();
    state.firstLayerFirst = window_.dataModel().isFirstLayerFirst();
  }
  state.viewSwitchSegment = browser.viewIndex();
  state.leftSidebarViewSelection = window_.leftSidebarViewSelection();
  state.rightSidebarViewSelection = window_.rightSidebarViewSelection();
  state.quickLookPanelVisible = window_.quickLookPanelVisible();
  // The layer list is asked only if a rule calls this function; a window that gives no answer
  // counts as a no. The function captures this object, so the state must not be used after it is
  // gone.
  state.layerListValidates = [this](const std::string& action, long itemTag) {
    return window_.layerListValidates(action, itemTag).value_or(false);
  };
  return state;
}

// An item is enabled only when its command does something now: a pending command and a
// sidebar pane with nothing in it keep their check marks and titles but are disabled.
RepositoryItemValidation RepositoryWindowActions::validate(const std::string& action, long tag) {
  // Only the enabled flag is changed below, and only to false, so the shared rules can be narrowed
  // here but never overruled in favour of an item.
  RepositoryItemValidation validation = ValidateRepositoryWindowItem(stateForTag(tag), action, tag);
  if (isPendingCommand(action)) validation.enabled = false;
  const bool sidebar = action == "selectLeftSidebarView:" || action == "selectRightSidebarView:";
  // Tag 0 stands for a hidden sidebar and has no pane to be empty, so its item skips the content
  // check and stays as the rules left it.
  if (sidebar && tag != 0 && !window_.sidebarViewHasContent(action, tag)) validation.enabled = false;
  return validation;
}

// ---- Layers ----

void RepositoryWindowActions::performLayerCommand(const std::string& action) {
  // The window's result tells whether a layer list took the command; when none did, the command
  // ends with a debug line and no message to the user.
  if (!window_.performLayerListCommand(action)) Logr::debugFormat("%s has no layer list", action.c_str());
}

// ---- Encryption ----

void RepositoryWindowActions::runEncryptionCommand(const std::string& action) {
  if (!window_.runEncryptionCommand(action)) Logr::debugFormat("%s has no encryption commands", action.c_str());
}

// ---- Selection and search ----

void RepositoryWindowActions::selectExistingItems() {
  // There may be no active view controller, and then the command does nothing.
  if (const auto& controller = window_.itemBrowserController().activeViewController()) controller->selectExistingItems();
}

void RepositoryWindowActions::invertSelection() {
  if (const auto& controller = window_.itemBrowserController().activeViewController()) controller->invertSelection();
}

void RepositoryWindowActions::findSomething() {
  // The search item is added first because a field that is not in the toolbar cannot take the
  // keyboard focus.
  window_.addSearchItemToToolbar();
  window_.makeSearchFieldFirstResponder();
}

void RepositoryWindowActions::findSelectedItem() {
  const auto& selected = window_.itemBrowserController().selectedItems();
  // Exactly one item must be selected: with none there is no name to look for, and with several
  // the choice would be arbitrary. An item with an empty name is passed over as well, since an
  // empty search text would clear the current search.
  if (selected.size() != 1 || !selected.front()) return;
  const std::string name = selected.front()->displayName();
  if (!name.empty()) initiateSearchForString(name);
}

void RepositoryWindowActions::searchRepository() { searchForString(window_.searchFieldString()); }

// Text from the toolbar field, from a search started by a command and from enableSearch all passes
// through here to the criteria. An empty string ends the search and does not bring a scanner into
// being for it.
void RepositoryWindowActions::searchForString(const std::string& text) {
  // The scanner must exist before the criteria change so that it hears of it.
  if (!text.empty()) window_.dataModel().searchScanner();
  window_.viewCriteria().setSearchString(text);
}

// No value and an empty string differ: no value leaves the toolbar and the current search alone,
// while an empty string shows the toolbar, empties the field and clears the search. The field is
// set along with the criteria so that what the user sees matches what is searched.
void RepositoryWindowActions::initiateSearchForString(const std::optional<std::string>& text) {
  if (!text) return;
  window_.addSearchItemToToolbar();
  window_.showToolbar();
  window_.setSearchFieldString(*text);
  searchForString(*text);
}

void RepositoryWindowActions::enableSearch(bool enabled) {
  // Disabling clears both the field and the criteria first, or the browser would stay filtered by
  // a text the user can no longer edit. Enabling does not bring the old text back.
  if (!enabled) {
    window_.setSearchFieldString("");
    searchForString("");
  }
  window_.setSearchFieldEnabled(enabled);
}

void RepositoryWindowActions::changeSearchMode(long tag) {
  // The mode is the tag's distance from kTagSearchModeBase. A tag below the base becomes
  // kSearchWholeString and one past the last mode becomes kSearchAnyWord, so the stored value is a
  // known mode; sortBy, by contrast, ignores a tag out of range.
  const long mode = std::clamp(tag - kTagSearchModeBase, long(kSearchWholeString), long(kSearchAnyWord));
  window_.viewCriteria().setSearchMode(int32_t(mode));
}

void RepositoryWindowActions::toggleCaseSensitiveSearch() {
  // The reference matters: the change must reach the window's own criteria. Like the other toggles
  // here, this one flips the value found there, so it stays right when something else changed the
  // setting in between.
  auto& c = window_.viewCriteria();
  c.setSearchCaseSensitive(!c.searchCaseSensitive());
}

void RepositoryWindowActions::toggleShowOnlyHitsWhileSearching() {
  auto& c = window_.viewCriteria();
  c.setShowOnlyHot(!c.showOnlyHot());
}

void RepositoryWindowActions::toggleHideTimelinesWhileSearching() {
  // Flips only the stored preference; it does not look at whether a search is running.
  auto& c = window_.viewCriteria();
  c.setHideTimelinesWhenSearching(!c.hideTimelinesWhenSearching());
}

std::optional<std::string> RepositoryWindowActions::searchItemLabelForUpdate(const PlistDictionary& userInfo) {
  auto flag = [&](const char* key) {
    auto it = userInfo.find(key);
    // A missing key reads as false, the same as a key stored as false.
    return it != userInfo.end() && it->second.boolValue();
  };
  // A later state in this order wins over an earlier one of the same notification.
  std::optional<std::string> label;
  if (flag("started")) label = "Searching";
  if (flag("exhausted")) label = "Search complete";
  if (flag("stopped")) label = "Search";
  // With "started" and "stopped" both set the label is "Search"; with "started" alone it is
  // "Searching". With no flag set there is no label, and didChangeSearchState leaves the present
  // one standing.
  return label;
}

void RepositoryWindowActions::didChangeSearchState(const PlistDictionary& userInfo) {
  if (auto label = searchItemLabelForUpdate(userInfo)) window_.setSearchItemLabel(*label);
}

// ---- View and sort ----

void RepositoryWindowActions::viewAsIcons() { window_.itemBrowserController().setViewIndex(0); }
// The numbers 0, 1 and 2 are the browser's view indexes for icons, list and columns. Validation
// reads the same index back as viewSwitchSegment, so a change in the order must be made on both
// sides.
void RepositoryWindowActions::viewAsList() { window_.itemBrowserController().setViewIndex(1); }
void RepositoryWindowActions::viewAsColumns() { window_.itemBrowserController().setViewIndex(2); }

void RepositoryWindowActions::sortBy(long tag) {
  // The order is the tag's distance from kTagSortByBase, so the sort items' tags must follow the
  // order of the kSortBy values, with kSortByName lowest and kSortBySize highest.
  const long order = tag - kTagSortByBase;
  // A tag outside the sort items would store an order no view can sort by.
  if (order < kSortByName || order > kSortBySize) return;
  window_.viewCriteria().setSortOrder(int32_t(order));
}

void RepositoryWindowActions::toggleSortOrder() {
  // The direction is stored apart from the sort order, so sortBy keeps a reversed direction when
  // the key changes.
  auto& c = window_.viewCriteria();
  c.setReverseOrder(!c.reverseOrder());
}

void RepositoryWindowActions::toggleShowAllLayers() {
  auto& c = window_.viewCriteria();
  c.setShowAllLayers(!c.showAllLayers());
}

void RepositoryWindowActions::toggleShowTimelines() {
  auto& c = window_.viewCriteria();
  c.setShowTimelines(!c.showTimelines());
}

void RepositoryWindowActions::toggleShowExcluded() {
  auto& c = window_.viewCriteria();
  c.setShowExcludedItems(!c.showExcludedItems());
}

void RepositoryWindowActions::toggleShowDeleted() {
  auto& c = window_.viewCriteria();
  c.setShowDeletedItems(!c.showDeletedItems());
}

void RepositoryWindowActions::toggleShowInvisible() {
  auto& c = window_.viewCriteria();
  c.setShowInvisibleItems(!c.showInvisibleItems());
}

void RepositoryWindowActions::toggleShowPackageContents() {
  auto& c = window_.viewCriteria();
  c.setShowPackageContents(!c.showPackageContents());
}

// ---- Sidebars ----

void RepositoryWindowActions::selectLeftSidebarView(long tag) { window_.setLeftSidebarViewSelection(tag); }
// The tag is the selection itself and is passed on unchecked; validate is what keeps empty panes
// from being chosen through their items.
void RepositoryWindowActions::selectRightSidebarView(long tag) { window_.setRightSidebarViewSelection(tag); }

// ---- Quick Look ----

void RepositoryWindowActions::toggleQuickLookPanel() { window_.toggleQuickLookPanel(); }

// ---- Archive commands ----

void RepositoryWindowActions::captureToRepository() { window_.captureToRepository(); }

void RepositoryWindowActions::recaptureToRepository() {
  // Recapturing takes the real items, whereas combining and deleting take the browser's selected
  // items. Validation is given both selections, so keep each command on its own one.
  window_.recaptureItems(window_.itemBrowserController().selectedRealItems());
}

void RepositoryWindowActions::combineInRepository() {
  window_.combineItems(window_.itemBrowserController().selectedItems());
}

void RepositoryWindowActions::deleteFromRepository() {
  // The selection is read when the command runs, not when its item was validated, so deleteItems
  // gets whatever is selected at that moment, possibly nothing.
  window_.deleteItems(window_.itemBrowserController().selectedItems());
}

void RepositoryWindowActions::verifyRepository() { window_.verifyRepository(); }
void RepositoryWindowActions::compactRepository() { window_.compactRepository(); }

}  // namespace kavrell
