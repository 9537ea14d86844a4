/*
 * Erases named files and folders from the layers of an archive and rewrites the records that
 * mention them. A run turns each given name into the identifier of a node, groups the items by
 * parent and then goes through the layers in index order, erasing folders, rewriting parents,
 * dropping emptied containers and correcting the sizes above. Layers can share folder records, so
 * what was erased and how far a record's size was lowered is remembered by record number across
 * layers, while the list of size adjustments starts empty for each layer.
 */
#include "commands/DeleteItemCommand.h"

#include <algorithm>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "commands/CommandInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/PackageNumberSet.h"
#include "status/FileCommandStatus.h"

namespace kavrell {

namespace {

// A folder record copied without its file set, inherited sets and aggregate size.
constexpr uint32_t kFolderCopyWithoutSets = 0x2FF;
// A folder record copied whole but for the stored form of its lists.
constexpr uint32_t kFolderCopyWhole = 0x3FB;
// A session record copied without its owner list (made again from the layer's tree).
constexpr uint32_t kSessionCopyWithoutOwners = 0xDF;

// Two null identifiers count as equal: null stands for the root, so two items directly below the
// root share one parent. A null and a set identifier differ, and isEqual is not called through
// null.
bool sameIdentifier(const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b) {
  if (a == b) return true;
  return a && b && a->isEqual(*b);
}

std::string leafName(const PlistValue& leaf) { return FullyQualifiedIdentifier::nameOfNodeIdentifier(leaf); }

// The record the container's details were read from, 0 for none.
uint32_t recordNumberOf(const LayerDetailsRef& details) { return details ? details->sourcePackageNumber() : 0; }

}  // namespace

std::shared_ptr<DeleteItemCommand> DeleteItemCommand::make() {
  return std::make_shared<DeleteItemCommand>(Private{});
}

void DeleteItemCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

void DeleteItemCommand::addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  if (!identifier) throw KLException(KLException::Syntax, "Missing item to delete");
  // Kept as given: the run resolves owner and volume against the archive's nodes.
  std::lock_guard<std::mutex> guard(itemsMutex_);
  eraseList_.push_back(identifier);
}

std::vector<FullyQualifiedIdentifierRef> DeleteItemCommand::eraseList() const {
  std::lock_guard<std::mutex> guard(itemsMutex_);
  return eraseList_;
}

std::string DeleteItemCommand::functionalDescriptionBrief(bool) const { return describedFor("Delete items"); }

bool DeleteItemCommand::supportsOperation(const std::string& operation) const {
  return operation == "addNodeIdentifiedBy" || LayerCommand::supportsOperation(operation);
}

std::string DeleteItemCommand::subjectSummary() const {
  const auto items = eraseList();
  if (items.empty()) return "something";
  if (items.size() == 1) return items.front()->nameOfLeafIdentifier();
  return std::to_string(items.size()) + " items";
}

// ---- Running ----

void DeleteItemCommand::execute() {
  runAllOrNothing([this] {
    // A name that matches nothing is refused on a reading open: the writing open marks
    // the data file even when nothing follows.
    judgeSelectionBeforeWriting([this](const std::vector<LayerSessionRef>&) {
      items_ = eraseList();
      resolveItems();
    });
    // prepare() loads items_ again from the erase list and so drops the identifiers found during
    // the judging; the items have to be resolved a second time against the repository now open.
    // Logging comes in between and shows the names as they were given.
    prepare();
    logItems();
    resolveItems();
    buildContainerList();
    eraseFromLayers();
    finish();
  });
}

void DeleteItemCommand::prepare() {
  prepareWithDescription("Deleting items", "Erasing");
  items_ = eraseList();
}

void DeleteItemCommand::logItems() const {
  LogLine line;
  if (items_.size() >= 2) line = Logr::logFormat(kLogPlain, LogLine(), "Delete %ld items", long(items_.size()));
  for (const auto& item : items_) {
    LogLine itemLine = Logr::logFormat(kLogDetails, line, "Deleting %s", item->nameOfLeafIdentifier().c_str());
    Logr::log(kLogDebug, itemLine, item->description());
  }
}

void DeleteItemCommand::resolveItems() {
  // Looked up before anything changes: a name that matches nothing is a mistake to
  // report, not a request to leave the archive as it is. Each item becomes the
  // identifier of the node it names in the newest layer that holds it, so that an owner
  // or volume given loosely ("*": the only one) compares equal to the nodes' own.
  const auto layers = repository()->layerSet()->layers();
  for (const auto& layer : layers) layer->growStumps();
  for (auto& item : items_) {
    LayerNodeRef node;
    for (auto layer = layers.rbegin(); layer != layers.rend() && !node; ++layer) {
      node = nodeNamedBy(item->identifiers(), (*layer)->layerRoot());
    }
    // A node without an identifier is refused like a missing one. That covers an empty path, for
    // which nodeNamedBy returns the root itself.
    if (!node || !node->fullyQualifiedIdentifier()) {
      throw KLException(KLException::Syntax, std::string(kItemNotInArchive) + ": " + item->compositePath())
          .setDetail(PlistValue(item->compositePath()), "Path");
    }
    item = node->fullyQualifiedIdentifier();
  }
  // The look-ups read folder records that the erasing may rewrite: read them afresh.
  for (const auto& layer : layers) layer->layerRoot()->collapseSubNodeDetails();
}

// Walks down from the root one component at a time. For "*", "*", "Users", "notes" the first two
// steps accept the wildcard only where there is a single subnode, "Users" has to be a container,
// and "notes" may be a subnode or a file in the list of "Users". Returns null as soon as a
// component has no match.
LayerNodeRef DeleteItemCommand::nodeNamedBy(const PlistArray& identifiers, const std::shared_ptr<LayerRoot>& root) {
  ContainerRef current = root;
  for (size_t i = 0; i < identifiers.size(); ++i) {
    const PlistValue& identifier = identifiers[i];
    const bool last = i + 1 == identifiers.size();
    auto details = current->resolvedDetails();
    auto subnodes = current->subnodes();
    LayerNodeRef match = subnodes->nodeMatchingIdentifier(identifier);
    const bool anyOne = identifier.string() && *identifier.string() == "*";
    if (!match && i < 2 && anyOne && subnodes->count() == 1) match = subnodes->unorderedNodes().front();
    if (!match && i < 2 && !identifier.string()) {
      // An owner or volume identifier object compares by its own rules.
      match = subnodes->nodePassingTest([&](const LayerNodeRef& node, uint64_t, bool&) {
        const PlistValue own = node->identifier();
        const PlistObjectRef* object = own.object();
        const PlistObjectRef* wanted = identifier.object();
        return object && wanted && *object && *wanted && (*wanted)->isEqual(**object);
      });
    }
    if (!match && last && details) {
      if (auto files = details->fileList()) match = files->nodeMatchingIdentifier(identifier);
    }
    if (!match || last) return match;
    current = std::dynamic_pointer_cast<LayerContainerNode>(match);
    if (!current) return nullptr;
  }
  return current;
}

void DeleteItemCommand::buildContainerList() {
  containerList_.clear();
  for (const auto& item : items_) {
    const FullyQualifiedIdentifierRef& parent = item->fullyQualifiedIdentifierOfParent();
    const bool known = std::any_of(containerList_.begin(), containerList_.end(),
                                   [&](const FullyQualifiedIdentifierRef& c) { return sameIdentifier(c, parent); });
    if (!known) containerList_.push_back(parent);
  }
  // Shallow containers first; the root (nullptr) counts as length 0.
  std::stable_sort(containerList_.begin(), containerList_.end(),
                   [](const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b) {
                     // The order matters when one item lies inside another. With a and a/b/c both
                     // given, a goes first; the later look-up of the parent a/b then finds no node
                     // in that layer, and c is not counted again.
                     return (a ? a->length() : 0) < (b ? b->length() : 0);
                   });
  deletedPackageIdentities_.clear();
  deletedPackageSizes_.clear();
  sizeAdjustments_.clear();
  commitedAdjustments_.clear();
  commitedIdentities_.clear();
}

void DeleteItemCommand::eraseFromLayers() {
  const auto& package = repository();
  auto layerSet = package->layerSet();
  auto store = package->packageStore();
  std::vector<std::shared_ptr<LayerSession>> kept;
  std::shared_ptr<LayerSession> firstChanged;
  // Stays true from the first layer that changed or came out empty. With four layers and a change
  // in the second, the references of layers two to four are rebuilt; had the second been emptied,
  // they would be rebuilt from the third on.
  bool changedSoFar = false;
  // Tells whether the layer directly before this one was erased; if so, the session record of this
  // one is rewritten even when it lost no item itself.
  bool previousEmptied = false;
  const size_t count = layerSet->count();
  for (size_t i = 0; i < count; ++i) {
    auto layer = layerSet->layerAtIndex(i);
    layer->growStumps();
    auto root = layer->layerRoot();
    layerStatus()->setTaskDescription("Erasing items from layer " + std::to_string(i + 1));
    deleteItemsFromLayerRoot(root);
    adjustSizesInNode(root);
    sizeAdjustments_.clear();
    changedSoFar = changedSoFar || anyChange_ || root->subnodes()->count() == 0;
    if (root->subnodes()->count() != 0) {
      kept.push_back(layer);
      if (changedSoFar && !firstChanged) firstChanged = layer;
      if (previousEmptied || deleteCount_ != 0) {
        rewriteSessionRecord(*layer, i);
        if (deleteCount_ == 1) {
          Logr::logFormat(kLogMinutia, LogLine(), "Deleted %s from layer %ld", deletedItem_.c_str(), long(i + 1));
        } else if (deleteCount_ > 1) {
          Logr::logFormat(kLogMinutia, LogLine(), "Deleted %ld items from layer %ld", long(deleteCount_), long(i + 1));
        }
      }
      previousEmptied = false;
    } else {
      store->erasePackage(layer->sessionPackageNumber());
      store->addFlags(PackageStore::kDataFlagGarbageCollectionDue);
      previousEmptied = true;
      Logr::logFormat(kLogMinutia, LogLine(), "Deleted layer %ld", long(i + 1));
    }
    root->collapseSubNodeDetails();
  }
  // A layer that keeps a folder record rewritten for an earlier layer reaches fewer
  // records too, even where nothing was erased from its own records: every kept layer
  // from the first change on gets its references rebuilt.
  std::vector<std::shared_ptr<LayerSession>> changed;
  if (firstChanged) changed.assign(std::find(kept.begin(), kept.end(), firstChanged), kept.end());
  rebuildPackageReferencesForLayers(&changed, kept);
  layerStatus()->setTaskDescription("Updating layers");
  layerStatus()->setProgressIndeterminate();
  layerSet->setLayers(kept);
  store->setDirty(true);
}

// Builds the owner list from what is left of the layer's tree, so it has to run after the erasing;
// an owner whose node was removed drops out of the session record that way.
void DeleteItemCommand::rewriteSessionRecord(LayerSession& layer, size_t index) {
  auto store = repository()->packageStore();
  auto session = layer.sessionPackage();
  if (!session) {
    throw KLException(KLException::Data, "Layer " + std::to_string(index + 1) + " has no session record");
  }
  NewSessionPackage copy(*session, kSessionCopyWithoutOwners, store->packageSink()->envelopeSink());
  for (const auto& node : layer.layerRoot()->subnodes()->unorderedNodes()) {
    auto client = std::dynamic_pointer_cast<LayerClientNode>(node);
    if (!client) {
      KLThrowAssert(__func__, "clientNode", __FILE__, __LINE__, "object %s isa %s@%p; expected %s", "clientNode",
                    node ? node->className().c_str() : "nil", static_cast<const void*>(node.get()), "LayerClientNode");
    }
    auto details = client->details();
    copy.appendUniqueClient(client->clientID(), details ? details->iconPackageNumber() : 0);
  }
  copy.recordSpecialDateForKey("del");
  SessionIdentifier identifier = copy.sessionID().value_or(layer.sessionID());
  identifier.nextGeneration();
  copy.setSessionID(identifier);
  store->replacePackage(copy, false, false);
  // The replacement is read back under the layer's old record number, so the layer in memory
  // describes what was just stored.
  layer.setSessionInfo(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
}

// ---- One layer ----

void DeleteItemCommand::deleteItemsFromLayerRoot(const std::shared_ptr<LayerRoot>& root) {
  // Both are per layer. deleteCount_ counts erased items for the log and the session record;
  // anyChange_ is also set when only an inherited number is dropped, which still calls for garbage
  // collection.
  deleteCount_ = 0;
  anyChange_ = false;
  for (const auto& parent : containerList_) {
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(root->nodeIdentifiedBy(parent));
    if (!container) continue;
    std::vector<PlistValue> leaves;
    for (const auto& item : items_) {
      if (sameIdentifier(item->fullyQualifiedIdentifierOfParent(), parent)) leaves.push_back(item->leafIdentifier());
    }
    // Folders go first because rewriteContainerRecord lowers the parent's size by the adjustments
    // noted so far, which must include theirs.
    eraseFolderLikeItems(container, leaves);
    const bool written = rewriteContainerRecord(container, leaves);
    removeEmptyContainersFrom(container, written);
  }
  // Runs once the containers are done, so the totals committed for them are known, and before
  // adjustSizesInNode, which turns the entries added here into new sizes.
  for (const auto& parent : containerList_) carryInheritedAdjustmentsAlong(parent, root);
  if (anyChange_) repository()->packageStore()->addFlags(PackageStore::kDataFlagGarbageCollectionDue);
}

// Layers may share a folder record. If record 40 with size 500 is erased in the first layer, its
// identifier and size are noted; when the second layer also refers to 40, the number is found in
// deletedPackageIdentities_ and the noted 500 is used without reading the record. A leaf given
// twice finds no node the second time and is skipped.
void DeleteItemCommand::eraseFolderLikeItems(const ContainerRef& container, const std::vector<PlistValue>& leaves) {
  for (const auto& leaf : leaves) {
    auto sub = std::dynamic_pointer_cast<LayerContainerNode>(container->subnodes()->nodeMatchingIdentifier(leaf));
    if (!sub) continue;
    // A folder record erased for an earlier layer is not read again: its number tells.
    const uint32_t known = recordNumberOf(sub->details());
    std::string name = leafName(leaf);
    if (known != 0 && deletedPackageIdentities_.count(known)) {
      adjustForPackage(known);
    } else {
      if (auto details = sub->resolvedDetails(); details && details->isFromPackage()) {
        adjustForPackage(details->sourcePackageNumber(), sub->fullyQualifiedIdentifier(), details->aggregateSize());
      }
      name = sub->name().value_or(name);
    }
    eraseDirectoryPackagesInNode(sub, false, 0, layerStatus().get());
    deletedItem_ = name;
    ++deleteCount_;
    container->removeNode(sub);
    anyChange_ = true;
  }
}

// Writes a new version of the folder's record without the erased files and without numbers erased
// earlier, and returns true only if one was written. The copy starts without its sets, so all
// three are filled from scratch with what remains.
bool DeleteItemCommand::rewriteContainerRecord(const ContainerRef& container, const std::vector<PlistValue>& leaves) {
  auto details = container->resolvedDetails();
  if (!details || !details->isFromPackage()) return false;
  auto store = repository()->packageStore();
  const uint32_t number = details->sourcePackageNumber();
  auto record = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, kPackageTypeDirectory));
  if (!record) return false;
  NewDirectoryPackage copy(*record, kFolderCopyWithoutSets, store->packageSink()->envelopeSink());
  auto files = PackageNumberSet::make();
  auto inheritedFiles = PackageNumberSet::make();
  auto inheritedFolders = PackageNumberSet::make();
  bool changed = false;

  if (auto list = details->fileList()) {
    for (const auto& node : list->unorderedNodes()) {
      auto file = std::dynamic_pointer_cast<LayerFileInfo>(node);
      if (!file) continue;
      const std::string name = file->name().value_or("");
      const bool erased = std::any_of(leaves.begin(), leaves.end(), [&](const PlistValue& l) { return leafName(l) == name; });
      if (!erased) {
        files->addPackage(file->packageNumber());
        continue;
      }
      // An entry marked deleted adds no size, yet it is removed and counted like a file.
      if (!file->isDeleted()) adjustForPackage(file->packageNumber(), file->fullyQualifiedIdentifier(), file->totalLength());
      deletedItem_ = name;
      ++deleteCount_;
      changed = anyChange_ = true;
    }
  }
  // Numbers of records erased for an earlier layer leave the inherited sets too.
  auto keepInherited = [&](const std::shared_ptr<PackageNumberSet>& from, const std::shared_ptr<PackageNumberSet>& into) {
    if (!from) return;
    // File 17, erased in the first layer, may still be inherited here. It is left out of the new
    // set and its noted size is counted again for this layer, because the folders above may have
    // records of their own.
    from->enumeratePackagesUsingBlock([&](uint32_t n, bool&) {
      if (deletedPackageIdentities_.count(n)) {
        adjustForPackage(n);
        changed = anyChange_ = true;
      } else {
        into->addPackage(n);
      }
    });
  };
  if (auto folder = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(details)) {
    keepInherited(folder->inheritedFileSet(), inheritedFiles);
    keepInherited(folder->inheritedDirectorySet(), inheritedFolders);
  }

  const auto identifier = container->fullyQualifiedIdentifier();
  const int64_t adjustment = identifier ? adjustmentSizeForItem(identifier) : 0;
  // A change without an adjustment still needs the new record, for instance when an empty file was
  // erased.
  if (adjustment == 0 && !changed) {
    // A record adjusted for an earlier layer still counts less here: the folders above
    // it in this layer must learn of it.
    carryAdjustment(number);
    return false;
  }
  copy.setFileSet(files);
  copy.setInheritedFileSet(inheritedFiles);
  copy.setInheritedDirectorySet(inheritedFolders);
  copy.setAggregateSize(uint64_t(adjustedSize(number, record->aggregateSize(), adjustment)));
  if (adjustment != 0) commitAdjustment(number, identifier, adjustment);
  store->replacePackage(copy, false, true);
  return true;
}

// Climbs from the container towards the root and removes each transparent folder left without
// files, subnodes or inherited records. If folder c was the only thing in a/b and b the only thing
// in a, both b and a go. A node without an owner ends the climb, so the root stays; a root without
// subnodes is what eraseFromLayers takes for an emptied layer.
void DeleteItemCommand::removeEmptyContainersFrom(ContainerRef node, bool recordWritten) {
  auto details = node->resolvedDetails();
  while (node->owner() && !node->hasFiles() && node->subnodes()->count() == 0) {
    auto folder = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(details);
    if (folder && ((folder->inheritedFileSet() && folder->inheritedFileSet()->hasPackages()) ||
                   (folder->inheritedDirectorySet() && folder->inheritedDirectorySet()->hasPackages())))
      break;
    if (details && !details->isTransparent()) break;  // an opaque folder stays, even empty
    auto above = node->owner();
    eraseDirectoryPackagesInNode(node, false, 0, layerStatus().get());
    above->removeNode(node);
    node = above;
    details = node->resolvedDetails();
  }
  if (recordWritten) node->collapseDetails();
}

// ---- Size bookkeeping ----

void DeleteItemCommand::adjustForPackage(uint32_t number, const FullyQualifiedIdentifierRef& identifier, int64_t size) {
  deletedPackageIdentities_[number] = identifier;
  deletedPackageSizes_[number] = size;
  adjustForPackage(number);
}

// Requires that the three-argument form has noted the number before; at() throws std::out_of_range
// otherwise, which is why callers look in deletedPackageIdentities_ first.
void DeleteItemCommand::adjustForPackage(uint32_t number) {
  const FullyQualifiedIdentifierRef& identifier = deletedPackageIdentities_.at(number);
  const int64_t size = deletedPackageSizes_.at(number);
  // The erased item's size covers whatever below it was counted already.
  std::erase_if(sizeAdjustments_, [&](const auto& entry) {
    // With 200 already counted for a/b, erasing a with size 500 drops that entry and leaves 500,
    // not 700. An entry for the same identifier is replaced too, so an item met twice in a layer
    // counts once.
    return identifier && (identifier->contains(*entry.first) || sameIdentifier(identifier, entry.first));
  });
  sizeAdjustments_.emplace_back(identifier, size);
}

// With 200 noted for a/b and 100 for a/c/d, folder a gets 300, a/c gets 100, an unrelated folder
// gets 0, and a null item, the root, gets 300.
int64_t DeleteItemCommand::adjustmentSizeForItem(const FullyQualifiedIdentifierRef& item) const {
  int64_t sum = 0;
  for (const auto& [erased, size] : sizeAdjustments_) {
    // The root holds every item: the pass from the root reaches every folder above one.
    if (!item || (erased && item->contains(*erased))) sum += size;
  }
  return sum;
}

// Lowers the sizes of the folders above the erased items, children before parents. A subtree
// without an adjustment is left at once; a node without a record of its own is passed over, but
// its children have been handled by then.
void DeleteItemCommand::adjustSizesInNode(const std::shared_ptr<LayerNode>& node) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  if (!container) return;
  const int64_t adjustment = adjustmentSizeForItem(container->fullyQualifiedIdentifier());
  if (adjustment == 0) return;
  for (const auto& child : container->subnodes()->unorderedNodes()) adjustSizesInNode(child);
  auto details = container->resolvedDetails();
  const uint32_t number = recordNumberOf(details);
  if (number == 0 || !details->isFromPackage()) return;
  auto committed = commitedAdjustments_.find(number);
  // The record already carries this total, written by rewriteContainerRecord or for an earlier
  // layer that shares it. A different total leads to a new version.
  if (committed != commitedAdjustments_.end() && committed->second == adjustment) return;
  auto store = repository()->packageStore();
  auto record = std::dynamic_pointer_cast<DirectoryPackage>(store->package(number, kPackageTypeDirectory));
  if (!record) return;
  NewDirectoryPackage copy(*record, kFolderCopyWhole, store->packageSink()->envelopeSink());
  copy.setAggregateSize(uint64_t(adjustedSize(number, record->aggregateSize(), adjustment)));
  commitAdjustment(number, container->fullyQualifiedIdentifier(), adjustment);
  store->replacePackage(copy, false, true);
  container->collapseDetails();
}

void DeleteItemCommand::commitAdjustment(uint32_t number, const FullyQualifiedIdentifierRef& identifier,
                                         int64_t adjustment) {
  commitedAdjustments_[number] = adjustment;
  if (identifier) commitedIdentities_[number] = identifier;
}

// Makes the folders of this layer notice a shared record that shrank earlier. Say record 40 for
// a/b lost 300 in the first layer, and the second layer keeps 40 but has another record for a: an
// entry of 300 for a/b is added, and adjustSizesInNode then takes 300 off the record of a. A
// record without a committed, non-zero total adds nothing.
void DeleteItemCommand::carryAdjustment(uint32_t number) {
  auto committed = commitedAdjustments_.find(number);
  auto identity = commitedIdentities_.find(number);
  if (committed == commitedAdjustments_.end() || committed->second == 0 || identity == commitedIdentities_.end()) return;
  const FullyQualifiedIdentifierRef& identifier = identity->second;
  const bool covered = std::any_of(sizeAdjustments_.begin(), sizeAdjustments_.end(), [&](const auto& entry) {
    return entry.first && (entry.first->contains(*identifier) || sameIdentifier(entry.first, identifier));
  });
  if (covered) return;
  // What the record's committed size leaves out covers whatever below it was counted.
  std::erase_if(sizeAdjustments_, [&](const auto& entry) { return entry.first && identifier->contains(*entry.first); });
  sizeAdjustments_.emplace_back(identifier, committed->second);
}

void DeleteItemCommand::carryInheritedAdjustmentsAlong(const FullyQualifiedIdentifierRef& path,
                                                       const std::shared_ptr<LayerRoot>& root) {
  // A folder a layer only inherits is no node of its tree: its record sits in the
  // inherited folders of the folder above it, whose size still counts the old one.
  if (!path) return;
  // Follows the path as far as this layer's tree goes and looks at the inherited folders at each
  // step; the first component that is no container here ends the walk. Numbers without a committed
  // total are passed over by carryAdjustment.
  ContainerRef current = root;
  for (const auto& component : path->identifiers()) {
    current->resolvedDetails();
    current = std::dynamic_pointer_cast<LayerContainerNode>(current->subnodes()->nodeMatchingIdentifier(component));
    if (!current) return;
    auto folder = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(current->resolvedDetails());
    if (!folder || !folder->inheritedDirectorySet()) continue;
    folder->inheritedDirectorySet()->enumeratePackagesUsingBlock([&](uint32_t n, bool&) { carryAdjustment(n); });
  }
}

// Works from the original size, because the stored one may already be lowered. A record of 1000
// that lost 300 is stored as 700; if the total later becomes 500, the result is 700 + 300 - 500 =
// 500, where 700 - 500 would give 200. The floor of 0 keeps a negative value from wrapping to a
// huge one in the callers' cast to uint64_t.
int64_t DeleteItemCommand::adjustedSize(uint32_t number, int64_t storedSize, int64_t adjustment) const {
  auto committed = commitedAdjustments_.find(number);
  const int64_t already = committed == commitedAdjustments_.end() ? 0 : committed->second;
  return std::max<int64_t>(0, storedSize + already - adjustment);
}

}  // namespace kavrell
