// The archive window's validation by tag, row by row: a window state in, the item's
// enabled, checked, title and toolbar image out.
#include "desktop/app/model/RepositoryWindowValidation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryCommandTags.h"

namespace kavrell {
namespace {

using State = RepositoryWindowValidationState;
using ItemSetup = std::function<void(State&)>;

// Only the first six fields are needed in a row. The last three default to unchecked, no title and
// no image, and expectRows compares them too, so a row that leaves them out asserts that the item
// is unchecked and gets neither a title nor an image.
struct Row {
  const char* name;
  ItemSetup setup;
  const char* action;
  long tag;
  bool enabled;
  bool checked = false;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> toolbarImage = std::nullopt;
};

// Leaves every default in place: closed, nothing selected, segment 0, sort order 0, timelines
// shown. It therefore also serves as the baseline for items that do not depend on an open archive.
void closedArchive(State&) {}
// Opens the archive and nothing more: no selection, no security information and no layer list, so
// an item enabled here needs openness alone.
void openArchive(State& s) { s.open = true; }
// Two real files selected in an open archive.
void twoFiles(State& s) {
  s.open = true;
  // Replaces the whole selection. Fields not named here, combinable and realItemIsOneOpaqueVolume,
  // go back to false, so a setup that builds on this one must call it first and change fields
  // afterwards.
  s.selection = {.selectedItemCount = 2,
                 .selectedRealItemCount = 2,
                 .realItemsAreFilesFoldersOrVolumes = true,
                 .realItemsAreOpaqueFilesFoldersOrVolumes = true};
}
// Security information is present in every state built here; only the key, the recovery key and
// the records vary. For example, encrypted(false, false, false, true) is an archive without a key
// that already holds records.
ItemSetup encrypted(bool usesEncryption, bool recoveryKey = false, bool allEncrypted = false, bool records = false) {
  // Captures by value because the setup runs later, inside expectRows, when the parameters of this
  // function are gone.
  return [=](State& s) {
    s.open = true;
    s.archive.hasSecurityInfo = true;
    s.archive.usesEncryption = usesEncryption;
    s.archive.hasRecoveryKey = recoveryKey;
    s.archive.allDataEncrypted = allEncrypted;
    s.archive.holdsRecords = records;
  };
}
// The stubbed layer list gives one fixed answer for whatever action and tag it is asked about, so
// a difference between two rows comes from openness or from that answer.
ItemSetup layerList(bool open, bool answer) {
  return [=](State& s) {
    s.open = open;
    s.layerListValidates = [answer](const std::string&, long) { return answer; };
  };
}

// Every row starts from a new default state, which its setup then changes, so rows cannot affect
// one another and may be reordered freely.
void expectRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // All rows fail on the same few source lines, so the trace adds the row's name and tag to tell
    // them apart.
    SCOPED_TRACE(std::string(row.name) + " (tag " + std::to_string(row.tag) + ")");
    State state;
    row.setup(state);
    const auto result = ValidateRepositoryWindowItem(state, row.action, row.tag);
    // EXPECT rather than ASSERT, so that one wrong field does not hide the other fields or the
    // rows that follow.
    EXPECT_EQ(result.enabled, row.enabled);
    EXPECT_EQ(result.checked, row.checked);
    // Compares optionals: an unset title equals only an unset title, so an empty string would fail
    // a row that expects none.
    EXPECT_EQ(result.title, row.title);
    EXPECT_EQ(result.toolbarImage, row.toolbarImage);
  }
}

// The archive stays closed in all these rows, yet each item is expected to be enabled: only the
// check mark depends on the criteria. A search mode is checked on tag 410 plus the mode, so mode 1
// checks 411 and leaves 412 unchecked.
TEST(RepositoryWindowValidationTest, SearchOptionsAreCheckedByTheCriteria) {
  expectRows({
      {"hide timelines off", closedArchive, "toggleHideTimelinesWhileSearching:", 401, true, false},
      {"hide timelines on", [](State& s) { s.criteria.hideTimelinesWhenSearching = true; },
       "toggleHideTimelinesWhileSearching:", 401, true, true},
      {"only hits on", [](State& s) { s.criteria.showOnlyHot = true; }, "toggleShowOnlyHitsWhileSearching:", 404,
       true, true},
      // The case item reads as "ignore case": checked while the search is not case-sensitive.
      {"case-insensitive", closedArchive, "toggleCaseSensitiveSearch:", 405, true, true},
      {"case-sensitive", [](State& s) { s.criteria.searchCaseSensitive = true; }, "toggleCaseSensitiveSearch:", 405,
       true, false},
      {"mode 1 on its tag", [](State& s) { s.criteria.searchMode = 1; }, "changeSearchMode:", 411, true, true},
      {"mode 1 on another tag", [](State& s) { s.criteria.searchMode = 1; }, "changeSearchMode:", 412, true, false},
      {"mode 0", closedArchive, "changeSearchMode:", 410, true, true},
  });
}

// Hiding the panel must stay possible with nothing selected, or a visible panel could not be
// closed from its item. Showing it takes a real item: two selected items with a real count of 0
// leave it disabled. The title is expected even on a disabled item.
TEST(RepositoryWindowValidationTest, QuickLookIsRetitledAndNeedsRealItemsOnlyToShow) {
  expectRows({
      {"hidden, nothing selected", closedArchive, "toggleQuickLookPanel:", 930, false, false,
       std::string("Show Quick Look")},
      {"hidden, only excluded items selected", [](State& s) { s.selection.selectedItemCount = 2; },
       "toggleQuickLookPanel:", 930, false, false, std::string("Show Quick Look")},
      {"hidden, real items", twoFiles, "toggleQuickLookPanel:", 930, true, false, std::string("Show Quick Look")},
      {"visible, nothing selected", [](State& s) { s.quickLookPanelVisible = true; }, "toggleQuickLookPanel:", 930,
       true, false, std::string("Hide Quick Look")},
  });
}

TEST(RepositoryWindowValidationTest, ArchiveCommandsFollowOpennessAndTheArchivesFacts) {
  // Compacting needs both facts, an open archive and space to gain. The rows below drop one at a
  // time, so a validation that ignored either would fail.
  auto compactable = [](State& s) {
    s.open = true;
    s.archive.mightHaveCompactableSpace = true;
  };
  // Follows the same pattern as compacting: stacks in a closed archive, or an open archive without
  // stacks, leave the transfer disabled.
  auto stacks = [](State& s) {
    s.open = true;
    s.archive.hasStacks = true;
  };
  expectRows({
      {"verify closed", closedArchive, "verifyRepository:", 1100, false},
      {"verify open", openArchive, "verifyRepository:", 1100, true},
      {"capture closed", closedArchive, "captureToRepository:", 1104, false},
      {"capture open", openArchive, "captureToRepository:", 1104, true},
      {"compact, nothing to gain", openArchive, "compactRepository:", 1107, false},
      {"compact, space to gain", compactable, "compactRepository:", 1107, true},
      {"compact while closed", [](State& s) { s.archive.mightHaveCompactableSpace = true; }, "compactRepository:",
       1107, false},
      {"settings closed", closedArchive, "editRepositorySettings:", 1108, true},
      {"stacks without stacks", openArchive, "transferSlices:", 1116, false},
      {"stacks", stacks, "transferSlices:", 1116, true},
      {"stacks while closed", [](State& s) { s.archive.hasStacks = true; }, "transferSlices:", 1116, false},
  });
}

TEST(RepositoryWindowValidationTest, ItemCommandsFollowTheSelection) {
  // Two real items are counted but both file flags stay false, which shows that recall goes by the
  // kind of the items and not by their number.
  auto owners = [](State& s) {
    s.open = true;
    s.selection = {.selectedItemCount = 2, .selectedRealItemCount = 2};  // neither file, folder nor volume
  };
  // The range starts at the first layer here, so the missing opaque flag is the only thing left
  // that can disable restore. It is cleared after twoFiles, which sets it.
  auto transparentFolder = [](State& s) {
    twoFiles(s);
    s.firstLayerFirst = true;
    s.selection.realItemsAreOpaqueFilesFoldersOrVolumes = false;
  };
  // Restoring a volume goes by realItemIsOneOpaqueVolume. The two files used in the row after it
  // meet every other selection flag set here and are still refused.
  auto oneOpaqueVolume = [](State& s) {
    s.open = true;
    s.selection = {.selectedItemCount = 1,
                   .selectedRealItemCount = 1,
                   .realItemsAreFilesFoldersOrVolumes = true,
                   .realItemsAreOpaqueFilesFoldersOrVolumes = true,
                   .realItemIsOneOpaqueVolume = true};
  };
  // The archive stays closed and the real item count stays 0, so the delete, rewind and find rows
  // that use this state expect the plain selected count to be enough.
  auto oneItem = [](State& s) { s.selection.selectedItemCount = 1; };
  // The flag is set after twoFiles, which would otherwise reset it to false along with the rest of
  // the selection.
  auto combinable = [](State& s) {
    twoFiles(s);
    s.selection.combinable = true;
  };
  expectRows({
      {"recall, files", twoFiles, "recallFromRepository:", 1105, true},
      {"recall, owners", owners, "recallFromRepository:", 1105, false},
      {"recall, nothing", openArchive, "recallFromRepository:", 1105, false},
      {"recapture, files", twoFiles, "recaptureToRepository:", 1109, true},
      {"recall and open", twoFiles, "recallAndOpen:", 1111, true},
      {"recall to temp and open", twoFiles, "recallToTempAndOpen:", 1112, true},
      {"recall to temp, owners", owners, "recallToTempAndOpen:", 1112, false},
      {"restore, first layer first",
       [](State& s) {
         // twoFiles leaves firstLayerFirst false, so restore needs it set here; the next row uses
         // the same selection without it and expects restore to be disabled.
         twoFiles(s);
         s.firstLayerFirst = true;
       },
       "restoreFromRepository:", 1106, true},
      // Whatever the selection, a range that hides the first layer disables restore.
      {"restore, range starts later", twoFiles, "restoreFromRepository:", 1106, false},
      {"restore, a transparent folder", transparentFolder, "restoreFromRepository:", 1106, false},
      {"restore volume, one opaque volume", oneOpaqueVolume, "restoreVolumeTo:", 1113, true},
      {"restore volume, two files", twoFiles, "restoreVolumeTo:", 1113, false},
      {"combine, not combinable", twoFiles, "combineInRepository:", 1114, false},
      {"combine, combinable", combinable, "combineInRepository:", 1114, true},
      {"delete items, one", oneItem, "deleteFromRepository:", 1115, true},
      {"delete items, none", openArchive, "deleteFromRepository:", 1115, false},
      {"rewind, one", oneItem, "rewindItems:", 1409, true},
      {"rewind, none", openArchive, "rewindItems:", 1409, false},
      {"find selected, one", oneItem, "findSelectedItem:", 1804, true},
      {"find selected, two", twoFiles, "findSelectedItem:", 1804, false},
      {"select existing", closedArchive, "selectExistingItems:", 1517, true},
      {"invert", closedArchive, "invertSelection:", 1518, true},
      {"find", closedArchive, "findSomething:", 1801, true},
  });
}

// Covers the states in which a key can be added, used or removed. A first key may be installed by
// itself only while there are no records; once there are plain records, installing is refused and
// encrypting the archive is offered instead. The two commands are thus never both enabled in these
// rows.
TEST(RepositoryWindowValidationTest, EncryptionRowsFollowTheArchivesSecurity) {
  // Has security information but no key and no records: the one state here that allows a key to be
  // installed by itself.
  const ItemSetup plaintext = encrypted(false);
  const ItemSetup withKey = encrypted(true);
  const ItemSetup withRecovery = encrypted(true, true);
  // Has no recovery key; it differs from withKey only in that all data is already encrypted.
  const ItemSetup allEncrypted = encrypted(true, false, true);
  // Differs from plaintext only in the records, which is enough to swap the results of installing
  // a key and encrypting the archive.
  const ItemSetup plaintextRecords = encrypted(false, false, false, true);
  // Sets the key flags without hasSecurityInfo, so the decrypt and recovery rows would come out
  // enabled if validation read those flags alone.
  const ItemSetup noSecurity = [](State& s) {
    s.open = true;
    s.archive.usesEncryption = true;  // meaningless without security information
    s.archive.hasRecoveryKey = true;
  };
  // Assigns the archive facts but never sets open, so decrypt must be refused for being closed
  // although a key is present.
  const ItemSetup closedEncrypted = [](State& s) {
    s.archive = {.hasSecurityInfo = true, .usesEncryption = true, .hasRecoveryKey = true};
  };
  expectRows({
      {"install key, plaintext", plaintext, "installEncryptionKey:", 1131, true},
      {"install key, plaintext records", plaintextRecords, "installEncryptionKey:", 1131, false},
      {"install key, encrypted", withKey, "installEncryptionKey:", 1131, false},
      {"install key, no security", [](State& s) { s.open = true; }, "installEncryptionKey:", 1131, false},
      {"change password, encrypted", withKey, "changeEncryptionKeyPassword:", 1132, true},
      {"change password, plaintext", plaintext, "changeEncryptionKeyPassword:", 1132, false},
      {"reveal key file, encrypted", withKey, "revealEncryptionKeyFile:", 1135, true},
      {"decrypt, encrypted", withKey, "decryptArchive:", 1138, true},
      {"decrypt, no security", noSecurity, "decryptArchive:", 1138, false},
      {"decrypt, closed", closedEncrypted, "decryptArchive:", 1138, false},
      {"install recovery, none yet", withKey, "installRecoveryKey:", 1134, true},
      {"install recovery, present", withRecovery, "installRecoveryKey:", 1134, false},
      {"install recovery, plaintext", plaintext, "installRecoveryKey:", 1134, false},
      {"remove recovery, present", withRecovery, "removeRecoverykey:", 1136, true},
      {"remove recovery (other item), present", withRecovery, "removeRecoverykey:", 1137, true},
      {"remove recovery, none", withKey, "removeRecoverykey:", 1136, false},
      {"remove recovery, no security", noSecurity, "removeRecoverykey:", 1137, false},
      {"encrypt all, plaintext records", plaintextRecords, "encryptArchive:", 1139, true},
      {"encrypt all, empty plaintext archive", plaintext, "encryptArchive:", 1139, false},
      {"encrypt all, has a key", withKey, "encryptArchive:", 1139, false},
      {"encrypt all, all encrypted", allEncrypted, "encryptArchive:", 1139, false},
  });
}

// The closed rows use a layer list that agrees, so the refusal of reveal and rewind can only come
// from openness. Merge gets the same state and is expected to be enabled. Without a layer list
// even merge is disabled, since there is nothing to ask.
TEST(RepositoryWindowValidationTest, LayerCommandsAskTheLayerListAndMergeAsksItEvenWhenClosed) {
  expectRows({
      {"reveal, open, list agrees", layerList(true, true), "revealAllLayers:", 1301, true},
      {"reveal, closed, list agrees", layerList(false, true), "revealAllLayers:", 1301, false},
      {"reveal, open, list refuses", layerList(true, false), "revealAllLayers:", 1301, false},
      {"hide unselected, open, list agrees", layerList(true, true), "hideUnselectedLayers:", 1302, true},
      {"delete layers, open, list agrees", layerList(true, true), "deleteSelectedLayers:", 1304, true},
      {"rewind to layer, closed", layerList(false, true), "rewindToLayer:", 1307, false},
      {"merge, closed, list agrees", layerList(false, true), "mergeSelectedLayers:", 1303, true},
      {"merge, open, list refuses", layerList(true, false), "mergeSelectedLayers:", 1303, false},
      {"reveal, open, no layer list", openArchive, "revealAllLayers:", 1301, false},
      {"merge, no layer list", openArchive, "mergeSelectedLayers:", 1303, false},
  });
}

TEST(RepositoryWindowValidationTest, ShowTogglesAreTitledByWhatTheyWouldDo) {
  // Sets all six flags, including the one that is already true by default, so the state does not
  // depend on the defaults of the criteria.
  auto shownAll = [](State& s) {
    s.criteria.showInvisibleItems = true;
    s.criteria.showPackageContents = true;
    s.criteria.showTimelines = true;
    s.criteria.showExcludedItems = true;
    s.criteria.showDeletedItems = true;
    s.criteria.showAllLayers = true;
  };
  // Timelines are the only one of the six shown by default; turning them off gives the opposite of
  // shownAll.
  auto hiddenAll = [](State& s) { s.criteria.showTimelines = false; };
  // These toggles show their state through the title and are never checked: a shown kind reads
  // "Hide", a hidden one "Show". Timelines and deleted items also have toolbar buttons, so only
  // their rows expect an image, whose name ends in "On" while they are shown.
  expectRows({
      {"invisible shown", shownAll, "toggleShowInvisible:", 1401, true, false, std::string("Hide Invisible Items")},
      {"invisible hidden", hiddenAll, "toggleShowInvisible:", 1401, true, false, std::string("Show Invisible Items")},
      {"packages shown", shownAll, "toggleShowPackageContents:", 1402, true, false,
       std::string("Hide Package Contents")},
      {"packages hidden", hiddenAll, "toggleShowPackageContents:", 1402, true, false,
       std::string("Show Package Contents")},
      {"timelines shown", shownAll, "toggleShowTimelines:", 1405, true, false, std::string("Hide Timelines"),
       std::string("TBShowTimelinesOn")},
      {"timelines hidden", hiddenAll, "toggleShowTimelines:", 1405, true, false, std::string("Show Timelines"),
       std::string("TBShowTimelines")},
      {"excluded shown", shownAll, "toggleShowExcluded:", 1406, true, false, std::string("Hide Excluded Items")},
      {"excluded hidden", hiddenAll, "toggleShowExcluded:", 1406, true, false, std::string("Show Excluded Items")},
      {"deleted shown", shownAll, "toggleShowDeleted:", 1407, true, false, std::string("Hide Deleted Items"),
       std::string("TBShowDeletedOn")},
      {"deleted hidden", hiddenAll, "toggleShowDeleted:", 1407, true, false, std::string("Show Deleted Items"),
       std::string("TBShowDeleted")},
      {"all layers shown", shownAll, "toggleShowAllLayers:", 1408, true, false, std::string("Hide Unrelated Layers")},
      {"all layers hidden", hiddenAll, "toggleShowAllLayers:", 1408, true, false, std::string("Show All Layers")},
  });
}

// Both groups count up from a base tag: segment 1 checks 1410 + 1 = 1411, and sort order 5 checks
// 1510 + 5 = 1515. With the defaults, both 0, the base tags 1410 and 1510 are the checked ones.
TEST(RepositoryWindowValidationTest, ViewAndSortItemsAreCheckedByTheCurrentOnes) {
  auto listAndSize = [](State& s) {
    s.viewSwitchSegment = 1;
    s.criteria.sortOrder = 5;
    s.criteria.reverseOrder = true;
  };
  expectRows({
      {"icons while list", listAndSize, "viewAsIcons:", 1410, true, false},
      {"list while list", listAndSize, "viewAsList:", 1411, true, true},
      {"columns while list", listAndSize, "viewAsColumns:", 1412, true, false},
      {"icons while icons", closedArchive, "viewAsIcons:", 1410, true, true},
      {"reversed", listAndSize, "toggleSortOrder:", 1501, true, true},
      {"not reversed", closedArchive, "toggleSortOrder:", 1501, true, false},
      {"by name while by size", listAndSize, "sortBy:", 1510, true, false},
      {"by kind while by size", listAndSize, "sortBy:", 1514, true, false},
      {"by size while by size", listAndSize, "sortBy:", 1515, true, true},
      {"by name by default", closedArchive, "sortBy:", 1510, true, true},
  });
}

TEST(RepositoryWindowValidationTest, SidebarItemsAreCheckedByActionAndOtherTagsAreDisabled) {
  // The two sidebars get different selections, so a mix-up between them would show: right tag 0
  // would be unchecked if it were compared with the left selection of 2.
  auto sidebars = [](State& s) {
    s.leftSidebarViewSelection = 2;
    s.rightSidebarViewSelection = 0;
  };
  // Turns on nearly everything that could enable an item, so that the tags below are disabled
  // because validation does not handle them and not because a condition fails.
  auto everything = [](State& s) {
    twoFiles(s);
    s.selection.combinable = true;
    // Filled by position, so it relies on the field order of ArchiveValidation: the first five
    // facts are true, allDataEncrypted is false and holdsRecords keeps its default. Reordering
    // that struct would change this state without a compile error.
    s.archive = {true, true, true, true, true, false};
    s.layerListValidates = [](const std::string&, long) { return true; };
  };
  expectRows({
      // The sidebar items' tags are sidebar tags, not command tags: 1 would be nothing else.
      {"left roots", sidebars, "selectLeftSidebarView:", 2, true, true},
      {"left calendar", sidebars, "selectLeftSidebarView:", 1, true, false},
      {"right hidden", sidebars, "selectRightSidebarView:", 0, true, true},
      {"right info", sidebars, "selectRightSidebarView:", 1, true, false},
      {"1110", everything, "", 1110, false},
      {"1133", everything, "", 1133, false},
      {"save", everything, "saveDocument:", 910, false},
      {"revert", everything, "revertDocumentToSaved:", 1202, false},
      {"unknown", everything, "", 4242, false},
  });
}

}  // namespace
}  // namespace kavrell
