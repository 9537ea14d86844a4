// RepositoryCommandTags: the integer tags that name the archive window's commands. Every
// menu action and toolbar item aimed at the window carries one; validation decides by
// it (RepositoryWindowValidation), and a menu item and a toolbar item of the same
// command carry the same tag. Constants only.
#pragma once

namespace kavrell {

// ---- Search options ----
inline constexpr long kTagToggleHideTimelinesWhileSearching = 401;
inline constexpr long kTagToggleShowOnlyHitsWhileSearching = 404;
inline constexpr long kTagToggleCaseSensitiveSearch = 405;
// changeSearchMode: the mode is the tag minus kTagSearchModeBase (whole string, all
// words, any word).
inline constexpr long kTagSearchModeBase = 410;
inline constexpr long kTagSearchModeWholeString = 410;
inline constexpr long kTagSearchModeAllWords = 411;
inline constexpr long kTagSearchModeAnyWord = 412;

// ---- Document-file commands (save, revert...): never enabled for an archive ----
inline constexpr long kTagDocumentFile910 = 910;
inline constexpr long kTagDocumentFile911 = 911;
inline constexpr long kTagDocumentFile912 = 912;
inline constexpr long kTagDocumentFile1201 = 1201;
inline constexpr long kTagDocumentFile1202 = 1202;

inline constexpr long kTagToggleQuickLookPanel = 930;

// ---- Archive and item commands ----
inline constexpr long kTagVerifyRepository = 1100;
inline constexpr long kTagCaptureToRepository = 1104;
inline constexpr long kTagRecallFromRepository = 1105;
inline constexpr long kTagRestoreFromRepository = 1106;
inline constexpr long kTagCompactRepository = 1107;
inline constexpr long kTagEditRepositorySettings = 1108;
inline constexpr long kTagRecaptureToRepository = 1109;
inline constexpr long kTagDisabled1110 = 1110;  // carried by no enabled command
inline constexpr long kTagRecallAndOpen = 1111;
inline constexpr long kTagRecallToTempAndOpen = 1112;
inline constexpr long kTagRestoreVolumeTo = 1113;
inline constexpr long kTagCombineInRepository = 1114;
inline constexpr long kTagDeleteFromRepository = 1115;
inline constexpr long kTagStacksCommand = 1116;

// ---- Encryption ----
inline constexpr long kTagInstallEncryptionKey = 1131;
inline constexpr long kTagChangeEncryptionKeyPassword = 1132;
inline constexpr long kTagDisabled1133 = 1133;  // carried by no enabled command
inline constexpr long kTagInstallRecoveryKey = 1134;
inline constexpr long kTagRevealEncryptionKeyFile = 1135;
inline constexpr long kTagRemoveRecoveryKey = 1136;
inline constexpr long kTagRemoveRecoveryKeyAlternate = 1137;
inline constexpr long kTagDecryptArchive = 1138;
inline constexpr long kTagEncryptArchive = 1139;

// ---- Layers (the layer list decides) ----
inline constexpr long kTagRevealAllLayers = 1301;
inline constexpr long kTagHideUnselectedLayers = 1302;
inline constexpr long kTagMergeSelectedLayers = 1303;
inline constexpr long kTagDeleteSelectedLayers = 1304;
inline constexpr long kTagRewindToLayer = 1307;

// ---- Showing items ----
inline constexpr long kTagToggleShowInvisible = 1401;
inline constexpr long kTagToggleShowPackageContents = 1402;
inline constexpr long kTagToggleShowTimelines = 1405;
inline constexpr long kTagToggleShowExcluded = 1406;
inline constexpr long kTagToggleShowDeleted = 1407;
inline constexpr long kTagToggleShowAllLayers = 1408;
inline constexpr long kTagRewindItems = 1409;
// viewAsIcons, viewAsList, viewAsColumns: the view index is the tag minus kTagViewAsBase.
inline constexpr long kTagViewAsBase = 1410;
inline constexpr long kTagViewAsIcons = 1410;
inline constexpr long kTagViewAsList = 1411;
inline constexpr long kTagViewAsColumns = 1412;

// ---- Sorting ----
inline constexpr long kTagToggleSortOrder = 1501;
// sortBy: the sort order is the tag minus kTagSortByBase (name, modification, creation,
// capture date, kind, size).
inline constexpr long kTagSortByBase = 1510;
inline constexpr long kTagSortByName = 1510;
inline constexpr long kTagSortByModificationDate = 1511;
inline constexpr long kTagSortByCreationDate = 1512;
inline constexpr long kTagSortByCaptureDate = 1513;
inline constexpr long kTagSortByKind = 1514;
inline constexpr long kTagSortBySize = 1515;

// ---- Selection and finding ----
inline constexpr long kTagSelectExistingItems = 1517;
inline constexpr long kTagInvertSelection = 1518;
inline constexpr long kTagFindSomething = 1801;
inline constexpr long kTagFindSelectedItem = 1804;

}  // namespace kavrell
