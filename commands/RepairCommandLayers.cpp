// RepairCommand: the layers written back once the records are mended. Each layer keeps
// the layout of its tree, rebuilt from the folder records that survive: folders whose
// record is lost leave the tree, folder records of the session the tree lacked join it
// (a second record for a place already taken is a duplicate and is erased), a layer left
// without folders is deleted, and a layer whose session record is lost gets a new one.
// The references of every layer are then recomputed from the records, folder sizes and
// layer statistics counted again, damaged layers marked, and with the recover-lost-files
// option the files no layer reaches any more are gathered into a layer of their own.
#include <algorithm>
#include <functional>
#include <set>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerOwners.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/SessionPackage.h"
#include "commands/LostFileRecovery.h"
#include "commands/RepairCommand.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// A folder record copied whole (number, flags, lists as plain numbers, icon, date,
// metadata, identifier, sets, session), its sets then replaced.
constexpr uint32_t kDirectoryCopyMask = 0x3BF;

LogLine dataProblemsLogLine() { return Logr::logPlaceholder(kLogCaution, LogLine(), "Data problems found", "data"); }

// A folder of a layer's tree: its record, its depth below the client (the volume is 1)
// and owner. Names are not asked: they come from the records, some of which are lost.
struct PlacedFolder {
  uint32_t number = 0;
  uint64_t depth = 0;
  ClientIdentifierRef owner;
  LayerContainerNodeRef node;
};

void collectPlacedFolders(const LayerContainerNodeRef& node, const ClientIdentifierRef& owner, uint64_t depth,
                          std::vector<PlacedFolder>& folders) {
  for (const auto& sub : node->subnodes()->enumerationNodes()) {
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(sub);
    if (!container) continue;
    if (auto client = std::dynamic_pointer_cast<LayerClientNode>(container)) {
      collectPlacedFolders(container, client->clientID(), 1, folders);
      continue;
    }
    if (const uint32_t number = container->packageNumber(); number != 0 && owner) {
      folders.push_back({number, depth, owner, container});
    }
    collectPlacedFolders(container, owner, depth + 1, folders);
  }
}

// The identifier without its first `drop` components after the volume.
MutableDirectoryIdentifier placeOf(const DirectoryIdentifier& recorded, size_t drop) {
  std::vector<std::string> components;
  for (uint64_t i = 1 + drop; i < recorded.count(); ++i) components.push_back(recorded.componentAtIndex(i));
  return MutableDirectoryIdentifier(recorded.volumeID(), components);
}

// A folder of a layer's tree as the command line names items ("<owner>:<volume>/<path>"),
// each name from `nameOf` (by folder record), else from the node; empty when a name
// cannot be had.
std::string itemPathOfNode(const PlacedFolder& folder, const std::function<std::optional<std::string>(uint32_t)>& nameOf) {
  std::vector<std::string> names;
  try {
    for (LayerContainerNodeRef at = folder.node; at; at = at->owner()) {
      if (std::dynamic_pointer_cast<LayerClientNode>(at) || std::dynamic_pointer_cast<LayerRoot>(at)) break;
      std::optional<std::string> name = at->packageNumber() != 0 ? nameOf(at->packageNumber()) : std::nullopt;
      names.push_back(name ? *name : at->name().value_or(std::string()));
    }
  } catch (const KLException&) {
    return std::string();
  }
  if (names.empty()) return std::string();
  std::string path = (folder.owner ? folder.owner->name() : std::string()) + ":" + (names.back() == "/" ? "" : names.back());
  for (size_t i = names.size() - 1; i-- > 0;) path += "/" + names[i];
  return names.size() == 1 ? path + "/" : path;
}

std::string volumeKey(const DirectoryIdentifier& identifier) {
  return DirectoryIdentifier(identifier.volumeID()).compositePath();
}

}  // namespace

void RepairCommand::processSessions() { rebuildLayers(); }

void RepairCommand::growStumpsThatRead(LayerSession& layer) {
  // A volume whose folder record is lost fails as its tree is read, once the tree is in
  // place: the trees read so far are kept, and the folders of the volumes not read come
  // back from their records when the tree is rebuilt.
  try {
    layer.growStumps();
  } catch (const KLException& failure) {
    LogLine line = Logr::log(kLogDebug, "A volume of a layer did not read whole");
    Logr::log(kLogDebug, line, failure);
  }
}

void RepairCommand::readFolderRecords() {
  // Every folder record that survived the repair: its session and where it belongs.
  folderRecords_.clear();
  auto folders = repository()->packageIndex()->packageSetForClasses(1u << kPackageClassDirectory);
  std::mutex lock;
  repository()->packageStore()->packageSource()->blastPackagesInSet(
      *folders, kPackageTypeDirectory, [&](const std::shared_ptr<ContentPackage>& record, const auto&) {
        auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record);
        if (!folder || !folder->directory()) return;
        std::lock_guard<std::mutex> guard(lock);
        folderRecords_[folder->number()] = {folder->sessionNumber(), folder->directory()};
      });
}

void RepairCommand::rebuildLayers() {
  auto status = CommandStatus::make(statusMonitor(), "Rebuilding layers");
  status->setProgressIndeterminate();
  auto layerSet = repository()->layerSet();
  if (!layerSet) return;
  readFolderRecords();
  rewrittenSessions_.clear();
  std::vector<std::shared_ptr<LayerSession>> layers = mode() == kRecovery ? oldLayers_ : layerSet->layers();
  if (mode() != kRecovery) rememberReachedFiles(layers, formerlyReached_);
  oldLayerNumbers_.clear();
  for (size_t i = 0; i < layers.size(); ++i) oldLayerNumbers_[layers[i].get()] = i + 1;
  auto store = repository()->packageStore();
  auto index = repository()->packageIndex();
  for (const auto& layer : layers) {
    growStumpsThatRead(*layer);
    // The session record as this archive holds it (a recovery's layers come from the
    // damaged archive, closed by now).
    const uint32_t record = layer->sessionPackageNumber();
    if (record != 0 && index->isAssigned(record) && index->classOfPackage(record) == kPackageClassOther) {
      layer->setSessionInfo(store->package(record, kPackageTypeSession));
    }
  }
  eraseDuplicateSessionRecords(layers);
  layers = restoreSessionRecords(layers);
  addLayersForUnlistedSessions(layers);
  std::vector<std::shared_ptr<LayerSession>> kept;
  for (const auto& layer : layers) {
    cancelOrPauseCheckpoint();
    correctOwnerIcons(*layer);
    if (rebuildTree(*layer)) {
      correctOwnerList(*layer, kept.size() + 1);
      kept.push_back(layer);
    } else {
      deleteLayer(*layer);
    }
  }
  // The kept layers join the layer index first (a recovery's new index takes them
  // over from the old archive), then their references are recomputed from the records.
  layerSet->setLayers(kept);
  rebuildPackageReferencesForLayers(nullptr, kept);
  const auto changed = checkFoldersAgainstOlderLayers(kept);
  if (!changed.empty()) rebuildPackageReferencesForLayers(&changed, kept);
  recountLayers(kept);
  noteDiscardedFilesLeft();
  for (const auto& layer : kept) {
    if (layerIsDamaged(*layer)) markLayerDamaged(*layer);
    storeCountedStatistics(*layer);
  }
  if (recoverLostFiles_) {
    LostFileRecovery recovery(repository(), [this] { cancelOrPauseCheckpoint(); }, status);
    if (auto lost = recovery.recover(kept)) {
      kept.push_back(lost);
      const std::vector<std::shared_ptr<LayerSession>> chosen{lost};
      rebuildPackageReferencesForLayers(&chosen, kept);
      recoveredLostFiles_ = recovery.lostFileNumbers();
    }
  }
  noteUnreachedFiles(kept);
  closeOldNames();
  // Written again as the layers stand now, so that the recomputed references and
  // session records are what the index holds.
  layerSet->setLayers(kept);
}

void RepairCommand::rememberReachedFiles(const std::vector<std::shared_ptr<LayerSession>>& layers,
                                         std::shared_ptr<BigPackageSet>& reached) {
  // What the layers reached before the repair tells a file the repair lost from one that
  // no layer held (an older layer's leftover, say).
  reached = BigPackageSet::make();
  for (const auto& layer : layers) {
    auto references = layer->packageReferences();
    if (!references) {
      reached.reset();
      return;
    }
    references->addAllPackagesToSet(reached.get());
  }
}

void RepairCommand::addLayersForUnlistedSessions(std::vector<std::shared_ptr<LayerSession>>& layers) {
  std::set<uint32_t> listed;
  for (const auto& layer : layers) listed.insert(layer->sessionNumber());
  std::set<uint32_t> sessions(sessionRecords_.begin(), sessionRecords_.end());
  for (const auto& [session, date] : folderSessions_) sessions.insert(session);
  auto store = repository()->packageStore();
  auto index = repository()->packageIndex();
  bool added = false;
  for (uint32_t session : sessions) {
    if (listed.count(session)) continue;
    std::shared_ptr<LayerSession> layer;
    for (uint32_t record : sessionRecordNumbers_[session]) {
      if (!index->isAssigned(record)) continue;
      layer = LayerSession::makeWithSessionInfo(store->package(record, kPackageTypeSession));
      layer->setSessionPackageNumber(record);
      break;
    }
    if (!layer) {
      layer = LayerSession::make();
      recreateSessionRecord(*layer, session);
    }
    layer->setOwner(repository()->layerSet());
    layers.push_back(layer);
    added = true;
  }
  if (!added) return;
  std::stable_sort(layers.begin(), layers.end(),
                   [](const auto& a, const auto& b) { return a->sessionOrder() < b->sessionOrder(); });
}

std::vector<std::shared_ptr<LayerSession>> RepairCommand::restoreSessionRecords(
    const std::vector<std::shared_ptr<LayerSession>>& layers) {
  // A layer whose session record is lost gets a new one when folder records of its
  // session remain (the layer index keeps no session number: its folders tell it); with
  // none left it holds nothing and goes.
  auto index = repository()->packageIndex();
  std::vector<std::shared_ptr<LayerSession>> kept;
  for (const auto& layer : layers) {
    const uint32_t record = layer->sessionPackageNumber();
    if (record != 0 && index->isAssigned(record) && index->classOfPackage(record) == kPackageClassOther) {
      kept.push_back(layer);
      continue;
    }
    const uint32_t session = sessionOfSurvivingFolders(*layer);
    const auto oldNameOf = [this](uint32_t number) { return oldNameOfPackage(number); };
    if (session == 0) {
      std::vector<PlacedFolder> placed;
      collectPlacedFolders(layer->layerRoot(), nullptr, 1, placed);
      for (const auto& folder : placed)
        noteLostFolder(folder.number, itemPathOfNode(folder, oldNameOf), oldLayerNumbers_[layer.get()]);
      Logr::logFormat(kLogCaution, dataProblemsLogLine(), "Layer of session record %u lost its session record; layer deleted",
                      record);
      continue;
    }
    // A session record of the session that the layer index does not name (a repair
    // stopped before its new indexes were promoted wrote it) is the layer's: a second
    // one would leave the session with two.
    if (!adoptScannedSessionRecord(*layer, session)) recreateSessionRecord(*layer, session);
    kept.push_back(layer);
  }
  return kept;
}

bool RepairCommand::adoptScannedSessionRecord(LayerSession& layer, uint32_t session) {
  auto index = repository()->packageIndex();
  const auto scanned = sessionRecordNumbers_.find(session);
  if (scanned == sessionRecordNumbers_.end()) return false;
  for (uint32_t record : scanned->second) {
    if (!index->isAssigned(record) || index->classOfPackage(record) != kPackageClassOther) continue;
    layer.setSessionPackageNumber(record);
    layer.setSessionInfo(repository()->packageStore()->package(record, kPackageTypeSession));
    Logr::logFormat(kLogDetails, LogLine(), "Layer of session %u takes the session record #%u found in the data",
                    session, record);
    return true;
  }
  return false;
}

uint32_t RepairCommand::sessionOfSurvivingFolders(LayerSession& layer) const {
  std::vector<PlacedFolder> placed;
  collectPlacedFolders(layer.layerRoot(), nullptr, 1, placed);
  for (const auto& folder : placed) {
    auto found = folderRecords_.find(folder.number);
    if (found != folderRecords_.end()) return found->second.session;
  }
  return 0;
}

void RepairCommand::eraseDuplicateSessionRecords(const std::vector<std::shared_ptr<LayerSession>>& layers) {
  // Of two session records of one session, the one its layer names stays, else the first.
  std::set<uint32_t> named;
  for (const auto& layer : layers) named.insert(layer->sessionPackageNumber());
  auto store = repository()->packageStore();
  for (const auto& [session, records] : sessionRecordNumbers_) {
    if (records.size() < 2) continue;
    auto keep = std::find_if(records.begin(), records.end(), [&](uint32_t n) { return named.count(n) != 0; });
    const uint32_t kept = keep == records.end() ? records.front() : *keep;
    for (uint32_t number : records) {
      if (number == kept) continue;
      LogLine heading = Logr::logPlaceholder(kLogWarning, dataProblemsLogLine(), "Duplicate session records",
                                             "dupsessions");
      LogLine line = Logr::logFormat(kLogWarning, heading, "duplicate session %ld", long(session));
      Logr::log(kLogDebug, line, "PkgNumber", PlistValue(int64_t(number)));
      if (repository()->packageIndex()->isAssigned(number)) store->erasePackage(number);
    }
  }
}

bool RepairCommand::rebuildTree(LayerSession& layer) {
  // The layer's tree as it was, from the folder records still there: each at the place
  // it had (so a layer laid out relative to its top folder stays so).
  std::vector<PlacedFolder> placed;
  collectPlacedFolders(layer.layerRoot(), nullptr, 1, placed);
  const auto oldNameOf = [this](uint32_t number) { return oldNameOfPackage(number); };
  const uint32_t session = layer.sessionNumber();
  auto scratch = LayerSession::make();
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.depth < b.depth; });
  // Per volume, the leading components a record's identifier has beyond its place.
  std::map<std::string, size_t> prefixLengths;
  std::map<std::string, ClientIdentifierRef> volumeOwners;
  std::set<uint32_t> inTree;
  size_t folders = 0;
  size_t lostVolumeRecords = 0;
  // Per volume, a folder record that survives (to tell where the volume's top lies).
  std::map<std::string, std::shared_ptr<DirectoryIdentifier>> survivors;
  for (const auto& folder : placed) {
    auto found = folderRecords_.find(folder.number);
    if (found == folderRecords_.end() || found->second.session != session) {
      if (found == folderRecords_.end()) noteLostFolder(folder.number, itemPathOfNode(folder, oldNameOf), oldLayerNumbers_[&layer]);
      if (folder.depth == 1) ++lostVolumeRecords;
      continue;
    }
    if (inTree.count(folder.number)) continue;
    const DirectoryIdentifier& recorded = *found->second.identifier;
    const size_t prefix = recorded.count() - std::min<uint64_t>(recorded.count(), folder.depth);
    prefixLengths[volumeKey(recorded)] = prefix;
    volumeOwners[volumeKey(recorded)] = folder.owner;
    survivors[volumeKey(recorded)] = found->second.identifier;
    const MutableDirectoryIdentifier place = placeOf(recorded, prefix);
    if (!scratch->insertDirectoryIdentifier(place, folder.number, folder.owner, true)) continue;
    scratch->insertDirectoryIdentifier(place, folder.number, folder.owner, false);
    inTree.insert(folder.number);
    ++folders;
  }
  // Folder records of the session that the tree did not hold, in record order.
  std::vector<uint32_t> duplicates;
  for (const auto& [number, record] : folderRecords_) {
    if (record.session != session || inTree.count(number)) continue;
    const DirectoryIdentifier& recorded = *record.identifier;
    const std::string key = volumeKey(recorded);
    const MutableDirectoryIdentifier place = placeOf(recorded, prefixLengths[key]);
    ClientIdentifierRef owner = volumeOwners[key];
    if (!owner) owner = ownerOfSession(layer, recorded);
    if (!scratch->insertDirectoryIdentifier(place, number, owner, true)) {
      duplicates.push_back(number);
      continue;
    }
    scratch->insertDirectoryIdentifier(place, number, owner, false);
    ++folders;
  }
  for (uint32_t number : duplicates) eraseDuplicateFolder(number, *folderRecords_.at(number).identifier);
  if (folders == 0) return false;
  if (lostVolumeRecords != 0) addVolumePlaceholders(layer, *scratch, survivors, prefixLengths, volumeOwners);
  layer.setLayerRoot(scratch->layerRoot());
  return true;
}

std::vector<std::shared_ptr<LayerSession>> RepairCommand::checkFoldersAgainstOlderLayers(
    const std::vector<std::shared_ptr<LayerSession>>& layers) {
  // Each folder against what the layers before its own hold: its own files must be new,
  // what it carries over must be there.
  auto older = BigPackageSet::make();
  auto source = repository()->packageStore()->packageSource();
  std::vector<std::shared_ptr<LayerSession>> changed;
  for (const auto& layer : layers) {
    bool layerChanged = false;
    for (const auto& [number, record] : folderRecords_) {
      if (record.session != layer->sessionNumber()) continue;
      cancelOrPauseCheckpoint();
      auto folder = std::dynamic_pointer_cast<DirectoryPackage>(source->package(number, kPackageTypeDirectory));
      if (folder && inheritFromOlderLayers(*folder, *older)) layerChanged = true;
    }
    if (auto references = layer->packageReferences()) references->addAllPackagesToSet(older.get());
    if (layerChanged) changed.push_back(layer);
  }
  return changed;
}

std::string RepairCommand::bestGuessNameForPackage(uint32_t number) const {
  auto names = repository()->packageNames();
  std::optional<std::string> name = names ? names->nameOfPackage(number) : std::nullopt;
  if (!name) name = oldNameOfPackage(number);
  return name ? *name : "(unknown name)";
}

bool RepairCommand::inheritFromOlderLayers(const DirectoryPackage& record, const BigPackageSet& older) {
  auto own = PackageNumberSet::make();
  auto inheritedFiles = PackageNumberSet::make();
  auto inheritedFolders = PackageNumberSet::make();
  std::vector<std::pair<std::string, uint32_t>> lines;  // text, number
  bool damaged = false;
  auto each = [](const std::shared_ptr<PackageNumberSet>& set, const std::function<void(uint32_t)>& body) {
    if (set) set->enumeratePackagesUsingBlock([&](uint32_t number, bool&) { body(number); });
  };
  each(record.fileSet(), [&](uint32_t file) {
    if (!older.containsPackage(file)) {
      own->addPackage(file);
      return;
    }
    lines.emplace_back("lost file %u: %s", file);
    damaged = true;
  });
  each(record.inheritedFileSet(), [&](uint32_t file) {
    if (older.containsPackage(file)) {
      inheritedFiles->addPackage(file);
      return;
    }
    own->addPackage(file);
    lines.emplace_back("adopted inherited file %u: %s", file);
  });
  each(record.inheritedDirectorySet(), [&](uint32_t folder) {
    if (older.containsPackage(folder)) {
      inheritedFolders->addPackage(folder);
      return;
    }
    lines.emplace_back("cannot inherit folder %u: %s", folder);
  });
  if (lines.empty()) return false;
  LogLine heading = Logr::logPlaceholder(kLogDetails, dataProblemsLogLine(), "Damaged folders", "baddirs");
  LogLine folderLine = Logr::log(kLogDetails, heading, record.name());
  Logr::log(kLogDebug, folderLine, "PkgNumber", PlistValue(int64_t(record.number())));
  for (const auto& [text, number] : lines) {
    Logr::logFormat(kLogDetails, folderLine, text.c_str(), number, bestGuessNameForPackage(number).c_str());
  }
  auto store = repository()->packageStore();
  NewDirectoryPackage copy(record, kDirectoryCopyMask, store->packageSink()->envelopeSink());
  copy.setFileSet(own);
  copy.setInheritedFileSet(inheritedFiles);
  copy.setInheritedDirectorySet(inheritedFolders);
  if (damaged) {
    copy.setFlags(kPackageFlagDamaged);
    damagedSessions_.insert(record.sessionNumber());
  }
  store->replacePackage(copy, true, false);
  repairedDirectories_.insert(record.number());
  return true;
}

void RepairCommand::addVolumePlaceholders(LayerSession& layer, LayerSession& tree,
                                          const std::map<std::string, std::shared_ptr<DirectoryIdentifier>>& survivors,
                                          std::map<std::string, size_t>& prefixLengths,
                                          std::map<std::string, ClientIdentifierRef>& owners) {
  // A volume whose own folder record is lost gets an empty one in its place, marked
  // damaged, at the path its top had (the leading components its folders share).
  for (const auto& node : tree.layerRoot()->volumeNodes()) {
    auto volume = std::dynamic_pointer_cast<LayerContainerNode>(node);
    if (!volume || volume->packageNumber() != 0) continue;
    auto volumeID = VolumeIdentifier::volumeWithIdentifier(volume->identifier());
    if (!volumeID) continue;
    const std::string key = DirectoryIdentifier(volumeID).compositePath();
    auto survivor = survivors.find(key);
    if (survivor == survivors.end()) continue;
    std::vector<std::string> top;
    for (uint64_t i = 1; i <= prefixLengths[key] && i < survivor->second->count(); ++i) {
      top.push_back(survivor->second->componentAtIndex(i));
    }
    auto store = repository()->packageStore();
    auto identifier = std::make_shared<SimpleDirectoryIdentifier>(survivor->second->volumeID(), top);
    NewDirectoryPackage record(store->packageSink()->envelopeSink());
    record.setSessionID(layer.sessionID());
    record.setDirectory(identifier);
    record.setFlags(kPackageFlagDamaged);
    store->writePackage(record);
    folderRecords_[record.number()] = {layer.sessionNumber(), identifier};
    damagedSessions_.insert(layer.sessionNumber());
    tree.insertDirectoryIdentifier(DirectoryIdentifier(survivor->second->volumeID()), record.number(), owners[key], false);
  }
}

ClientIdentifierRef RepairCommand::ownerOfSession(LayerSession& layer, const DirectoryIdentifier& folder) {
  const uint32_t serial = folder.volumeID() ? folder.volumeID()->clientSerialNumber() : 0;
  if (auto session = layer.sessionPackage()) {
    if (auto owner = session->clientForSerialNumber(serial)) return owner;
  }
  // A recreated session record knows no owner: the newest other layer that does.
  auto store = repository()->packageStore();
  for (auto other = sessionRecordNumbers_.rbegin(); other != sessionRecordNumbers_.rend(); ++other) {
    for (uint32_t number : other->second) {
      if (!repository()->packageIndex()->isAssigned(number)) continue;
      auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(number, kPackageTypeSession));
      if (auto owner = session ? session->clientForSerialNumber(serial) : nullptr) return owner;
    }
  }
  return ClientIdentifier::make("Anonymous", serial);
}

void RepairCommand::eraseDuplicateFolder(uint32_t number, const DirectoryIdentifier& folder) {
  LogLine heading = Logr::logPlaceholder(kLogWarning, dataProblemsLogLine(), "Duplicate folder records", "dupdirids");
  LogLine line = Logr::log(kLogDetails, heading, folder.compositePath());
  Logr::log(kLogDebug, line, "PkgNumber", PlistValue(int64_t(number)));
  if (repository()->packageIndex()->isAssigned(number)) repository()->packageStore()->erasePackage(number);
  folderRecords_.erase(number);
}

void RepairCommand::deleteLayer(LayerSession& layer) {
  // Nothing of the layer is left: its session record and any folder record of its
  // session go, and the layer leaves the index.
  const std::optional<PlistDate> date = layer.sessionDate();
  auto index = repository()->packageIndex();
  auto store = repository()->packageStore();
  const uint32_t record = layer.sessionPackageNumber();
  if (record != 0 && index->isAssigned(record)) store->erasePackage(record);
  for (auto folder = folderRecords_.begin(); folder != folderRecords_.end();) {
    if (folder->second.session != layer.sessionNumber()) {
      ++folder;
      continue;
    }
    if (index->isAssigned(folder->first)) store->erasePackage(folder->first);
    folder = folderRecords_.erase(folder);
  }
  Logr::logFormat(kLogCaution, dataProblemsLogLine(), "Layer dated %s contains no content; layer deleted",
                  stringWithReadableFullDateTime(date).c_str());
  deletedLayers_.push_back(layer.sessionNumber());
}

bool RepairCommand::layerIsDamaged(LayerSession& layer) {
  if (damagedSessions_.count(layer.sessionNumber())) return true;
  auto references = layer.packageReferences();
  if (!references) return false;
  return std::any_of(damagedFiles_.begin(), damagedFiles_.end(),
                     [&](uint32_t file) { return references->containsPackage(file); });
}

void RepairCommand::recreateSessionRecord(LayerSession& layer, uint32_t session) {
  // A new session record for the layer, marked incomplete and dated by the latest
  // capture among its folders.
  auto store = repository()->packageStore();
  NewSessionPackage record(store->packageSink()->envelopeSink());
  record.setSessionID(SessionIdentifier(session));
  record.setSessionStats(std::make_shared<RepairedStatistics>(folderSessions_[session]));
  record.setFlags(kSessionFlagIncomplete);
  // The owners its folders were captured for, with the icons older layers know them by.
  std::vector<ClientIdentifierRef> owners = ownersInLayerTree(layer.layerRoot());
  record.setClients(owners);
  record.setClientIcons(iconsForOwners(owners));
  store->writePackage(record);
  rewrittenSessions_.insert(session);
  layer.setSessionPackageNumber(record.number());
  layer.setSessionInfo(store->package(record.number(), kPackageTypeSession));
  Logr::logFormat(kLogDetails, LogLine(), "Recreate layer for session %u", session);
}

void RepairCommand::recountLayers(const std::vector<std::shared_ptr<LayerSession>>& layers) {
  folderSizes_.clear();
  correctedFolderSizes_.clear();
  countedStatistics_.clear();
  auto source = repository()->packageStore()->packageSource();
  for (const auto& layer : layers) {
    std::map<uint32_t, std::shared_ptr<DirectoryPackage>> folders;
    for (const auto& [number, record] : folderRecords_) {
      if (record.session != layer->sessionNumber()) continue;
      cancelOrPauseCheckpoint();
      if (auto folder = std::dynamic_pointer_cast<DirectoryPackage>(source->package(number, kPackageTypeDirectory))) {
        folders[number] = folder;
        noteDamagedFilesOf(*folder);
      }
    }
    auto counted = std::make_shared<RepairedStatistics>(std::nullopt);
    sizeOfNode(layer->layerRoot(), folders, *counted, true);
    countedStatistics_[layer->sessionNumber()] = counted;
  }
}

int64_t RepairCommand::sizeOfNode(const std::shared_ptr<LayerContainerNode>& node,
                                  const std::map<uint32_t, std::shared_ptr<DirectoryPackage>>& folders,
                                  SessionStatistics& statistics, bool shown) {
  const uint32_t number = node->packageNumber();
  auto found = number == 0 ? folders.end() : folders.find(number);
  const DirectoryPackage* folder = found == folders.end() ? nullptr : found->second.get();
  if (folder) countFolder(*folder, shown, statistics);
  if (folder && folder->isDeleted()) {
    folderSizes_[number] = folder->aggregateSize();
    return 0;
  }
  const bool subnodesShown = shown && !(folder && hidesContents(*folder));
  int64_t sum = 0;
  for (const auto& sub : node->subnodes()->enumerationNodes()) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(sub)) {
      sum += sizeOfNode(container, folders, statistics, subnodesShown);
    }
  }
  if (!folder) return sum;
  sum += immediateSizeOf(*folder);
  folderSizes_[number] = sum;
  const bool volume = std::dynamic_pointer_cast<LayerVolumeNode>(node) != nullptr;
  // A volume recorded without a size is left so.
  if (folder->aggregateSize() != sum && !(volume && folder->aggregateSize() < 1)) correctAggregateSize(*folder, sum, volume);
  return sum;
}

int64_t RepairCommand::immediateSizeOf(const DirectoryPackage& folder) {
  int64_t size = 0;
  for (const auto& set : {folder.fileSet(), folder.inheritedFileSet()}) {
    if (!set) continue;
    set->enumeratePackagesUsingBlock([&](uint32_t file, bool&) { size += std::max<int64_t>(fileFacts(file).size, 0); });
  }
  if (auto carried = folder.inheritedDirectorySet()) {
    carried->enumeratePackagesUsingBlock([&](uint32_t inherited, bool&) {
      auto known = folderSizes_.find(inherited);
      if (known != folderSizes_.end()) size += std::max<int64_t>(known->second, 0);
    });
  }
  return size;
}

void RepairCommand::correctAggregateSize(const DirectoryPackage& folder, int64_t size, bool volume) {
  auto store = repository()->packageStore();
  NewDirectoryPackage copy(folder, kDirectoryCopyMask, store->packageSink()->envelopeSink());
  copy.setAggregateSize(uint64_t(size));
  store->replacePackage(copy, true, false);
  correctedFolderSizes_.push_back(folder.number());
  // The heading is written once; volumes, whose size no browser shows, go unmentioned.
  if (!volume) Logr::logPlaceholder(kLogCurious, LogLine(), "Corrected browser size(s)", "baddiraggsize");
}

ClientIcons RepairCommand::iconsForOwners(const std::vector<ClientIdentifierRef>& owners) {
  // Each owner's icon: the one the newest layer that knows the owner has, when its data
  // is there.
  auto knownIcon = [&](const SessionPackage& session, uint32_t serial) -> uint32_t {
    if (!session.clientIcons()) return 0;
    for (const auto& icon : *session.clientIcons()) {
      if (icon.client && icon.client->serialNumber() == serial && icon.iconPackage != 0 &&
          verifyPackageReference(icon.iconPackage, kPackageClassData))
        return icon.iconPackage;
    }
    return 0;
  };
  ClientIcons icons;
  auto store = repository()->packageStore();
  for (const auto& owner : owners) {
    uint32_t icon = 0;
    for (auto other = sessionRecordNumbers_.rbegin(); other != sessionRecordNumbers_.rend() && icon == 0; ++other) {
      for (uint32_t number : other->second) {
        if (!repository()->packageIndex()->isAssigned(number)) continue;
        auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(number, kPackageTypeSession));
        if (session && (icon = knownIcon(*session, owner->serialNumber())) != 0) break;
      }
    }
    if (icon != 0) icons.push_back({owner, icon});
  }
  return icons;
}

void RepairCommand::correctOwnerIcons(LayerSession& layer) {
  // An owner icon whose data record is lost leaves the session record; the owner stays.
  auto session = layer.sessionPackage();
  if (!session || !session->clientIcons()) return;
  ClientIcons kept;
  for (const auto& icon : *session->clientIcons()) {
    if (verifyPackageReference(icon.iconPackage, kPackageClassData)) kept.push_back(icon);
  }
  if (kept.size() == session->clientIcons()->size()) return;
  auto store = repository()->packageStore();
  NewSessionPackage copy(*session, kSessionCopyMask, store->packageSink()->envelopeSink());
  copy.setClientIcons(kept);
  store->replacePackage(copy, true, false);
  rewrittenSessions_.insert(layer.sessionNumber());
  layer.setSessionInfo(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
}

void RepairCommand::correctOwnerList(LayerSession& layer, size_t position) {
  auto session = layer.sessionPackage();
  if (!session) return;
  const std::vector<ClientIdentifierRef> owners = ownersInLayerTree(layer.layerRoot());
  const std::vector<ClientIdentifierRef> none;
  if (ownerSerialNumbers(session->clients() ? *session->clients() : none) == ownerSerialNumbers(owners)) return;
  Logr::logFormat(kLogCurious, LogLine(),
                  "Layer %lu missing owner identity record; owner name and icon may not display correctly",
                  static_cast<unsigned long>(position));
  auto store = repository()->packageStore();
  NewSessionPackage copy(*session, kSessionCopyMask, store->packageSink()->envelopeSink());
  copy.setClients(owners);
  copy.setClientIcons(iconsForOwners(owners));
  store->replacePackage(copy, true, false);
  rewrittenSessions_.insert(layer.sessionNumber());
  layer.setSessionInfo(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
}

void RepairCommand::markLayerDamaged(LayerSession& layer) {
  auto store = repository()->packageStore();
  auto session = std::dynamic_pointer_cast<SessionPackage>(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
  if (!session || session->hasFlags(kPackageFlagDamaged)) return;
  auto copy = std::make_shared<NewSessionPackage>(*session, kSessionCopyMask, store->packageSink()->envelopeSink());
  copy->setFlags(kPackageFlagDamaged);
  copy->recordSpecialDateForKey("fix");
  store->replacePackage(*copy, true, false);
  rewrittenSessions_.insert(layer.sessionNumber());
  layer.setSessionInfo(store->package(layer.sessionPackageNumber(), kPackageTypeSession));
}

}  // namespace kavrell
