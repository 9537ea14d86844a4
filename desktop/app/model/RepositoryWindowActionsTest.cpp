// The archive window's selection, view, sort, search and sidebar commands over the
// sample archive's browser and a stand-in window, and their validation through the
// window's live state.
#include "desktop/app/model/RepositoryWindowActions.h"

#include <gtest/gtest.h>

#include "desktop/app/model/RepositoryCommandTags.h"
#include "desktop/app/model/RepositoryToolbarTable.h"
#include "desktop/app/model/testing/BrowsedSampleWindow.h"

namespace kavrell {
namespace {

class RepositoryWindowActionsTest : public testing::BrowsedSampleWindowTest {
 protected:
  // The base SetUp goes first because the actions bind a reference to the window, which has to
  // exist by then.
  void SetUp() override {
    BrowsedSampleWindowTest::SetUp();
    actions = std::make_unique<RepositoryWindowActions>(*window);
  }
  // The actions keep a reference to the window, so they are released before the base class takes
  // its objects down.
  void TearDown() override {
    actions.reset();
    BrowsedSampleWindowTest::TearDown();
  }
  std::unique_ptr<RepositoryWindowActions> actions;
};

TEST_F(RepositoryWindowActionsTest, ViewCommandsSwitchTheBrowserAndTheirItemsFollow) {
  struct Case {
    const char* action;
    long tag;
    int index;
    // Points at the fixture's own controller pointer, so the comparison uses whatever that member
    // holds when the case runs.
    std::shared_ptr<ItemViewController>* controller;
  };
  for (const Case& c : {Case{"viewAsList:", kTagViewAsList, 1, &list}, Case{"viewAsColumns:", kTagViewAsColumns, 2, &column},
                        Case{"viewAsIcons:", kTagViewAsIcons, 0, &icon}}) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(actions->perform(c.action, c.tag));
    EXPECT_EQ(browser->viewIndex(), c.index);
    EXPECT_EQ(browser->activeViewController(), *c.controller);
    // With an empty action name the tag alone has to find the item. One of the three may be
    // checked: after "viewAsList:" that is kTagViewAsList, and the icon and column items must be
    // clear.
    for (long tag : {kTagViewAsIcons, kTagViewAsList, kTagViewAsColumns})
      EXPECT_EQ(actions->validate("", tag).checked, tag == c.tag) << tag;
  }
}

TEST_F(RepositoryWindowActionsTest, SortTagsReachTheCriteriaAndOthersAreIgnored) {
  struct Case {
    long tag;
    int32_t order;
  };
  // The order is the tag less 1510, accepted from 0 to 5: 1511 gives 1 and 1515 gives 5. Tags 1509
  // and 1516 would give -1 and 6, so they leave the 5 of the row before them in place. The rows
  // therefore depend on their order.
  for (const Case& c : {Case{1511, 1}, Case{1515, 5}, Case{1509, 5}, Case{1516, 5}, Case{1510, 0}, Case{1513, 3}}) {
    SCOPED_TRACE(c.tag);
    actions->perform("sortBy:", c.tag);
    EXPECT_EQ(criteria->sortOrder(), c.order);
  }
  // The loop ends with tag 1513, order 3, so the check mark has to be on the capture date item and
  // off the name item.
  EXPECT_TRUE(actions->validate("sortBy:", kTagSortByCaptureDate).checked);
  EXPECT_FALSE(actions->validate("sortBy:", kTagSortByName).checked);

  actions->perform("toggleSortOrder:", kTagToggleSortOrder);
  EXPECT_TRUE(criteria->reverseOrder());
  EXPECT_TRUE(actions->validate("toggleSortOrder:", kTagToggleSortOrder).checked);
}

TEST_F(RepositoryWindowActionsTest, ShowTogglesInvertTheCriteriaAndRetitleTheirItems) {
  struct Case {
    const char* action;
    long tag;
    // Reads whether the toggle is away from its starting state. It is false before the first
    // toggle in each row, which is why the timelines row negates its criterion.
    std::function<bool()> shown;
    const char* titleAfterFirstToggle;
  };
  const std::vector<Case> cases = {
      {"toggleShowInvisible:", kTagToggleShowInvisible, [&] { return criteria->showInvisibleItems(); },
       "Hide Invisible Items"},
      {"toggleShowPackageContents:", kTagToggleShowPackageContents, [&] { return criteria->showPackageContents(); },
       "Hide Package Contents"},
      {"toggleShowExcluded:", kTagToggleShowExcluded, [&] { return criteria->showExcludedItems(); },
       "Hide Excluded Items"},
      {"toggleShowDeleted:", kTagToggleShowDeleted, [&] { return criteria->showDeletedItems(); },
       "Hide Deleted Items"},
      {"toggleShowAllLayers:", kTagToggleShowAllLayers, [&] { return criteria->showAllLayers(); },
       "Hide Unrelated Layers"},
      // Timelines show by default: the first toggle hides them.
      {"toggleShowTimelines:", kTagToggleShowTimelines, [&] { return !criteria->showTimelines(); },
       "Show Timelines"},
  };
  // Each command runs twice: the first run must flip the criterion and turn the title into the
  // opposite action, and the second must bring the criterion back, so no row leaves a changed
  // setting to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_FALSE(c.shown());
    ASSERT_TRUE(actions->perform(c.action, c.tag));
    EXPECT_TRUE(c.shown());
    EXPECT_EQ(actions->validate(c.action, c.tag).title, c.titleAfterFirstToggle);
    actions->perform(c.action, c.tag);
    EXPECT_FALSE(c.shown());
  }
  // The loop left deleted items hidden, so this one toggle shows them, and the toolbar image must
  // be the "On" variant.
  actions->perform("toggleShowDeleted:", kTagToggleShowDeleted);
  EXPECT_EQ(actions->validate("toggleShowDeleted:", kTagToggleShowDeleted).toolbarImage, "TBShowDeletedOn");
}

TEST_F(RepositoryWindowActionsTest, SearchOptionsReachTheCriteria) {
  struct Case {
    long tag;
    int32_t mode;
  };
  // Tags outside the three items are held to the nearest mode.
  for (const Case& c : {Case{411, 1}, Case{413, 2}, Case{409, 0}, Case{412, 2}}) {
    // The mode is the tag less 410, held between 0 and 2: 413 gives 3 and becomes 2, 409 gives -1
    // and becomes 0. Unlike a sort tag out of range, such a tag does change the setting: 413 comes
    // after mode 1 and 409 after mode 2, so an ignored tag would fail here.
    actions->perform("changeSearchMode:", c.tag);
    EXPECT_EQ(criteria->searchMode(), c.mode) << c.tag;
  }
  EXPECT_TRUE(actions->validate("changeSearchMode:", 412).checked);

  actions->perform("toggleCaseSensitiveSearch:", kTagToggleCaseSensitiveSearch);
  EXPECT_TRUE(criteria->searchCaseSensitive());
  // The item has no check mark while case sensitivity is on, so its checked state must not be read
  // as the criterion itself.
  EXPECT_FALSE(actions->validate("", kTagToggleCaseSensitiveSearch).checked);
  actions->perform("toggleShowOnlyHitsWhileSearching:", kTagToggleShowOnlyHitsWhileSearching);
  EXPECT_TRUE(criteria->showOnlyHot());
  actions->perform("toggleHideTimelinesWhileSearching:", kTagToggleHideTimelinesWhileSearching);
  EXPECT_TRUE(criteria->hideTimelinesWhenSearching());
}

TEST_F(RepositoryWindowActionsTest, SearchStringsGoThroughTheFieldToTheCriteria) {
  // Without text the call stops before touching the window: not even the search item is added to
  // the toolbar.
  actions->initiateSearchForString(std::nullopt);
  EXPECT_FALSE(window->searchItemInToolbar);

  // One call has to bring up the toolbar with the search item, put the text in the field and start
  // the search, so field and criteria end up with the same string.
  actions->initiateSearchForString("edit");
  EXPECT_TRUE(window->searchItemInToolbar);
  EXPECT_TRUE(window->toolbarShown);
  EXPECT_EQ(window->searchField, "edit");
  EXPECT_EQ(criteria->searchString(), "edit");

  // Stands for the user typing: the field changes first, and the criteria follow only when the
  // field's action is performed.
  window->searchField = "keep";
  actions->perform("searchRepository:", 0);
  EXPECT_EQ(criteria->searchString(), "keep");

  // Turning search off empties the field and ends the search.
  actions->enableSearch(false);
  EXPECT_EQ(window->searchField, "");
  EXPECT_EQ(criteria->searchString(), "");
  EXPECT_FALSE(window->searchFieldEnabled);
  actions->enableSearch(true);
  EXPECT_TRUE(window->searchFieldEnabled);

  // This command is about keyboard focus: it leads the user to the field and needs no text.
  actions->perform("findSomething:", kTagFindSomething);
  EXPECT_TRUE(window->searchFieldFocused);
}

TEST_F(RepositoryWindowActionsTest, FindSelectedItemSearchesForTheOneSelectedName) {
  enterTree();
  // Two selected items give no single name to search for. The item is disabled, and performing the
  // command anyway must leave the search string empty, so the command checks the selection itself
  // and does not rely on validation.
  select({rootChild("docs"), rootChild("Thing.pkg")});
  EXPECT_FALSE(actions->validate("findSelectedItem:", kTagFindSelectedItem).enabled);
  actions->perform("findSelectedItem:", kTagFindSelectedItem);
  EXPECT_EQ(criteria->searchString(), "");

  select({rootChild("docs")});
  EXPECT_TRUE(actions->validate("findSelectedItem:", kTagFindSelectedItem).enabled);
  actions->perform("findSelectedItem:", kTagFindSelectedItem);
  EXPECT_EQ(criteria->searchString(), "docs");
  EXPECT_EQ(window->searchField, "docs");
}

TEST_F(RepositoryWindowActionsTest, SearchStateUpdatesRelabelTheSearchItem) {
  struct Case {
    PlistDictionary info;
    std::optional<std::string> label;
  };
  // The states have a precedence: stopped wins over exhausted, and exhausted wins over started. A
  // key present with the value false counts as not set, so {"started", false} gives no label, just
  // as an empty dictionary does.
  const std::vector<Case> cases = {
      {{{"started", true}}, "Searching"},
      {{{"started", true}, {"exhausted", true}}, "Search complete"},
      {{{"exhausted", true}, {"stopped", true}}, "Search"},
      {{{"started", false}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RepositoryWindowActions::searchItemLabelForUpdate(c.info), c.label);

  actions->didChangeSearchState({{"started", true}, {"exhausted", true}});
  EXPECT_EQ(window->searchLabel, "Search complete");
  // An update that names no state must keep the present label and not blank it.
  actions->didChangeSearchState({});
  EXPECT_EQ(window->searchLabel, "Search complete");
}

TEST_F(RepositoryWindowActionsTest, SelectionCommandsActOnTheActiveView) {
  enterTree();
  // The list is made active before anything is selected, because the inversion is meant to reach
  // the active view and leave the icon view's selection empty.
  actions->perform("viewAsList:", kTagViewAsList);
  select({rootChild("docs")});
  actions->perform("invertSelection:", kTagInvertSelection);
  const auto selected = browser->selectedItems();
  // One row was selected, so inverting leaves all rows but that one: of five rows, four would be
  // selected.
  EXPECT_EQ(selected.size(), listView->rows().size() - 1);
  EXPECT_TRUE(std::find(selected.begin(), selected.end(), rootChild("docs")) == selected.end());
  EXPECT_TRUE(iconView->selection.empty());
}

TEST_F(RepositoryWindowActionsTest, SidebarCommandsSetTheSelectionTheirItemsAreCheckedBy) {
  // The tag is stored as the pane selection and compared again in validation. Tag 0 means hidden,
  // so the item with tag 0 is the checked one while the sidebar is hidden.
  actions->perform("selectLeftSidebarView:", 2);
  actions->perform("selectRightSidebarView:", 0);
  EXPECT_EQ(window->left, 2);
  EXPECT_EQ(window->right, 0);
  EXPECT_TRUE(actions->validate("selectLeftSidebarView:", 2).checked);
  EXPECT_FALSE(actions->validate("selectLeftSidebarView:", 1).checked);
  EXPECT_TRUE(actions->validate("selectRightSidebarView:", 0).checked);
}

TEST_F(RepositoryWindowActionsTest, ItemCommandsAreValidatedByTheLiveSelectionAndRange) {
  // The rules over the window's live state, before a command's own availability counts.
  auto rule = [&](const char* action, long tag) {
    // Asks the rule function directly, leaving out the further conditions validate() adds. The
    // state is built anew on each call, so a changed selection, range or archive is seen at once.
    return ValidateRepositoryWindowItem(actions->validationState(), action, tag).enabled;
  };
  // Owners are neither files, folders nor volumes: nothing to recall, but something to delete.
  select({owner()});
  EXPECT_FALSE(rule("recallFromRepository:", kTagRecallFromRepository));
  EXPECT_TRUE(rule("deleteFromRepository:", kTagDeleteFromRepository));
  EXPECT_TRUE(rule("toggleQuickLookPanel:", kTagToggleQuickLookPanel));

  enterTree();
  select({rootChild("docs")});
  EXPECT_TRUE(rule("recallFromRepository:", kTagRecallFromRepository));
  EXPECT_TRUE(rule("restoreFromRepository:", kTagRestoreFromRepository));
  EXPECT_TRUE(rule("verifyRepository:", kTagVerifyRepository));
  // The sample archive is not encrypted and holds records: it is encrypted as a whole
  // (the command makes its key), a key is not put over its plaintext, none changed.
  EXPECT_FALSE(rule("installEncryptionKey:", kTagInstallEncryptionKey));
  EXPECT_TRUE(rule("encryptArchive:", kTagEncryptArchive));
  EXPECT_FALSE(rule("changeEncryptionKeyPassword:", kTagChangeEncryptionKeyPassword));
  EXPECT_FALSE(rule("transferSlices:", kTagStacksCommand));
  // Folders are neither owners nor volumes.
  select({rootChild("docs"), rootChild("turn")});
  EXPECT_FALSE(rule("combineInRepository:", kTagCombineInRepository));

  // A range that leaves out the first layer disables restore, whatever the selection.
  ASSERT_TRUE(model->setFirstLayer(1, -1));
  // Lets the main queue work that follows the range change run before the rule is asked, as the
  // rule reads live state.
  drainMainQueue();
  EXPECT_FALSE(rule("restoreFromRepository:", kTagRestoreFromRepository));

  // Closed, the commands that need the archive are disabled.
  browser->willCloseRepository();
  // The browser is told of the closing before the model. Reopening below goes the other way round,
  // the model first and then the browser.
  model->willCloseRepository();
  EXPECT_FALSE(rule("verifyRepository:", kTagVerifyRepository));
  // The settings item does not depend on an open archive, so its rule still allows it here.
  EXPECT_TRUE(rule("editRepositorySettings:", kTagEditRepositorySettings));
  model->didOpenRepository(archive);
  browser->didOpenRepository();
}

TEST_F(RepositoryWindowActionsTest, ArchiveCommandsReachTheWindowWithTheItemsTheyActOn) {
  enterTree();
  select({rootChild("docs"), rootChild("Thing.pkg")});
  for (const char* action : {"captureToRepository:", "recaptureToRepository:", "combineInRepository:",
                             "deleteFromRepository:", "verifyRepository:", "compactRepository:"})
    EXPECT_TRUE(actions->perform(action, 0)) << action;
  // Each entry is the command followed by the names of the items passed to it. Capture, verify and
  // compact take no items, so nothing follows their colon. Comparing the whole list also proves
  // that each command reached the window once and in order.
  const std::vector<std::string> expected = {"capture:",          "recapture:docs,Thing.pkg", "combine:docs,Thing.pkg",
                                             "delete:docs,Thing.pkg", "verify:",               "compact:"};
  EXPECT_EQ(window->commands, expected);
}

TEST_F(RepositoryWindowActionsTest, EncryptionCommandsReachTheWindowsEncryptionCommands) {
  // Action names are matched as exact strings, so the lower-case "key" in "removeRecoverykey:" has
  // to be kept.
  const std::vector<std::string> names = {"installEncryptionKey:", "changeEncryptionKeyPassword:",
                                          "installRecoveryKey:",   "removeRecoverykey:",
                                          "revealEncryptionKeyFile:", "encryptArchive:", "decryptArchive:"};
  for (const std::string& name : names) {
    EXPECT_TRUE(RepositoryWindowActions::respondsToAction(name)) << name;
    EXPECT_TRUE(actions->perform(name, 0)) << name;
  }
  EXPECT_EQ(window->encryptionCommands, names);
}

TEST_F(RepositoryWindowActionsTest, OnlyCommandsThatWorkAreEnabled) {
  enterTree();
  select({rootChild("docs")});
  struct Case {
    const char* action;
    long tag;
  } cases[] = {
      {"recallFromRepository:", kTagRecallFromRepository}, {"restoreFromRepository:", kTagRestoreFromRepository},
      {"verifyRepository:", kTagVerifyRepository},         {"encryptArchive:", kTagEncryptArchive},
      {"deleteFromRepository:", kTagDeleteFromRepository}, {"captureToRepository:", kTagCaptureToRepository},
      {"toggleShowTimelines:", kTagToggleShowTimelines},   {"toggleShowAllLayers:", kTagToggleShowAllLayers},
      {"editRepositorySettings:", kTagEditRepositorySettings}, {"toggleShowDeleted:", kTagToggleShowDeleted},
      {"selectExistingItems:", kTagSelectExistingItems},   {"rewindItems:", kTagRewindItems},
  };
  // Nothing in the loop changes the selection or the archive, so one snapshot serves all rows.
  const RepositoryWindowValidationState state = actions->validationState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Each rule allows its command here; the command must also work.
    ASSERT_TRUE(ValidateRepositoryWindowItem(state, c.action, c.tag).enabled);
    const RepositoryItemValidation validation = actions->validate(c.action, c.tag);
    // The rule was just asserted to allow the command, so the only thing left that can disable it
    // is its being pending.
    EXPECT_EQ(validation.enabled, !RepositoryWindowActions::isPendingCommand(c.action));
    // A disabled toggle still shows what it would do.
    EXPECT_EQ(validation.title, ValidateRepositoryWindowItem(state, c.action, c.tag).title);
  }
  // An encrypted archive: its key commands are enabled by their rules only when they work.
  window->archiveFacts = ArchiveValidation{.hasSecurityInfo = true, .usesEncryption = true, .hasRecoveryKey = true};
  // The archive facts were just replaced, so the state is taken again; the earlier snapshot still
  // describes the unencrypted archive.
  const RepositoryWindowValidationState encrypted = actions->validationState();
  // Walks the encryption tags as one consecutive range from install to encrypt. A tag without a
  // branch of its own is tried with "installEncryptionKey:".
  for (long tag = kTagInstallEncryptionKey; tag <= kTagEncryptArchive; ++tag) {
    const std::string action = tag == kTagChangeEncryptionKeyPassword ? "changeEncryptionKeyPassword:"
                               : tag == kTagRemoveRecoveryKey       ? "removeRecoverykey:"
                               : tag == kTagRevealEncryptionKeyFile ? "revealEncryptionKeyFile:"
                               : tag == kTagDecryptArchive          ? "decryptArchive:"
                               : tag == kTagEncryptArchive          ? "encryptArchive:"
                                                                    : "installEncryptionKey:";
    SCOPED_TRACE(tag);
    // Here a rule may itself refuse the command, so the expected value combines both conditions:
    // allowed by the rule and not pending.
    EXPECT_EQ(actions->validate(action, tag).enabled, ValidateRepositoryWindowItem(encrypted, action, tag).enabled &&
                                                          !RepositoryWindowActions::isPendingCommand(action));
  }
  // Drops the made-up facts so that the checks below do not run against them.
  window->archiveFacts.reset();

  EXPECT_TRUE(actions->validate("editRepositorySettings:", kTagEditRepositorySettings).enabled);
  actions->perform("editRepositorySettings:", kTagEditRepositorySettings);
  EXPECT_EQ(window->settingsSheets, 1);

  // A sidebar pane with nothing to show cannot be chosen; hiding the sidebar always can.
  window->emptySidebarView = [](const std::string& action, long tag) {
    return action == "selectRightSidebarView:" && tag == 2;
  };
  // Only the right pane with tag 2 is reported empty. Tag 2 on the left stays enabled, so the
  // answer depends on action and tag together, and tag 0 stays enabled because it hides the
  // sidebar.
  EXPECT_FALSE(actions->validate("selectRightSidebarView:", 2).enabled);
  EXPECT_TRUE(actions->validate("selectRightSidebarView:", 1).enabled);
  EXPECT_TRUE(actions->validate("selectRightSidebarView:", 0).enabled);
  EXPECT_TRUE(actions->validate("selectLeftSidebarView:", 2).enabled);
}

TEST_F(RepositoryWindowActionsTest, LayerCommandsGoToTheLayerList) {
  const std::vector<std::string> names = {"revealAllLayers:", "rewindToLayer:", "hideUnselectedLayers:",
                                          "mergeSelectedLayers:", "deleteSelectedLayers:"};
  for (const std::string& name : names) {
    EXPECT_FALSE(RepositoryWindowActions::isPendingCommand(name)) << name;
    // The layer list receives the action name alone, so the tag passed here does not matter.
    EXPECT_TRUE(actions->perform(name, 0)) << name;
  }
  EXPECT_EQ(window->layerCommands, names);
}

TEST_F(RepositoryWindowActionsTest, LaterCommandsAreKnownButDoNothingAndUnknownOnesAreRefused) {
  enterTree();
  select({rootChild("docs")});
  const auto before = browser->selectedItems();
  // A true answer means that the action is known, not that something visible happened: the
  // selection and the Quick Look panel must be as before.
  for (const char* action : {"mergeSelectedLayers:", "rewindItems:"})
    EXPECT_TRUE(actions->perform(action, 0)) << action;
  EXPECT_EQ(browser->selectedItems(), before);
  EXPECT_FALSE(window->quickLookVisible);
  EXPECT_FALSE(actions->perform("frobnicate:", 0));

  // As toolbar target: the commands' own items are aimed here and validated by them; the
  // new-action item is the window's own and goes past the commands.
  ToolbarItemCache cache;
  // The target keeps a reference to the actions and does not own them, so it may be used only
  // while the fixture's actions exist.
  auto target = std::make_shared<RepositoryActionsToolbarTarget>(*actions);
  auto restore = RepositoryToolbarItem("Deleted", cache, target, false, {});
  auto newAction = RepositoryToolbarItem("Action", cache, target, false, {});
  EXPECT_EQ(restore->target, target);
  EXPECT_EQ(newAction->target, nullptr);
  // The callback decides which target answers for the item. Returning the given one sends
  // validation straight to the commands.
  restore->validate([](const std::string&, const std::shared_ptr<ToolbarTarget>& itemTarget) { return itemTarget; });
  EXPECT_TRUE(restore->enabled);
  auto recall = RepositoryToolbarItem("Recall", cache, target, false, {});
  recall->validate([](const std::string&, const std::shared_ptr<ToolbarTarget>& itemTarget) { return itemTarget; });
  // With docs selected the rule allows recall, so the item's state depends on whether the command
  // is pending.
  EXPECT_EQ(recall->enabled, !RepositoryWindowActions::isPendingCommand("recallFromRepository:"));

  actions->perform("toggleQuickLookPanel:", kTagToggleQuickLookPanel);
  EXPECT_TRUE(window->quickLookVisible);
  // The title is looked up by tag alone and follows the panel, which the line before has just
  // shown to be visible.
  EXPECT_EQ(actions->validate("", kTagToggleQuickLookPanel).title, "Hide Quick Look");
}

}  // namespace
}  // namespace kavrell
