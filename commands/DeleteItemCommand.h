// DeleteItemCommand: the command "erase". Removes chosen items (owners, volumes, folders,
// files) from every layer of an archive: their nodes and file entries go, the folder
// records that listed them are rewritten without them, the sizes of those folders and of
// every folder above them fall by what was erased, layers left empty are dropped, the
// session records of the changed layers get a new generation, and the package references
// of the layers are rebuilt so that garbage collection frees what only the items held.
//
// An item no layer holds is refused before anything changes. Records and layer index
// change together (LayerCommand): a failure, a cancel or a kill leaves every layer as it
// was.
//
// Threads: items are added before the run; the run is on the command's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/LayerCommand.h"

namespace kavrell {

class LayerContainerNode;
class LayerNode;
class LayerRoot;

class DeleteItemCommand : public LayerCommand {
 public:
  static constexpr const char* kCommandName = "erase";
  static constexpr const char* kClassName = "DeleteItemCommand";
  static constexpr const char* kItemNotInArchive = "No layer of the archive holds the item";

  struct Private {};
  explicit DeleteItemCommand(Private) {}
  static std::shared_ptr<DeleteItemCommand> make();
  static void registerInCommandTable();

  // ---- DeleteItemCommandMessaging ----
  // The owner and volume may be given loosely ("*" for the only one, or by name).
  void addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier);
  std::vector<FullyQualifiedIdentifierRef> eraseList() const;

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  // "something", the single item's name, or "<n> items".
  std::string subjectSummary() const;

 protected:
  void execute() override;

 private:
  using ContainerRef = std::shared_ptr<LayerContainerNode>;

  void prepare();
  void logItems() const;
  void resolveItems();
  static std::shared_ptr<LayerNode> nodeNamedBy(const PlistArray& identifiers, const std::shared_ptr<LayerRoot>& root);
  void buildContainerList();
  void eraseFromLayers();
  void rewriteSessionRecord(LayerSession& layer, size_t index);

  // ---- One layer ----
  void deleteItemsFromLayerRoot(const std::shared_ptr<LayerRoot>& root);
  void eraseFolderLikeItems(const ContainerRef& container, const std::vector<PlistValue>& leaves);
  bool rewriteContainerRecord(const ContainerRef& container, const std::vector<PlistValue>& leaves);
  void removeEmptyContainersFrom(ContainerRef node, bool recordWritten);

  // ---- Size bookkeeping ----
  void adjustForPackage(uint32_t number, const FullyQualifiedIdentifierRef& identifier, int64_t size);
  void adjustForPackage(uint32_t number);
  // The sum of the adjustments of the erased items below the item; at the root, of all.
  int64_t adjustmentSizeForItem(const FullyQualifiedIdentifierRef& item) const;
  // Folders whose records count erased items get sizes without them, from the root down.
  void adjustSizesInNode(const std::shared_ptr<LayerNode>& node);
  void commitAdjustment(uint32_t number, const FullyQualifiedIdentifierRef& identifier, int64_t adjustment);
  // A record adjusted for an earlier layer that this layer holds too: the folders above
  // it in this layer count less by as much.
  void carryAdjustment(uint32_t number);
  void carryInheritedAdjustmentsAlong(const FullyQualifiedIdentifierRef& path, const std::shared_ptr<LayerRoot>& root);
  // The record's size with the adjustment applied once, whatever was applied before.
  int64_t adjustedSize(uint32_t number, int64_t storedSize, int64_t adjustment) const;

  mutable std::mutex itemsMutex_;
  std::vector<FullyQualifiedIdentifierRef> eraseList_;  // under itemsMutex_

  std::vector<FullyQualifiedIdentifierRef> items_;       // the run's copy of the list
  std::vector<FullyQualifiedIdentifierRef> containerList_;  // nullptr: the catalog root
  std::map<uint32_t, FullyQualifiedIdentifierRef> deletedPackageIdentities_;
  std::map<uint32_t, int64_t> deletedPackageSizes_;
  std::vector<std::pair<FullyQualifiedIdentifierRef, int64_t>> sizeAdjustments_;  // per layer
  std::map<uint32_t, int64_t> commitedAdjustments_;
  std::map<uint32_t, FullyQualifiedIdentifierRef> commitedIdentities_;  // the folders adjusted
  uint64_t deleteCount_ = 0;
  std::string deletedItem_;
  bool anyChange_ = false;
};

}  // namespace kavrell
