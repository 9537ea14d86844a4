/*
 * Describes the archive window's toolbar as one table and derives everything else from it: the
 * default set, the allowed set and the button items. The window first calls
 * SetUpRepositoryToolbarItems to put the search and mode items into its cache, then asks
 * RepositoryToolbarItem for items by identifier, which answers from that cache or from the table.
 * The cache is the only changing state, and it belongs to the caller. The upgrade marks are
 * separate and touch only the preferences.
 */
#include "desktop/app/model/RepositoryToolbarTable.h"

#include <algorithm>

#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/RepositoryCommandTags.h"
#include "foundation/WBUserPreferences.h"

namespace kavrell {

const ToolbarTable& RepositoryToolbarTable() {
  // Fields are positional: identifier, label, palette label, tool tip, image name, action, command
  // tag, and whether the row is in the default toolbar. Row order matters, because both identifier
  // lists follow it. The static is built on the first call, so the returned reference stays valid
  // afterwards.
  static const ToolbarTable table = {
      {kToolbarCalendarSideModeItem, "", "", "", "", "", 0, true},
      {kToolbarViewModeItem, "", "", "", "", "", 0, true},
      {kToolbarInfoSideModeItem, "", "", "", "", "", 0, true},
      {"Timelines", "Timelines", "Show Timelines", "Show/Hide Item Timelines", "TBShowTimelines",
       "toggleShowTimelines:", kTagToggleShowTimelines, false},
      {"Deleted", "Deleted", "Show Deleted Items", "Show/Hide Deleted Items", "TBShowDeleted", "toggleShowDeleted:",
       kTagToggleShowDeleted, false},
      {kToolbarRewindItem, "Rewind", "Rewind Items", "Navigate item history", "TBWaybackDial", "rewindItems:",
       kTagRewindItems, true},
      {"Capture", "Capture", "Capture", "Add items to the archive", "TBCapture", "captureToRepository:",
       kTagCaptureToRepository, true},
      {"Recapture", "Recapture", "Recapture", "Add items to the archive again", "TBRecapture",
       "recaptureToRepository:", kTagRecaptureToRepository, true},
      {"Recall", "Recall", "Recall", "Recall items from the archive", "TBRecall", "recallFromRepository:",
       kTagRecallFromRepository, false},
      {"Restore", "Restore", "Restore", "Replace items with those in the archive", "TBRestore",
       "restoreFromRepository:", kTagRestoreFromRepository, true},
      {"LayerReveal", "Reveal Layers", "Reveal Layers", "Reveal All Layers", "TBRevealAll", "revealAllLayers:",
       kTagRevealAllLayers, false},
      {"LayerMerge", "Merge", "Merge Layers", "Combine layers into a single layer", "TBMerge", "mergeSelectedLayers:",
       kTagMergeSelectedLayers, false},
      {"LayerDelete", "Delete Layers", "Delete Layers", "Delete layers", "TBDeleteLayer", "deleteSelectedLayers:",
       kTagDeleteSelectedLayers, false},
      {"ItemDelete", "Delete Items", "Delete Items", "Delete items", "TBDelete", "deleteFromRepository:",
       kTagDeleteFromRepository, false},
      {"Compact", "Compact", "Compact", "Compact archive", "TBCompact", "compactRepository:", kTagCompactRepository,
       false},
      {"Verify", "Verify", "Verify", "Verify archive", "TBVerify", "verifyRepository:", kTagVerifyRepository, false},
      {"Settings", "Settings", "Settings", "Archive settings", "TBArchiveSettings", "editRepositorySettings:",
       kTagEditRepositorySettings, false},
      {"Action", "New Action", "New Action", "Create new action", "TBNewAction", "newActionDocument:", 0, true},
      {kToolbarSearchItem, "", "", "", "", "", 0, true},
  };
  return table;
}

std::vector<std::string> RepositoryToolbarDefaultItemIdentifiers() {
  std::vector<std::string> identifiers;
  for (const auto& identifier : ToolbarItemIdentifiersFromTable(RepositoryToolbarTable(), true)) {
    // Spacers are tied to the identifier they precede, not to a position, so moving a row moves
    // its spacer along, and a row that loses its default mark loses its spacer too. The nine
    // default rows gain two spaces and one flexible space, which gives twelve identifiers.
    if (identifier == kToolbarRewindItem || identifier == "Action") identifiers.push_back(kToolbarSpaceItem);
    if (identifier == kToolbarSearchItem) identifiers.push_back(kToolbarFlexibleSpaceItem);
    identifiers.push_back(identifier);
  }
  return identifiers;
}

std::vector<std::string> RepositoryToolbarAllowedItemIdentifiers() {
  auto identifiers = ToolbarItemIdentifiersFromTable(RepositoryToolbarTable(), false);
  // The standard items go last, so the table's rows keep their indexes at the front: 19 rows plus
  // 4 give 23 identifiers.
  identifiers.insert(identifiers.end(),
                     {kToolbarSeparatorItem, kToolbarSpaceItem, kToolbarFlexibleSpaceItem, kToolbarCustomizeItem});
  return identifiers;
}

// Must run before these four identifiers are first asked for. Their rows carry no texts or action,
// so an item built from a row would lack what is set here.
void SetUpRepositoryToolbarItems(ToolbarItemCache& cache) {
  auto add = [&cache](const char* identifier, const char* label, const char* paletteLabel, const char* toolTip,
                      const char* action) {
    auto item = std::make_shared<ButtonToolbarItem>();
    item->identifier = identifier;
    item->label = label;
    item->paletteLabel = paletteLabel;
    item->toolTip = toolTip;
    item->action = action;
    // Assignment replaces an item already cached under the identifier, so a second set-up makes
    // new objects while earlier ones live on with whoever still holds them.
    cache[identifier] = std::move(item);
  };
  add(kToolbarSearchItem, "Search", "Search", "Search for items in archive", "searchRepository:");
  add(kToolbarViewModeItem, "Browser Style", "Browser Style", "Choose between icon, list, column views", "");
  add(kToolbarCalendarSideModeItem, "Left", "Left Sidebar", "", "");
  add(kToolbarInfoSideModeItem, "Right", "Right Sidebar", "Choose or hide right sidebar content", "");
}

std::shared_ptr<ButtonToolbarItem> RepositoryToolbarItem(const std::string& identifier, ToolbarItemCache& cache,
                                                         std::shared_ptr<ToolbarTarget> target, bool willBeInserted,
                                                         const std::vector<std::string>& identifiersInToolbar) {
  // The duplicate check applies only to a real insertion. With "Search" already in the toolbar,
  // willBeInserted true yields null, while false still returns the cached item.
  if (willBeInserted &&
      std::find(identifiersInToolbar.begin(), identifiersInToolbar.end(), identifier) != identifiersInToolbar.end())
    return nullptr;
  return ButtonToolbarItemFromTable(RepositoryToolbarTable(), identifier, &cache, std::move(target));
}

void MarkRepositoryToolbarUpgradesDone(WBUserPreferences& preferences) {
  for (const char* key : {kToolbarSearchItemAddedKey, kToolbarViewTabAddedKey, kToolbarViewSidesAddedKey}) {
    // Reading as a boolean lets a mark stored as the number 1 count as done, and it then keeps its
    // stored form instead of being rewritten as true.
    if (!preferences.boolForKey(key, ClientPreferences::kClientDomain))
      preferences.setBool(true, key, ClientPreferences::kClientDomain);
  }
}

}  // namespace kavrell
