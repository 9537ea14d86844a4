#include "desktop/app/views/RepositoryWindowState.h"

#include "desktop/app/views/RepositoryWindow.h"
#include <mutex>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemBrowserSnapshot.h"
#include "desktop/shell/model/WBRestorableViewData.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {

void RepositoryWindowState::registerValueClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {FullyQualifiedIdentifier::kClassName, ItemBrowserSnapshot::kClassName,
                             IconViewSnapshot::kClassName, ColumnViewSnapshot::kClassName, ListViewSnapshot::kClassName})
      WBRestorableViewData::registerViewStateValueClass(name);
  });
}

KeyValueObservable* RepositoryWindowState::browserState() const {
  auto* controller = window_.controller();
  return controller != nullptr ? controller->itemBrowserController().get() : nullptr;
}

KeyValueObservable* RepositoryWindowState::criteriaState() const {
  auto* controller = window_.controller();
  return controller != nullptr ? controller->viewCriteria().get() : nullptr;
}

std::optional<std::vector<std::string>> RepositoryWindowState::persistantStateKeyPaths() const {
  return std::vector<std::string>{"leftSidebarViewSelection", "rightSidebarViewSelection", "itemBrowserController",
                                  "viewCriteria", "defaultStackID", "logViewController.detailLevel"};
}

const KeyPathRegistry& RepositoryWindowState::keyPathRegistry() const {
  using Self = RepositoryWindowState;
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("RepositoryWindowController");
    r.value<Self>(
        "leftSidebarViewSelection", [](const Self& s) { return int64_t(s.window_.leftSidebarViewSelection()); },
        [](Self& s, const PlistValue& v) {
          if (v.isNumber()) s.window_.setLeftSidebarViewSelection(int(v.intValue()));
        });
    r.value<Self>(
        "rightSidebarViewSelection", [](const Self& s) { return int64_t(s.window_.rightSidebarViewSelection()); },
        [](Self& s, const PlistValue& v) {
          if (v.isNumber()) s.window_.setRightSidebarViewSelection(int(v.intValue()));
        });
    r.value<Self>(
        "defaultStackID", [](const Self& s) { return s.defaultStackID_.empty() ? PlistValue() : PlistValue(s.defaultStackID_); },
        [](Self& s, const PlistValue& v) { s.defaultStackID_ = v.isString() ? v.stringValue() : std::string(); });
    r.child<Self>("itemBrowserController", [](const Self& s) { return s.browserState(); });
    r.child<Self>("viewCriteria", [](const Self& s) { return s.criteriaState(); });
    return r;
  }();
  return registry;
}

const ToolbarTable& RepositoryWindowState::toolbarTable() {
  static const ToolbarTable table = {
      {"CalendarSideMode", "", "", "", "", "", 0, true},
      {"ViewMode", "", "", "", "", "", 0, true},
      {"InfoSideMode", "", "", "", "", "", 0, true},
      {"Timelines", "Timelines", "Show Timelines", "Show/Hide Item Timelines", "TBShowTimelines", "toggleShowTimelines:", 1405, false},
      {"Deleted", "Deleted", "Show Deleted Items", "Show/Hide Deleted Items", "TBShowDeleted", "toggleShowDeleted:", 1407, false},
      {"Rewind", "Rewind", "Rewind Items", "Navigate item history", "TBWaybackDial", "rewindItems:", 1409, true},
      {"Capture", "Capture", "Capture", "Add items to the archive", "TBCapture", "captureToRepository:", 1104, true},
      {"Recapture", "Recapture", "Recapture", "Add items to the archive again", "TBRecapture", "recaptureToRepository:", 1109, true},
      {"Recall", "Recall", "Recall", "Recall items from the archive", "TBRecall", "recallFromRepository:", 1105, false},
      {"Restore", "Restore", "Restore", "Replace items with those in the archive", "TBRestore", "restoreFromRepository:", 1106, true},
      {"LayerReveal", "Reveal Layers", "Reveal Layers", "Reveal All Layers", "TBRevealAll", "revealAllLayers:", 1301, false},
      {"LayerMerge", "Merge", "Merge Layers", "Combine layers into a single layer", "TBMerge", "mergeSelectedLayers:", 1303, false},
      {"LayerDelete", "Delete Layers", "Delete Layers", "Delete layers", "TBDeleteLayer", "deleteSelectedLayers:", 1304, false},
      {"ItemDelete", "Delete Items", "Delete Items", "Delete items", "TBDelete", "deleteFromRepository:", 1115, false},
      {"Compact", "Compact", "Compact", "Compact archive", "TBCompact", "compactRepository:", 1107, false},
      {"Verify", "Verify", "Verify", "Verify archive", "TBVerify", "verifyRepository:", 1100, false},
      {"Settings", "Settings", "Settings", "Archive settings", "TBArchiveSettings", "editRepositorySettings:", 1108, false},
      {"Action", "New Action", "New Action", "Create new action", "TBNewAction", "newActionDocument:", 0, true},
      {"Search", "", "", "", "", "", 0, true},
  };
  return table;
}

const ToolbarTableRow* RepositoryWindowState::toolbarRow(const std::string& identifier) {
  for (const auto& row : toolbarTable())
    if (row.identifier == identifier) return &row;
  return nullptr;
}

std::vector<std::string> RepositoryWindowState::defaultToolbarItemIdentifiers() {
  std::vector<std::string> identifiers;
  for (const std::string& identifier : ToolbarItemIdentifiersFromTable(toolbarTable(), true)) {
    if (identifier == "Rewind" || identifier == "Action") identifiers.push_back("space");
    if (identifier == "Search") identifiers.push_back("flexible space");
    identifiers.push_back(identifier);
  }
  return identifiers;
}

}  // namespace kavrell
