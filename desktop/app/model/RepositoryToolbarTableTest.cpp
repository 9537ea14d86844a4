// The archive window's toolbar: default and allowed items, items made at set-up and from
// the table, and the one-time upgrade defaults.
#include "desktop/app/model/RepositoryToolbarTable.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/RepositoryCommandTags.h"
#include "foundation/WBUserPreferences.h"
#include "platform/PreferencesStore.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class Target : public ToolbarTarget {
 public:
  explicit Target(std::set<std::string> actions) : actions_(std::move(actions)) {}
  bool respondsToAction(const std::string& action) const override { return actions_.count(action) > 0; }
  bool validateItem(const std::string&, long) const override { return true; }

 private:
  std::set<std::string> actions_;
};

TEST(RepositoryToolbarTableTest, DefaultAndAllowedItems) {
  EXPECT_EQ(RepositoryToolbarDefaultItemIdentifiers(),
            (std::vector<std::string>{"CalendarSideMode", "ViewMode", "InfoSideMode", kToolbarSpaceItem, "Rewind",
                                      "Capture", "Recapture", "Restore", kToolbarSpaceItem, "Action",
                                      kToolbarFlexibleSpaceItem, "Search"}));
  const auto allowed = RepositoryToolbarAllowedItemIdentifiers();
  ASSERT_EQ(allowed.size(), RepositoryToolbarTable().size() + 4);
  EXPECT_EQ(allowed.front(), "CalendarSideMode");
  EXPECT_EQ(allowed[RepositoryToolbarTable().size() - 1], "Search");
  EXPECT_EQ(std::vector<std::string>(allowed.end() - 4, allowed.end()),
            (std::vector<std::string>{kToolbarSeparatorItem, kToolbarSpaceItem, kToolbarFlexibleSpaceItem,
                                      kToolbarCustomizeItem}));
}

// A button row carries the command's tag, so the toolbar button validates like the menu
// item of the same command.
TEST(RepositoryToolbarTableTest, ButtonRowsCarryTheirCommandsTags) {
  const std::vector<std::pair<std::string, long>> expected = {
      {"Timelines", kTagToggleShowTimelines}, {"Deleted", kTagToggleShowDeleted},
      {"Rewind", kTagRewindItems},            {"Capture", kTagCaptureToRepository},
      {"Recapture", kTagRecaptureToRepository}, {"Recall", kTagRecallFromRepository},
      {"Restore", kTagRestoreFromRepository}, {"LayerReveal", kTagRevealAllLayers},
      {"LayerMerge", kTagMergeSelectedLayers}, {"LayerDelete", kTagDeleteSelectedLayers},
      {"ItemDelete", kTagDeleteFromRepository}, {"Compact", kTagCompactRepository},
      {"Verify", kTagVerifyRepository},       {"Settings", kTagEditRepositorySettings},
      {"Action", 0},
  };
  ToolbarItemCache cache;
  for (const auto& [identifier, tag] : expected) {
    SCOPED_TRACE(identifier);
    auto item = RepositoryToolbarItem(identifier, cache, nullptr, false, {});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->tag, tag);
    EXPECT_FALSE(item->imageName.empty());
    EXPECT_FALSE(item->action.empty());
  }
}

TEST(RepositoryToolbarTableTest, ItemsAreMadeOnceAndNeverShownTwice) {
  ToolbarItemCache cache;
  SetUpRepositoryToolbarItems(cache);
  auto search = RepositoryToolbarItem("Search", cache, nullptr, false, {});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->label, "Search");
  EXPECT_EQ(search->toolTip, "Search for items in archive");
  EXPECT_EQ(search->action, "searchRepository:");
  EXPECT_EQ(RepositoryToolbarItem("Search", cache, nullptr, true, {"ViewMode"}), search);
  EXPECT_EQ(cache.at("ViewMode")->label, "Browser Style");
  EXPECT_EQ(cache.at("CalendarSideMode")->paletteLabel, "Left Sidebar");
  EXPECT_EQ(cache.at("InfoSideMode")->toolTip, "Choose or hide right sidebar content");

  // Inserting an identifier the toolbar already shows yields no item.
  EXPECT_EQ(RepositoryToolbarItem("Search", cache, nullptr, true, {"ViewMode", "Search"}), nullptr);
  EXPECT_EQ(RepositoryToolbarItem("Nonesuch", cache, nullptr, false, {}), nullptr);

  // The window is the target only of actions it answers; the others go to the first responder.
  auto window = std::make_shared<Target>(std::set<std::string>{"captureToRepository:"});
  EXPECT_EQ(RepositoryToolbarItem("Capture", cache, window, false, {})->target, window);
  EXPECT_EQ(RepositoryToolbarItem("Action", cache, window, false, {})->target, nullptr);
  EXPECT_EQ(RepositoryToolbarItem("Capture", cache, nullptr, true, {"Search"}), cache.at("Capture"));
}

TEST(RepositoryToolbarTableTest, UpgradeDefaultsAreSetOnceAndKeptWhenSet) {
  testing::TemporaryFolder home{"toolbar"};
  PreferencesStore::Roots roots{home.at("Library"), home.at("Local/Library")};
  auto preferences = std::make_shared<WBUserPreferences>(std::make_shared<PreferencesStore>(roots));
  const char* domain = ClientPreferences::kClientDomain;
  // Done by an earlier version, which stored the mark as a number.
  preferences->setValue(PlistValue(1), kToolbarViewTabAddedKey, domain);

  MarkRepositoryToolbarUpgradesDone(*preferences);
  EXPECT_TRUE(preferences->boolForKey(kToolbarSearchItemAddedKey, domain));
  EXPECT_TRUE(preferences->boolForKey(kToolbarViewSidesAddedKey, domain));
  // A key that reads as done already is left as it was.
  EXPECT_EQ(preferences->valueForKey(kToolbarViewTabAddedKey, domain), PlistValue(1));
}

}  // namespace
}  // namespace kavrell
