// RestoreCommand: the command "restore". Brings archived items back to the places they
// were captured from: whole volumes or chosen items, as they stood in a chosen layer.
// The items are named by item identifier lists (owner, volume, folders, item), resolved
// in a composite of the layers up to the chosen one and reduced to a minimal tree; for
// each captured volume the mounted volume it came from (or a chosen one) receives the
// items through the restore processors, and then the post-restore system steps run over
// what was written. RecallCommand derives from it and shares the item lists, the size
// preflight, the ownership check and the post-restore steps.
//
// The work is spread over several files:
//   RestoreCommand.cpp             options, the execution, the preflight, ownership
//   RestoreCommandItemLists.cpp    item identifier lists and the minimal tree
//   RestoreCommandPostRestore.cpp  the library cache rebuild and the system-folder step
//
// Whether a volume keeps owners follows from its file-system type here: a mismatch with
// the captured volume is reported, nothing is switched.
//
// Threads: the protocol setters may be called from any thread (the list and the
// destination under listMutex_, the flags atomic); execute() runs on the command's thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/RepositoryCommand.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/PlistValue.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerNode.h"

namespace kavrell {

class FileCommandStatus;
class LayerContainerNode;
class LayerVolumeNode;
class RestoreContext;

class RestoreCommand : public RepositoryCommand {
 public:
  static constexpr const char* kCommandName = "restore";
  static constexpr const char* kClassName = "RestoreCommand";
  static constexpr uint64_t kPreparationMode = 0x102A00011ULL;
  // Ownership treatments (the edict and the default decision).
  enum OwnershipTreatment : int32_t { kOwnershipNotGiven = 0, kOwnershipRestore = 1, kOwnershipDisregard = 2 };
  // Folder record flag of a captured volume that kept no owners.
  static constexpr uint32_t kNoOwnershipFlag = 0x800;
  // Preferences of the post-restore steps.
  static constexpr const char* kClientDomain = "com.kavrell.client";
  static constexpr const char* kOptimizeSystemDylibCacheKey = "KLOptimizeSystemDylibCache";
  static constexpr const char* kBlessSystemVolumeKey = "KLBlessSystemVolume";

  struct Private {};
  explicit RestoreCommand(Private);
  ~RestoreCommand() override;
  static std::shared_ptr<RestoreCommand> make();
  // Registers the maker of this class with the command table (once, at start-up).
  static void registerInCommandTable();

  // ---- Protocol (RestoreCommandMessaging) ----
  void addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier);
  void addNodeIdentifiedByIDList(const PlistArray& identifiers);
  // Owner, volume, folders and item separated by ":".
  void addNodeIdentifiedByString(const std::string& text);
  void setRestoreVolume(WBVolumeInfoRef volume);
  void setIncludeDeleted(bool on);
  void setOwnershipEdict(int32_t edict);

  // ---- Properties ----
  std::string subjectSummary() const;
  int32_t defaultOwnershipDecision() const { return defaultOwnershipDecision_; }
  void setDefaultOwnershipDecision(int32_t decision) { defaultOwnershipDecision_ = decision; }
  std::vector<PlistArray> restoreList() const;
  bool includeDeleted() const { return includeDeleted_; }
  int32_t ownershipEdict() const { return ownershipEdict_; }
  WBVolumeInfoRef destinationVolume() const;

  // ---- Item identifier lists (RestoreCommandItemLists.cpp) ----
  // The node the list names (a container node or a file entry); null for an empty list
  // when owners are allowed. Raises "Syntax" for a list that names nothing.
  static LayerNodeRef convertIDToNode(const PlistArray& identifiers, const LayerNodeRef& layerRoot,
                                      bool allowOwner = false);
  // One node per list, from the shortest list to the longest.
  static std::vector<LayerNodeRef> convertIDArray(const std::vector<PlistArray>& lists, const LayerNodeRef& layerRoot);
  // The nodes that no earlier kept container holds.
  static std::vector<LayerNodeRef> minimalTreeOfRestoreNodes(const std::vector<LayerNodeRef>& nodes);
  static std::string stringFromIDList(const PlistArray& identifiers);

  // ---- Overrides (RestoreCommand.cpp) ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  uint64_t preparationMode() const override { return kPreparationMode; }
  void loadPreferences() override;
  void execute() override;

  // ---- Shared with the recall (RestoreCommand.cpp) ----
  // Sets the status's size estimate: 1 plus the nodes' sizes, 0 when one is unknown.
  void preflightRestoreSizeForNodes(const std::vector<LayerNodeRef>& nodes, FileCommandStatus& status);
  // Reports, when the treatment asks for the captured ownership, a destination that keeps
  // owners differently from the captured volume (a Caution when owners cannot be kept).
  void adjustVolumeOwnership(const WBVolumeInfoRef& volume, bool usesOwnership);
  // The end of a restore or recall that went its way: as the user again, the summary
  // ("<done> N items, size" with files, folders and rate, logged and published), the
  // deleted-items caution, the archive closed, "<noun> complete", and "problems
  // encountered" when items failed or were left out. Items the archive could not give
  // back fail the command ("Data", ".DataBad", "N items could not be <done>"). Either
  // end carries the items left out (LeftOutItems) in its details.
  void finishBringingBack(RestoreContext& context, const std::string& done, const std::string& noun);

  // ---- Post-restore system steps (RestoreCommandPostRestore.cpp) ----
  void postRestoreInPaths(const std::vector<std::string>& paths);
  void postRestoreInItems(const std::vector<LayerNodeRef>& nodes);
  // Rebuilds the library cache of the restored root when a restored item holds a
  // library folder the destination's loader configuration lists.
  void updateDylibsInPaths(const std::vector<std::string>& paths);
  // No system-folder blessing exists here: logged and skipped.
  void blessSystemInPaths(const std::vector<std::string>& paths);

 protected:
  // For subclasses (the recall).
  explicit RestoreCommand(int reserveLists);
  // Raises the "Syntax" failure of a picker that does not hold exactly one range.
  void checkSingleRange(const char* verb);

  // The list and the destination are guarded by listMutex_ (the protocol may set them
  // from another thread); the flags are atomic.
  mutable std::mutex listMutex_;
  std::vector<PlistArray> restoreList_;
  std::atomic<bool> includeDeleted_{false};
  std::atomic<int32_t> ownershipEdict_{kOwnershipNotGiven};
  WBVolumeInfoRef destinationVolume_;
  std::atomic<int32_t> defaultOwnershipDecision_{kOwnershipDisregard};

  // The work of execute between taking the options and the end: the restore here, the
  // recall in the subclass. execute ends every failure the same way (endWithFailure).
  virtual void bringBackItems();

 private:
  // ---- RestoreCommand.cpp ----
  // Restores the nodes on the volume of the first node; answers the nodes of other volumes.
  std::vector<LayerNodeRef> restoreVolumeOfFirstNode(const std::vector<LayerNodeRef>& nodes,
                                                     const std::shared_ptr<RestoreContext>& context,
                                                     const LogLine& itemsLine);
  // The mounted volume that receives a captured volume.
  WBVolumeInfoRef destinationForVolumeNode(const LayerVolumeNode& volumeNode);
  // The failure end: as the user again, the archive closed, the failure logged.
  void endWithFailure(const std::exception& failure);
};

}  // namespace kavrell
