// CombineCommand: the command "combine". Joins two or more owners, or two or more
// volumes of one owner, into one item: the item that comes last in time (the target)
// keeps its identity, and every earlier item is relabelled as the target in each layer
// that holds it, with the folder records of its whole tree, so that one item's history
// runs through all their layers. The items must follow one another without overlapping;
// where an earlier item's last layer is also the next item's first, that layer is split:
// a new layer just before it takes the earlier item.
//
// Every check runs before anything changes; an identifier no layer holds is refused
// there too. The whole combination is one unit (LayerCommand): records and layer index
// change together at the end, and a failure, cancel or kill leaves the archive as it was.
//
// Threads: the command's own thread; identifiers may be added from any thread before
// the run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/CombineItem.h"
#include "commands/LayerCommand.h"

namespace kavrell {

class ClientIdentifier;
class LayerNode;
class LayerSession;
class NewSessionPackage;
class VolumeIdentifier;

class CombineCommand : public LayerCommand {
 public:
  static constexpr const char* kCommandName = "combine";
  static constexpr const char* kClassName = "CombineCommand";
  static constexpr const char* kOverlapReason = "Item capture dates overlap";
  static constexpr const char* kNoSessionsReason = "Not enough free session identifiers";

  struct Private {};
  explicit CombineCommand(Private) {}
  static std::shared_ptr<CombineCommand> make();
  static void registerInCommandTable();

  // ---- CombineCommandMessaging ----
  // Appends the identifier with its owner and volume elements made identities; nothing
  // is checked here.
  void addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier);
  std::vector<FullyQualifiedIdentifierRef> combineList() const;

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;

  // The reason of a failed item-set check (codes of CombineItemsCheck).
  static std::string reasonForCheckCode(int code);

 protected:
  void execute() override;

 private:
  using LayerSessionRef = std::shared_ptr<LayerSession>;
  using ClientIdentifierRef = std::shared_ptr<const ClientIdentifier>;
  using VolumeIdentifierRef = std::shared_ptr<const VolumeIdentifier>;

  // Working state of one run.
  struct Plan {
    std::vector<CombineItemRef> items;  // in time order after the checks
    std::vector<LayerSessionRef> newLayers;
    std::vector<LayerSessionRef> changedLayers;
    ClientIdentifierRef targetClient;
    uint32_t targetIcon = 0;
  };

  void combine();
  std::vector<CombineItemRef> makeItems();
  void checkItems(std::vector<CombineItemRef>& items);
  void planSplits(const std::vector<CombineItemRef>& items);
  void findTarget(Plan& plan);
  void relabelItemInLayer(Plan& plan, CombineItem& item, size_t layerIndex);
  LayerSessionRef splitLayer(Plan& plan, const LayerSessionRef& layer, CombineItem& item,
                             const std::shared_ptr<LayerNode>& node);
  void rewriteSessionRecord(const Plan& plan, const LayerSessionRef& layer, NewSessionPackage& record);
  void markChanged(Plan& plan, const LayerSessionRef& layer);
  // Rewrites the folder records of the node's tree (children first) with the volume
  // (none: each keeps its own), the owner's serial number and the session number.
  void rewriteNode(const std::shared_ptr<LayerNode>& node, const VolumeIdentifierRef& volume, uint32_t client,
                   uint32_t sessionNumber);

  mutable std::mutex listMutex_;
  std::vector<FullyQualifiedIdentifierRef> combineList_;  // under listMutex_
};

}  // namespace kavrell
