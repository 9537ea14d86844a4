// RepositoryToolbarTable: the archive window's toolbar. Every button item is built from
// one constant table of rows (ToolbarTable); the search field and the three mode
// switches carry only their identifier and default mark there, their items being made
// when the window sets up its toolbar (SetUpRepositoryToolbarItems) and kept in the
// window's item cache. The toolbar cannot be customised here, so the one-time upgrades
// of saved toolbars only mark themselves done.
//
// Ownership and threads: the tables are constants; the cache belongs to the window.
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/model/ToolbarTable.h"

namespace kavrell {

class WBUserPreferences;

inline constexpr const char* kRepositoryToolbarIdentifier = "RepositoryToolbar";

// The row identifiers.
inline constexpr const char* kToolbarCalendarSideModeItem = "CalendarSideMode";
inline constexpr const char* kToolbarViewModeItem = "ViewMode";
inline constexpr const char* kToolbarInfoSideModeItem = "InfoSideMode";
inline constexpr const char* kToolbarRewindItem = "Rewind";
inline constexpr const char* kToolbarSearchItem = "Search";

// The standard items every toolbar offers besides its own.
inline constexpr const char* kToolbarSeparatorItem = "Separator";
inline constexpr const char* kToolbarSpaceItem = "Space";
inline constexpr const char* kToolbarFlexibleSpaceItem = "FlexibleSpace";
inline constexpr const char* kToolbarCustomizeItem = "Customize";

// The search field's size in points, and the rewind button's.
inline constexpr double kToolbarSearchFieldWidth = 138;
inline constexpr double kToolbarSearchFieldHeight = 20;
inline constexpr double kToolbarRewindButtonSize = 22;

// The user defaults of the one-time toolbar upgrades.
inline constexpr const char* kToolbarSearchItemAddedKey = "KLToolbarSearchItemAdded1.1";
inline constexpr const char* kToolbarViewTabAddedKey = "KLToolbarViewTabAdded1.2";
inline constexpr const char* kToolbarViewSidesAddedKey = "KLToolbarViewSidesAdded2.1";

// The table, in order.
const ToolbarTable& RepositoryToolbarTable();

// The default toolbar: the default rows in table order, with a space before "Rewind",
// a space before "Action" and a flexible space before "Search".
std::vector<std::string> RepositoryToolbarDefaultItemIdentifiers();
// Every row, then the separator, space, flexible space and customise items.
std::vector<std::string> RepositoryToolbarAllowedItemIdentifiers();

// Caches the items made at set-up: "Search" (action "searchRepository:"), "ViewMode",
// "CalendarSideMode" and "InfoSideMode", with their labels and tool tips; the views give
// them their controls.
void SetUpRepositoryToolbarItems(ToolbarItemCache& cache);

// The item for an identifier: none when it is about to be inserted into a toolbar that
// already shows it (an identifier is never shown twice); else the cached item, or one
// built from its row and cached; none for an identifier without a row.
std::shared_ptr<ButtonToolbarItem> RepositoryToolbarItem(const std::string& identifier, ToolbarItemCache& cache,
                                                         std::shared_ptr<ToolbarTarget> target, bool willBeInserted,
                                                         const std::vector<std::string>& identifiersInToolbar);

// Marks each one-time toolbar upgrade done (in the client's domain) unless it already
// is; the toolbar is always the default one, so there is nothing to insert.
void MarkRepositoryToolbarUpgradesDone(WBUserPreferences& preferences);

}  // namespace kavrell
