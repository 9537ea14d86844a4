/*
 * Gives the identity of the latest of several owners or volumes to the earlier ones, layer by
 * layer. A run takes a snapshot of the list, checks and orders the items, reserves session numbers
 * for layers that two neighbours share, and looks up the target owner; the relabelling starts only
 * then. Plan carries this state from step to step, so their order is fixed. For an earlier item in
 * one of its layers, the tree node is changed first, then the folder records below it, and the
 * layer's session record last. The new layer list is installed once the items are done.
 */
#include "commands/CombineCommand.h"

#include <algorithm>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionPackageFormat.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "commands/CommandInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "status/FileCommandStatus.h"

namespace kavrell {

namespace {

// Copy of a session record: every part but the owner list, which the rewrite rebuilds.
constexpr uint32_t kSessionCopyMask = 0xDF;
// Copy of a folder record: everything but the folder identifier and the session number,
// which the rewrite sets.
constexpr uint32_t kFolderCopyMask = 0x17B;
// The highest session number a split may take.
constexpr uint32_t kHighestFreeSession = 0xFFFFFFFE;

// Refusals from the item checks and from planSplits are built here, so they share the Syntax name
// and the soft flag.
KLException syntaxFailure(const std::string& reason) {
  KLException failure(KLException::Syntax, reason);
  failure.setSoft(true);
  return failure;
}

// A volume identity of our own, recording the capture (session, owner) it belongs to:
// a plain copy (identity only) or a full one (file-system ID kept).
std::shared_ptr<const VolumeIdentifier> associatedVolume(const VolumeIdentifier& volume, bool plainCopy,
                                                         uint32_t sessionNumber, uint32_t client) {
  // A new object is made on each call because the association is written into it. The target's
  // volume is reused for layers with different session numbers, so tagging it directly would let
  // one layer's numbers overwrite another's.
  auto own = plainCopy ? std::make_shared<VolumeIdentifier>(*volume.copy()) : std::make_shared<VolumeIdentifier>(volume);
  own->associateWithSessionNumber(sessionNumber, client);
  return own;
}

// Callers dereference the result at once, so a layer without a record ends the run here instead of
// returning null.
std::shared_ptr<SessionPackage> sessionRecordOf(const std::shared_ptr<LayerSession>& layer) {
  auto record = layer->sessionPackage();
  if (!record) KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "layer without a session record");
  return record;
}

}  // namespace

std::shared_ptr<CombineCommand> CombineCommand::make() { return std::make_shared<CombineCommand>(Private{}); }

void CombineCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

void CombineCommand::addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  // A null identifier is dropped without a failure; the list then stays shorter, and the item
  // checks judge what is left.
  if (!identifier) return;
  FullyQualifiedIdentifierRef normalised = identifier->conformed();
  std::lock_guard<std::mutex> guard(listMutex_);
  combineList_.push_back(std::move(normalised));
}

// Returns a copy taken under the lock, so a run can walk it freely while other threads go on
// adding; late additions do not reach items already made.
std::vector<FullyQualifiedIdentifierRef> CombineCommand::combineList() const {
  std::lock_guard<std::mutex> guard(listMutex_);
  return combineList_;
}

// Three volumes in an archive shown as Home give "Combine 3 volumes in Home", or "Combine items in
// Home" when brief. The kind is read from the first entry alone, since a list that has not been
// checked yet may be mixed.
std::string CombineCommand::functionalDescriptionBrief(bool brief) const {
  const auto list = combineList();
  const std::string archive = repositoryDisplayName();
  if (archive.empty() || list.size() < 2) return "Combine items";
  std::string what = "items";
  if (!brief) {
    what = std::to_string(list.size()) + (list.front()->length() == 1 ? " owners" : " volumes");
  }
  return "Combine " + what + " in " + archive;
}

// A code without a case yields an empty reason, and checkItems would throw it as such, so a new
// check code needs its text here.
std::string CombineCommand::reasonForCheckCode(int code) {
  switch (code) {
    case 1: return "Combine requires two or more like items.";
    case 2: return "Can only combine owners or volumes.";
    case 3: return "Can only combine like items (such as two volumes)";
    case 4: return "Can only combine volumes of the same owner";
    default: return std::string();
  }
}

// ---- Running ----

void CombineCommand::execute() {
  // finish() belongs inside the unit: an exception from it must pass through runAllOrNothing just
  // like one from the relabelling.
  runAllOrNothing([this] {
    prepareWithDescription("Combining items", "Combining");
    combine();
    finish();
  });
}

void CombineCommand::combine() {
  // The checks change nothing: a cancel may still end the command here.
  setCanCancel(true);
  auto layerSet = repository()->layerSet();
  Plan plan;
  // This vector is the run's own but shares the layer objects with the layer set. splitLayer
  // inserts into it while the set keeps its old order, so the items' layer indexes stay valid
  // until setLayers at the end.
  plan.newLayers = layerSet->layers();
  for (const auto& layer : plan.newLayers) layer->growStumps();

  plan.items = makeItems();
  // Must come before the next two steps: they rely on time order, planSplits to compare neighbours
  // and findTarget to take the last item as the target.
  checkItems(plan.items);
  planSplits(plan.items);
  findTarget(plan);

  cancelOrPauseCheckpoint();
  allowQuickCancelOnly();

  // The bound leaves out the last item, the target: with A, B and C, only A and B are relabelled.
  // Going from earliest to latest also matters when both split one layer. Each new layer goes
  // directly before the shared one, so A's ends up before B's, matching the rising session numbers
  // from planSplits.
  for (size_t i = 0; i + 1 < plan.items.size(); ++i) {
    CombineItem& item = *plan.items[i];
    const std::set<size_t> span = item.layerIndexes();  // the layers as they were
    for (size_t layerIndex : span) relabelItemInLayer(plan, item, layerIndex);
  }

  // Done once after the last item, because a layer can be relabelled for several items and its
  // tree is final only now.
  rebuildPackageReferencesForLayers(&plan.changedLayers, plan.newLayers);
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Saving layers");
  layerSet->setLayers(plan.newLayers);
}

// Items come out in the order they were added, which need not be the order in time.
std::vector<CombineItemRef> CombineCommand::makeItems() {
  const auto list = combineList();
  LogLine line = Logr::logFormat(kLogPlain, LogLine(), "Combine %lu items", (unsigned long)list.size());
  std::vector<CombineItemRef> items;
  for (const auto& identifier : list) {
    LogLine itemLine = Logr::logFormat(kLogDetails, line, "%s %s", identifier->length() == 1 ? "Owner" : "Volume",
                                       identifier->nameOfLeafIdentifier().c_str());
    Logr::log(kLogDebug, itemLine, identifier->description());
    items.push_back(std::make_shared<CombineItem>(identifier, repository(), statusMonitor()));
  }
  return items;
}

void CombineCommand::checkItems(std::vector<CombineItemRef>& items) {
  if (const int code = CombineItemsCheck(items); code != 0) throw syntaxFailure(reasonForCheckCode(code));
  // An item no layer holds would otherwise fail later as a layer past the end.
  for (const auto& item : items) {
    if (!item->holdsItem()) {
      Logr::logFormat(kLogFailure, LogLine(), "No layer holds %s", item->identifier()->description().c_str());
      item->firstLayerIndex();  // raises the item's own failure
    }
  }
  // A volume captured in layers 1 and 3 with another in layer 2 is refused here, as neither lies
  // wholly before the other. Neighbours that merely share a merged layer can pass; planSplits
  // deals with them.
  if (!CombineItemsInSequence(items)) {
    Logr::log(kLogFailure, "Cannot combine items with overlapping captures");
    throw syntaxFailure(kOverlapReason).setExplanation("itemsoverlap");
  }
}

void CombineCommand::planSplits(const std::vector<CombineItemRef>& items) {
  auto layerSet = repository()->layerSet();
  uint32_t free = kHighestFreeSession;
  // Starts at the last but one item and compares each with its successor. Working backwards lets
  // free carry over, so several splits of one layer get ever lower numbers. It needs a list that
  // is not empty, or size() - 1 would wrap.
  for (size_t i = items.size() - 1; i-- > 0;) {
    CombineItem& item = *items[i];
    const size_t shared = item.lastLayerIndex();
    if (shared != items[i + 1]->firstLayerIndex()) continue;
    free = std::min(free, layerSet->layerAtIndex(shared)->sessionNumber());
    const uint32_t previous = shared == 0 ? 0 : layerSet->layerAtIndex(shared - 1)->sessionNumber();
    // The new number must stay at least 2 above the previous layer and 2 below the shared one.
    // With previous 5 and shared 10 the floor is 9 and the split gets 8; with shared 8 it is
    // refused. Without a previous number, a floor of 3 keeps the result at 1 or more. The sum is
    // done in 64 bits so that it cannot wrap.
    const uint64_t floor = previous == 0 ? 3 : uint64_t(previous) + 4;
    if (floor > free) {
      LogLine line = Logr::logFormat(kLogFailure, LogLine(), "Unable to split layer %ld", long(shared + 1));
      Logr::log(kLogPlain, line, "Merge this layer with a subsequent one and try combining again");
      throw syntaxFailure(kNoSessionsReason).setExplanation("nosessions");
    }
    free -= 2;
    item.setSplitLayerSessionNumber(free);
    Logr::logFormat(kLogDebug, LogLine(), "%s split layer %ld for item %s, new session=%u", "-[CombineCommand execute]",
                    long(shared), item.identifier()->description().c_str(), free);
  }
}

void CombineCommand::findTarget(Plan& plan) {
  CombineItem& target = *plan.items.back();
  auto layer = repository()->layerSet()->layerAtIndex(target.lastLayerIndex());
  // The owner is looked up by serial number under any name, in the target's last layer, so the
  // identity used for relabelling is the one found there.
  auto clientNode = layer->layerRoot()->nodeForClient(
      ClientIdentifier::make(ClientIdentifier::kAnyName, target.clientSerialNumber()), false);
  if (!clientNode || !clientNode->clientID()) {
    KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "no owner for the target item");
  }
  plan.targetClient = clientNode->clientID();
  auto record = layer->sessionPackage();
  // Without a session record or an icon list the icon number is 0.
  plan.targetIcon = record && record->clientIcons() ? iconOfClient(*record->clientIcons(), *plan.targetClient) : 0;
}

void CombineCommand::markChanged(Plan& plan, const LayerSessionRef& layer) {
  // Keeps each layer in the list once, although a layer where one earlier item ends and another
  // begins is relabelled twice.
  if (std::find(plan.changedLayers.begin(), plan.changedLayers.end(), layer) == plan.changedLayers.end())
    plan.changedLayers.push_back(layer);
}

void CombineCommand::relabelItemInLayer(Plan& plan, CombineItem& item, size_t layerIndex) {
  const auto& package = repository();
  auto store = package->packageStore();
  CombineItem& target = *plan.items.back();
  const bool owners = item.identifier()->length() == FullyQualifiedIdentifier::kClientLevel;
  auto layer = package->layerSet()->layerAtIndex(layerIndex);
  // The search uses the item's old identity, so it has to happen before the node is relabelled
  // below.
  auto node = layer->layerRoot()->nodeIdentifiedBy(item.identifier());
  if (!node) KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "item left its layer");
  uint32_t sessionNumber = layer->sessionNumber();
  // The record as it stands now: an earlier item may have rewritten it already.
  NewSessionPackage record(*sessionRecordOf(layer), kSessionCopyMask, store->packageSink()->envelopeSink());
  markChanged(plan, layer);

  // Only the item's last layer can be split, and 0 means that no split was planned. An item in
  // layers 1 to 4 that shares layer 4 is relabelled in place in 1 to 3 and moved out of 4.
  const bool split = layerIndex == item.lastLayerIndex() && item.splitLayerSessionNumber() != 0;
  LayerSessionRef newLayer;
  std::optional<NewSessionPackage> newRecord;
  if (split) {
    // From here on the volume associations and folder records must name the new layer's session,
    // not the shared one's.
    sessionNumber = item.splitLayerSessionNumber();
    newLayer = splitLayer(plan, layer, item, node);
    newRecord.emplace(store->packageSink()->envelopeSink());
    SessionIdentifier identifier(sessionNumber);
    identifier.nextGenerationAfter(record.sessionID() ? record.sessionID()->generation() : 0);
    newRecord->setSessionID(identifier);
    auto statistics = std::make_shared<RepairedStatistics>(item.lastCaptureDate());
    // The item's figures move rather than being counted twice: if 40 of 100 items in the shared
    // layer are its own, the new record gets 40 and the old one keeps 60.
    statistics->add(*item.lastSessionStats());
    newRecord->setSessionStats(statistics);
    // The shared layer keeps what the later item captured; its counters stop at 0.
    if (auto shared = record.sessionStats()) shared->subtract(*item.lastSessionStats());
  }

  const uint32_t targetSerial = plan.targetClient->serialNumber();
  // Stays null for an owner, which tells rewriteNode to keep each folder's own volume; for a
  // volume item it becomes the target's.
  VolumeIdentifierRef volume;
  if (owners) {
    auto client = std::dynamic_pointer_cast<LayerClientNode>(node);
    if (!client) KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "owner item is no owner node");
    client->replaceClient(plan.targetClient);
    // The volumes under a relabelled owner keep their identity, but their association must name
    // the target's serial number.
    for (const auto& subnode : client->volumeNodes()) {
      auto volumeNode = std::dynamic_pointer_cast<LayerVolumeNode>(subnode);
      if (volumeNode && volumeNode->volumeID())
        volumeNode->replaceVolume(associatedVolume(*volumeNode->volumeID(), false, sessionNumber, targetSerial));
    }
  } else {
    auto volumeNode = std::dynamic_pointer_cast<LayerVolumeNode>(node);
    if (!volumeNode || !target.volumeID())
      KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "volume item is no volume node");
    volume = target.volumeID();
    volumeNode->replaceVolume(associatedVolume(*volume, true, sessionNumber, targetSerial));
  }
  if (auto monitor = statusMonitor()) {
    monitor->setStatusWithDescription((split ? "Splitting layer " : "Combining items in layer ") +
                                      std::to_string(layerIndex + 1));
  }
  rewriteNode(node, volume, target.clientSerialNumber(), sessionNumber);

  if (split) {
    newRecord->recordSpecialDateForKey(SessionRecord::kReorganizeDateKey);
    newRecord->appendUniqueClient(plan.targetClient, plan.targetIcon);
    // The record has to be in the store before the layer refers to it, because the session info is
    // read back by its number.
    store->writePackage(*newRecord);
    newLayer->setSessionPackageNumber(newRecord->number());
    newLayer->setSessionInfo(store->package(newRecord->number(), kPackageTypeSession));
  }
  // Runs after any split, since the owner list is rebuilt from the nodes still in this layer.
  rewriteSessionRecord(plan, layer, record);
}

CombineCommand::LayerSessionRef CombineCommand::splitLayer(Plan& plan, const LayerSessionRef& layer,
                                                           CombineItem& item, const std::shared_ptr<LayerNode>& node) {
  auto newLayer = LayerSession::make();
  auto at = std::find(plan.newLayers.begin(), plan.newLayers.end(), layer);
  plan.newLayers.insert(at, newLayer);
  markChanged(plan, newLayer);
  const bool owners = item.identifier()->length() == FullyQualifiedIdentifier::kClientLevel;
  LayerContainerNodeRef parent = newLayer->layerRoot();
  if (!owners) parent = newLayer->layerRoot()->nodeForClient(plan.targetClient, true);
  auto holder = node->owner();
  if (!holder) KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "item node without a parent");
  // The node is moved with its whole subtree, not copied. The caller's shared pointer keeps it
  // alive between removal and insertion.
  holder->removeNode(node);
  parent->addNode(node);
  return newLayer;
}

void CombineCommand::rewriteSessionRecord(const Plan& plan, const LayerSessionRef& layer, NewSessionPackage& record) {
  auto store = repository()->packageStore();
  auto stored = sessionRecordOf(layer);
  const ClientIcons icons = stored->clientIcons().value_or(ClientIcons());
  for (const auto& subnode : layer->layerRoot()->subnodes()->unorderedNodes()) {
    auto client = std::dynamic_pointer_cast<LayerClientNode>(subnode);
    if (!client || !client->clientID()) continue;
    // Only owners that still have a node are carried over. If a record lists owner 1 and its node
    // now bears 2, the lookup finds nothing, and the append after the loop leaves 2 as the sole
    // owner.
    if (auto listed = stored->clientForSerialNumber(client->clientID()->serialNumber()))
      record.appendUniqueClient(listed, iconOfClient(icons, *listed));
  }
  record.appendUniqueClient(plan.targetClient, plan.targetIcon);
  SessionIdentifier identifier = record.sessionID().value_or(SessionIdentifier(layer->sessionNumber()));
  identifier.nextGeneration();
  record.setSessionID(identifier);
  record.recordSpecialDateForKey(SessionRecord::kReorganizeDateKey);
  store->replacePackage(record, false, false);
  // The layer reads the rewritten record from now on, so that a later item relabelled
  // in the same layer starts from it (its statistics and generation included).
  layer->setSessionInfo(store->package(record.number(), kPackageTypeSession));
}

void CombineCommand::rewriteNode(const std::shared_ptr<LayerNode>& node, const VolumeIdentifierRef& volume,
                                 uint32_t client, uint32_t sessionNumber) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  // Nodes that are not containers have no folder record to rewrite, so the recursion ends at them.
  if (!container) return;
  for (const auto& child : container->subnodes()->unorderedNodes()) rewriteNode(child, volume, client, sessionNumber);
  auto details = container->details();
  if (details && details->isFromPackage()) {
    auto store = repository()->packageStore();
    auto stored = std::dynamic_pointer_cast<DirectoryPackage>(
        store->package(details->sourcePackageNumber(), kPackageTypeDirectory));
    if (!stored || !stored->directory()) {
      KLThrowAssert(__func__, "CombineCommand", __FILE__, __LINE__, "folder node without a folder record");
    }
    NewDirectoryPackage rewritten(*stored, kFolderCopyMask, store->packageSink()->envelopeSink());
    auto directory = std::make_shared<MutableDirectoryIdentifier>(*stored->directory());
    const VolumeIdentifierRef& own = volume ? volume : directory->volumeID();
    // Runs even when the volume itself stays the same, because its association holds the owner and
    // session, which may have changed.
    if (own) directory->setVolumeID(associatedVolume(*own, volume != nullptr, sessionNumber, client));
    rewritten.setDirectory(directory);
    rewritten.setSessionID(SessionIdentifier(sessionNumber));
    store->replacePackage(rewritten, false, true);
  }
  // Reached once per container, so a large tree can be paused or cancelled between folders.
  cancelOrPauseCheckpoint();
}

}  // namespace kavrell
