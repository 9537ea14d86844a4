// RepositoryWindowValidation: how the archive window enables, checks and retitles every
// menu item and toolbar item aimed at it. A pure function of a snapshot of the window's
// state (RepositoryWindowValidationState, which the window fills when it validates) and
// of the item's action and tag. A menu item takes `checked` and, when set, `title`; a
// toolbar button takes, when set, `toolbarImage`; both take `enabled`.
//
// Plain values; any thread (the window fills the state on the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"

namespace kavrell {

class ItemBrowserNode;
class RepositoryPackage;
class RepositoryViewCriteria;

// The criteria's fields that validation reads.
struct ValidationCriteria {
  bool showAllLayers = false;
  bool showExcludedItems = false;
  bool showDeletedItems = false;
  bool showInvisibleItems = false;
  bool showPackageContents = false;
  bool showTimelines = true;
  int32_t sortOrder = 0;
  bool reverseOrder = false;
  int32_t searchMode = 0;
  bool searchCaseSensitive = false;
  bool showOnlyHot = false;
  bool hideTimelinesWhenSearching = false;
};
ValidationCriteria ValidationCriteriaOf(const RepositoryViewCriteria& criteria);

// What the selection allows, worked out from the browser's selected and selected real
// items (SelectionValidationOf below, or set directly).
struct SelectionValidation {
  size_t selectedItemCount = 0;
  size_t selectedRealItemCount = 0;
  // At least one real item, every one a file, folder or volume.
  bool realItemsAreFilesFoldersOrVolumes = false;
  // The same with no folder or volume whose layer node is transparent.
  bool realItemsAreOpaqueFilesFoldersOrVolumes = false;
  // Exactly one real item, a volume with a layer node of its own.
  bool realItemIsOneOpaqueVolume = false;
  // The selection can be combined (SelectedItemsCombinable).
  bool combinable = false;
};

// The archive's own facts the encryption, compact and stacks rows read. Left at their
// defaults while no archive is open.
struct ArchiveValidation {
  bool mightHaveCompactableSpace = false;
  bool hasStacks = false;
  bool hasSecurityInfo = false;  // without it every encryption row is disabled
  bool usesEncryption = false;
  bool hasRecoveryKey = false;
  bool allDataEncrypted = false;
  // The data file holds a record: a key then comes with the encrypt command, which
  // encrypts the records, never by itself (readers refuse plain records once there is one).
  bool holdsRecords = false;
};

// The facts of an open archive (defaults for none). Reads the archive's settings, stack
// folder and security file, each kept by the package once read; a security file that
// cannot be read counts as none, which disables the encryption rows.
ArchiveValidation ArchiveValidationOf(const std::shared_ptr<RepositoryPackage>& repository);

struct RepositoryWindowValidationState {
  bool open = false;  // the browser data model is open
  SelectionValidation selection;
  ValidationCriteria criteria;
  ArchiveValidation archive;
  // The visible layer range starts at the archive's first layer.
  bool firstLayerFirst = false;
  // The selected segment of the view switch control (0 icons, 1 list, 2 columns).
  int viewSwitchSegment = 0;
  long leftSidebarViewSelection = 0;
  long rightSidebarViewSelection = 0;
  bool quickLookPanelVisible = false;
  // The layer list's answer for an item of a layer command; empty: no layer list, which
  // disables those commands.
  std::function<bool(const std::string& action, long tag)> layerListValidates;
};

struct RepositoryItemValidation {
  bool enabled = false;
  bool checked = false;
  std::optional<std::string> title;         // menu items
  std::optional<std::string> toolbarImage;  // toolbar buttons
  bool operator==(const RepositoryItemValidation&) const = default;
};

// The validation of one item: by action for the two sidebar selections, else by tag.
// `action` is the selector-style name the item sends ("selectLeftSidebarView:").
RepositoryItemValidation ValidateRepositoryWindowItem(const RepositoryWindowValidationState& state,
                                                      const std::string& action, long tag);

// The selection facts of the browser's selection.
SelectionValidation SelectionValidationOf(const std::vector<std::shared_ptr<ItemBrowserNode>>& selectedItems,
                                          const std::vector<std::shared_ptr<ItemBrowserNode>>& selectedRealItems,
                                          bool combinable);

// Whether the items can be combined into one in the archive: at least two, all owners
// or all volumes (volumes of one owner), and, put in order of their layer spans, none
// starting in a layer below the one where the item before it ends. Reads the archive's
// layers; an item no layer holds cannot be combined.
bool SelectedItemsCombinable(const std::vector<std::shared_ptr<ItemBrowserNode>>& items,
                             const std::shared_ptr<RepositoryPackage>& repository);
// The same over the items' like-item identifiers.
bool SelectedItemsCombinable(const std::vector<FullyQualifiedIdentifierRef>& identifiers,
                             const std::shared_ptr<RepositoryPackage>& repository);

}  // namespace kavrell
