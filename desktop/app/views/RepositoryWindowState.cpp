/*
 * Exposes the archive window's view state under string key paths, so that it can be read out and
 * put back by key. Values such as the sidebar selections go straight to the window's getters and
 * setters, while the browser and criteria are child objects looked up through the window's
 * controller at the moment of access. The stack identifier is the one value held here.
 */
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
  // The constructor comes through here for each new object, but the names are registered once per
  // process, even if two threads arrive together.
  std::call_once(once, [] {
    for (const char* name : {FullyQualifiedIdentifier::kClassName, ItemBrowserSnapshot::kClassName,
                             IconViewSnapshot::kClassName, ColumnViewSnapshot::kClassName, ListViewSnapshot::kClassName})
      WBRestorableViewData::registerViewStateValueClass(name);
  });
}

// The pointer is borrowed from the controller, so it should not be kept beyond it.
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
  // Built on the first call and shared by all instances, which is why the accessors take the
  // object as an argument and capture nothing.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("RepositoryWindowController");
    r.value<Self>(
        "leftSidebarViewSelection", [](const Self& s) { return int64_t(s.window_.leftSidebarViewSelection()); },
        [](Self& s, const PlistValue& v) {
          // A value that is not a number leaves the present selection alone.
          if (v.isNumber()) s.window_.setLeftSidebarViewSelection(int(v.intValue()));
        });
    r.value<Self>(
        "rightSidebarViewSelection", [](const Self& s) { return int64_t(s.window_.rightSidebarViewSelection()); },
        [](Self& s, const PlistValue& v) {
          if (v.isNumber()) s.window_.setRightSidebarViewSelection(int(v.intValue()));
        });
    // An empty identifier is answered as a default PlistValue. Setting a value that is not a
    // string clears it, unlike the sidebars, which keep theirs.
    r.value<Self>(
        "defaultStackID", [](const Self& s) { return s.defaultStackID_.empty() ? PlistValue() : PlistValue(s.defaultStackID_); },
        [](Self& s, const PlistValue& v) { s.defaultStackID_ = v.isString() ? v.stringValue() : std::string(); });
    r.child<Self>("itemBrowserController", [](const Self& s) { return s.browserState(); });
    r.child<Self>("viewCriteria", [](const Self& s) { return s.criteriaState(); });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
