/*
 * Decides whether a command of the archive window is enabled or checked and which title or toolbar
 * image it shows. Builder functions first condense the view criteria, the archive and the
 * selection into plain values, and ValidateRepositoryWindowItem then answers from that state. It
 * settles two sidebar actions by name and passes other tags through the search, show and archive
 * rows in turn, where an empty optional means the tag belongs to a later row. A tag that no row
 * knows is disabled.
 */
#include "desktop/app/model/RepositoryWindowValidation.h"

#include "commands/CombineItem.h"
#include "desktop/app/model/RepositoryCommandTags.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemSelectionSets.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/shell/model/RepositoryEncryptionOperations.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Result = RepositoryItemValidation;

Result enabledIf(bool enabled) { return Result{.enabled = enabled}; }
Result checkedIf(bool checked) { return Result{.enabled = true, .checked = checked}; }
// A show/hide toggle: the title offers the opposite of what is shown now.
Result toggleTitled(bool shown, const char* hideTitle, const char* showTitle) {
  return Result{.enabled = true, .title = std::string(shown ? hideTitle : showTitle)};
}

// The encryption rows: an archive without security information disables them all.
Result encryptionRow(const RepositoryWindowValidationState& s, long tag) {
  const ArchiveValidation& a = s.archive;
  if (!s.open || !a.hasSecurityInfo) return enabledIf(false);
  switch (tag) {
    case kTagInstallEncryptionKey:
      // For an archive without encryption, this row and kTagEncryptArchive split on holdsRecords,
      // so exactly one of them is enabled: an archive with no records can have a key installed,
      // one with records can be encrypted.
      return enabledIf(!a.usesEncryption && !a.holdsRecords);
    case kTagChangeEncryptionKeyPassword:
    case kTagRevealEncryptionKeyFile:
    case kTagDecryptArchive:
      return enabledIf(a.usesEncryption);
    case kTagInstallRecoveryKey:
      return enabledIf(a.usesEncryption && !a.hasRecoveryKey);
    case kTagRemoveRecoveryKey:
    case kTagRemoveRecoveryKeyAlternate:
      return enabledIf(a.hasRecoveryKey);
    case kTagEncryptArchive:
      // The engine's encrypt makes the key and encrypts every record of a plain archive;
      // it refuses an archive that has a key.
      return enabledIf(!a.usesEncryption && a.holdsRecords);
    // archiveRow chooses which tags come here. One added there without a case in this switch ends
    // up disabled.
    default:
      return enabledIf(false);
  }
}

// The layer list decides through a callback that receives both the action and the tag. While no
// callback is set the answer is false, which disables the commands that depend on it.
bool layerListAnswer(const RepositoryWindowValidationState& s, const std::string& action, long tag) {
  return s.layerListValidates && s.layerListValidates(action, tag);
}

std::optional<Result> searchRow(const RepositoryWindowValidationState& s, long tag) {
  const ValidationCriteria& c = s.criteria;
  switch (tag) {
    case kTagToggleHideTimelinesWhileSearching:
      return checkedIf(c.hideTimelinesWhenSearching);
    case kTagToggleShowOnlyHitsWhileSearching:
      return checkedIf(c.showOnlyHot);
    case kTagToggleCaseSensitiveSearch:
      // Checked while the search ignores case: the item reads as "ignore case".
      return checkedIf(!c.searchCaseSensitive);
    case kTagSearchModeWholeString:
    case kTagSearchModeAllWords:
    case kTagSearchModeAnyWord:
      // The mode is the tag's offset from the base, so the tags must stay aligned with the numbers
      // in searchMode: with searchMode 1, only the tag kTagSearchModeBase + 1 is checked.
      return checkedIf(c.searchMode == tag - kTagSearchModeBase);
    default:
      return std::nullopt;
  }
}

std::optional<Result> showRow(const RepositoryWindowValidationState& s, long tag) {
  const ValidationCriteria& c = s.criteria;
  switch (tag) {
    case kTagToggleShowInvisible:
      return toggleTitled(c.showInvisibleItems, "Hide Invisible Items", "Show Invisible Items");
    case kTagToggleShowPackageContents:
      return toggleTitled(c.showPackageContents, "Hide Package Contents", "Show Package Contents");
    case kTagToggleShowTimelines: {
      Result r = toggleTitled(c.showTimelines, "Hide Timelines", "Show Timelines");
      // The image shows the present state while the title names the opposite: with timelines
      // shown, the title is "Hide Timelines" and the image is the "On" variant.
      r.toolbarImage = c.showTimelines ? "TBShowTimelinesOn" : "TBShowTimelines";
      return r;
    }
    case kTagToggleShowExcluded:
      return toggleTitled(c.showExcludedItems, "Hide Excluded Items", "Show Excluded Items");
    case kTagToggleShowDeleted: {
      Result r = toggleTitled(c.showDeletedItems, "Hide Deleted Items", "Show Deleted Items");
      r.toolbarImage = c.showDeletedItems ? "TBShowDeletedOn" : "TBShowDeleted";
      return r;
    }
    case kTagToggleShowAllLayers:
      return toggleTitled(c.showAllLayers, "Hide Unrelated Layers", "Show All Layers");
    case kTagRewindItems:
      return enabledIf(s.selection.selectedItemCount > 0);
    case kTagViewAsIcons:
    case kTagViewAsList:
    case kTagViewAsColumns:
      // The view tags follow the same offset rule, here against the segment number of the view
      // switch.
      return checkedIf(s.viewSwitchSegment == tag - kTagViewAsBase);
    case kTagToggleSortOrder:
      return checkedIf(c.reverseOrder);
    default:
      // The sort commands are matched as a range, so their tags must stay contiguous and in the
      // order of the sortOrder values. A new tag placed between them would be answered here and
      // never reach archiveRow.
      if (tag >= kTagSortByName && tag <= kTagSortBySize) return checkedIf(c.sortOrder == tag - kTagSortByBase);
      return std::nullopt;
  }
}

std::optional<Result> archiveRow(const RepositoryWindowValidationState& s, const std::string& action, long tag) {
  const SelectionValidation& sel = s.selection;
  switch (tag) {
    case kTagToggleQuickLookPanel:
      // A visible panel can be hidden even when nothing is selected; only showing it needs a real
      // item.
      if (s.quickLookPanelVisible) return Result{.enabled = true, .title = std::string("Hide Quick Look")};
      return Result{.enabled = sel.selectedRealItemCount > 0, .title = std::string("Show Quick Look")};
    case kTagVerifyRepository:
    case kTagCaptureToRepository:
      return enabledIf(s.open);
    case kTagRecallFromRepository:
    case kTagRecaptureToRepository:
    case kTagRecallAndOpen:
    case kTagRecallToTempAndOpen:
      return enabledIf(sel.realItemsAreFilesFoldersOrVolumes);
    case kTagRestoreFromRepository:
      // Restoring asks more than the recall commands above: the opaque form of the selection test
      // must hold, and firstLayerFirst must be set as well.
      return enabledIf(s.firstLayerFirst && sel.realItemsAreOpaqueFilesFoldersOrVolumes);
    case kTagCompactRepository:
      return enabledIf(s.open && s.archive.mightHaveCompactableSpace);
    case kTagEditRepositorySettings:
      return enabledIf(true);
    case kTagRestoreVolumeTo:
      return enabledIf(sel.realItemIsOneOpaqueVolume);
    case kTagCombineInRepository:
      return enabledIf(sel.combinable);
    case kTagDeleteFromRepository:
      return enabledIf(sel.selectedItemCount > 0);
    case kTagStacksCommand:
      return enabledIf(s.open && s.archive.hasStacks);
    case kTagInstallEncryptionKey:
    case kTagChangeEncryptionKeyPassword:
    case kTagInstallRecoveryKey:
    case kTagRevealEncryptionKeyFile:
    case kTagRemoveRecoveryKey:
    case kTagRemoveRecoveryKeyAlternate:
    case kTagDecryptArchive:
    case kTagEncryptArchive:
      return encryptionRow(s, tag);
    case kTagRevealAllLayers:
    case kTagHideUnselectedLayers:
    case kTagDeleteSelectedLayers:
    case kTagRewindToLayer:
      // The open test comes first, so the layer list is not asked while no archive is open.
      return enabledIf(s.open && layerListAnswer(s, action, tag));
    case kTagMergeSelectedLayers:
      return enabledIf(layerListAnswer(s, action, tag));
    case kTagSelectExistingItems:
    case kTagInvertSelection:
    case kTagFindSomething:
      return enabledIf(true);
    case kTagFindSelectedItem:
      return enabledIf(sel.selectedItemCount == 1);
    default:
      return std::nullopt;
  }
}

}  // namespace

// Copies the criteria into a snapshot that does not follow later changes, so it has to be built
// again once they change. The designated initializers must keep the order in which
// ValidationCriteria declares its members, or the code does not compile.
ValidationCriteria ValidationCriteriaOf(const RepositoryViewCriteria& criteria) {
  return ValidationCriteria{
      .showAllLayers = criteria.showAllLayers(),
      .showExcludedItems = criteria.showExcludedItems(),
      .showDeletedItems = criteria.showDeletedItems(),
      .showInvisibleItems = criteria.showInvisibleItems(),
      .showPackageContents = criteria.showPackageContents(),
      .showTimelines = criteria.showTimelines(),
      .sortOrder = criteria.sortOrder(),
      .reverseOrder = criteria.reverseOrder(),
      .searchMode = criteria.searchMode(),
      .searchCaseSensitive = criteria.searchCaseSensitive(),
      .showOnlyHot = criteria.showOnlyHot(),
      .hideTimelinesWhenSearching = criteria.hideTimelinesWhenSearching(),
  };
}

// Collects the archive's facts in three separate try blocks, so a KLException in one group is
// logged and the others are still read. A null repository gives the default facts.
ArchiveValidation ArchiveValidationOf(const std::shared_ptr<RepositoryPackage>& repository) {
  ArchiveValidation facts;
  if (!repository) return facts;
  try {
    // If hasStacks throws, the compactable answer read before it is kept.
    facts.mightHaveCompactableSpace = repository->mightHaveCompactableSpace();
    facts.hasStacks = repository->hasStacks();
  } catch (const KLException& e) {
    Logr::log(kLogDebug, e);
  }
  try {
    if (auto security = repository->securityInfo()) {
      facts.usesEncryption = security->usesEncryption();
      facts.hasRecoveryKey = security->hasRecoveryKey();
      facts.allDataEncrypted = security->allDataEncrypted();
      // Set last, so a throw from any of the three reads above skips it. encryptionRow relies on
      // this flag before it looks at the other encryption facts.
      facts.hasSecurityInfo = true;
    }
  } catch (const KLException& e) {
    Logr::log(kLogDebug, e);
    // Drops a half-read set: if usesEncryption was read as true and hasRecoveryKey then throws,
    // all three go back to false.
    facts.usesEncryption = facts.hasRecoveryKey = facts.allDataEncrypted = false;
  }
  try {
    facts.holdsRecords = !RepositoryEncryptionOperations::dataFileHoldsNoRecord(repository->packageDirectoryPath()->path());
  } catch (const KLException& e) {
    Logr::log(kLogDebug, e);
    facts.holdsRecords = true;  // a data file that cannot be read gets no key over it
  }
  return facts;
}

RepositoryItemValidation ValidateRepositoryWindowItem(const RepositoryWindowValidationState& state,
                                                      const std::string& action, long tag) {
  // For the two sidebar actions the tag is the number of a sidebar view and not a command tag, so
  // they must be settled before the rows switch on it. With the left selection at 2, the item with
  // tag 2 is checked and the others stay enabled but unchecked.
  if (action == "selectLeftSidebarView:") return checkedIf(tag == state.leftSidebarViewSelection);
  if (action == "selectRightSidebarView:") return checkedIf(tag == state.rightSidebarViewSelection);
  if (auto r = searchRow(state, tag)) return *r;
  if (auto r = showRow(state, tag)) return *r;
  if (auto r = archiveRow(state, action, tag)) return *r;
  return enabledIf(false);
}

SelectionValidation SelectionValidationOf(const std::vector<std::shared_ptr<ItemBrowserNode>>& selectedItems,
                                          const std::vector<std::shared_ptr<ItemBrowserNode>>& selectedRealItems,
                                          bool combinable) {
  // Forces both file, folder or volume facts to false for an empty selection, whatever the helper
  // would answer for an empty list, so recall and restore stay disabled.
  const bool any = !selectedRealItems.empty();
  return SelectionValidation{
      .selectedItemCount = selectedItems.size(),
      .selectedRealItemCount = selectedRealItems.size(),
      .realItemsAreFilesFoldersOrVolumes = any && ItemsAreFilesFoldersOrVolumes(selectedRealItems, false, false),
      .realItemsAreOpaqueFilesFoldersOrVolumes = any && ItemsAreFilesFoldersOrVolumes(selectedRealItems, false, true),
      .realItemIsOneOpaqueVolume = ItemsAreOneOpaqueVolume(selectedRealItems),
      .combinable = combinable,
  };
}

bool SelectedItemsCombinable(const std::vector<std::shared_ptr<ItemBrowserNode>>& items,
                             const std::shared_ptr<RepositoryPackage>& repository) {
  std::vector<FullyQualifiedIdentifierRef> identifiers;
  for (const auto& item : items) {
    auto identifier = item ? item->likeItemIdentifier() : nullptr;
    // One item without an identifier, or a null item, rules out the whole selection; skipping it
    // would judge a different set from the one selected.
    if (!identifier) return false;
    identifiers.push_back(std::move(identifier));
  }
  return SelectedItemsCombinable(identifiers, repository);
}

// Answers whether the items can be combined: there must be at least two, they must pass
// CombineItemsCheck, and once sorted by layer their layer ranges must not overlap by more than a
// shared boundary layer.
bool SelectedItemsCombinable(const std::vector<FullyQualifiedIdentifierRef>& identifiers,
                             const std::shared_ptr<RepositoryPackage>& repository) {
  if (identifiers.size() < 2 || !repository) return false;
  std::vector<CombineItemRef> combined;
  for (const auto& identifier : identifiers) {
    if (!identifier) return false;
    combined.push_back(std::make_shared<CombineItem>(identifier, repository, nullptr));
  }
  // Zero means the check passed. It runs before the sort, so a refused set is never ordered.
  if (CombineItemsCheck(combined) != 0) return false;
  try {
    // An insertion sort: the layer order is no strict weak ordering (items that share
    // layers are "before" each other both ways), which the standard sorts require.
    for (size_t i = 1; i < combined.size(); ++i)
      for (size_t j = i; j > 0 && combined[j - 1]->quickOrderWithItem(*combined[j]) > 0; --j)
        std::swap(combined[j - 1], combined[j]);
    // After the sort, comparing neighbours is enough to find an overlap between them. Equal
    // indices pass: layers 0 to 3 followed by 3 to 5 are accepted because 3 < 3 is false, while 0
    // to 3 followed by 2 to 5 are refused because 2 < 3.
    for (size_t i = 1; i < combined.size(); ++i)
      if (combined[i]->firstLayerIndex() < combined[i - 1]->lastLayerIndex()) return false;
  } catch (const KLException&) {
    // The exception becomes a plain no, so the combine command is disabled and validation goes on.
    return false;  // an item that no layer of the archive holds
  }
  return true;
}

}  // namespace kavrell
