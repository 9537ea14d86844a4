// LayerReconstruction: the layers of an archive rebuilt from its records.
#include "commands/LayerReconstruction.h"

#include <algorithm>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/SessionPackage.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/ListPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RecordFormat.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

namespace {

// Collects the numbers a record names, whatever their type.
class ReferenceCollector : public PackageReferenceSorting {
 public:
  // Numbers the storable check refuses are dropped here. Ranges and sets are passed through this
  // method one number at a time, so the same filter covers every form in which a record can name
  // others.
  void sortPackage(uint32_t number, int) override {
    if (PackageNumberSet::isStorableNumber(number)) numbers.push_back(number);
  }
  void sortPackageRange(uint32_t first, uint32_t length, int type) override {
    for (uint32_t i = 0; i < length; ++i) sortPackage(first + i, type);
  }
  void sortPackageSet(const PackageNumberSet& set, int type) override {
    for (uint32_t number : set.allPackages()) sortPackage(number, type);
  }
  std::vector<uint32_t> numbers;
};

// The error points at the folder record being checked, as package number and type. The record it
// wrongly names, or fails to find, goes in as a decimal detail under the key "file" or
// "directory".
KLException crossLayerProblem(const std::string& reason, const DirectoryPackage& folder, uint32_t number,
                              const char* key) {
  return KLException(KLException::Data, reason)
      .setFlag(".DataBad")
      .setPackageNumber(folder.number())
      .setPackageType(kPackageTypeDirectory)
      .setDecimalDetail(long(number), key);
}

}  // namespace

LayerReconstruction::LayerReconstruction(std::shared_ptr<PackageSource> source) : source_(std::move(source)) {}

LayerReconstruction::~LayerReconstruction() = default;

// ---- During the scan ----

void LayerReconstruction::noteSession(const SessionPackage& record) {
  // Keyed by session number, so a second record met for the same session replaces the first, and
  // build() makes one layer per session.
  sessionRecords_[record.sessionID().number()] = record.number();
  ReferenceCollector collector;
  record.addPackageReferencesToSorter(collector);
  if (!collector.numbers.empty()) itemReferences_[record.number()] = std::move(collector.numbers);
}

void LayerReconstruction::noteDirectory(const DirectoryPackage& record) {
  // Only the number is kept. buildLayer reads the record again when its turn comes, so the scan
  // does not hold every folder in memory.
  directories_[record.sessionNumber()].push_back(record.number());
  ++directoryCount_;
}

void LayerReconstruction::noteFile(const FilePackage& record) { noteFile(record, referencesOfFile(record)); }

void LayerReconstruction::noteFile(const FilePackage& record, std::vector<uint32_t> references) {
  // A deleted file gets no size entry and so adds nothing to its folder's sum. Its references are
  // still kept below, so the layer that holds it still counts what it names.
  if (!record.isDeleted()) fileSizes_[record.number()] = record.aggregateSize();
  if (!references.empty()) itemReferences_[record.number()] = std::move(references);
}

// Touches no member of the object, which is what lets the caller collect references elsewhere and
// hand them to the second noteFile afterwards.
std::vector<uint32_t> LayerReconstruction::referencesOfFile(const FilePackage& record) {
  ReferenceCollector collector;
  record.addPackageReferencesToSorter(collector);
  return std::move(collector.numbers);
}

void LayerReconstruction::noteList(const ListPackage& record) {
  ReferenceCollector collector;
  record.addPackageReferencesToSorter(collector);
  if (!collector.numbers.empty()) itemReferences_[record.number()] = std::move(collector.numbers);
}

// ---- Building ----

void LayerReconstruction::build(const std::function<void()>& checkpoint, const DuplicateHook& duplicate) {
  layers_.clear();
  // All layers are made before any is filled, because ownerFor looks through the whole of layers_,
  // later sessions included.
  for (const auto& [session, number] : sessionRecords_) {
    auto record = std::dynamic_pointer_cast<SessionPackage>(source_->package(number, kPackageTypeSession));
    // A session whose record does not read back as a session gets no layer, just like one the scan
    // never met.
    if (!record) continue;
    Layer layer;
    layer.sessionNumber = session;
    layer.record = record;
    layer.layer = LayerSession::makeWithSessionInfo(record);
    layer.references = BigPackageSet::make();
    layers_.push_back(std::move(layer));
  }
  // The order comes from sessionOrder(), not from the session number. The map delivers sessions by
  // ascending number and the sort is stable, so layers of equal order stay in number order.
  std::stable_sort(layers_.begin(), layers_.end(), [](const Layer& a, const Layer& b) {
    return a.layer->sessionOrder() < b.layer->sessionOrder();
  });
  // Every record of every earlier layer, for the checks of what a folder carries over.
  auto inherited = BigPackageSet::make();
  // A layer's references join the inherited set only after the layer is built. Were they added
  // earlier, each file new in the layer would look like one from an earlier layer and
  // checkInheritance would throw.
  for (Layer& layer : layers_) {
    buildLayer(layer, *inherited, checkpoint, duplicate);
    layer.references->addAllPackagesToSet(inherited.get());
  }
}

namespace {

// The volume a folder lies on, as a key: the owner's serial number and the volume's name.
std::string volumeKey(const DirectoryIdentifier& identifier) {
  // An identifier made from the volume alone, without folder components, gives the same key for
  // every folder on that volume.
  return DirectoryIdentifier(identifier.volumeID()).compositePath();
}

// Starts at 1 because the first place belongs to the volume, which callers pass separately when
// they build an identifier from these components.
std::vector<std::string> componentsOf(const DirectoryIdentifier& identifier) {
  std::vector<std::string> components;
  for (uint64_t i = 1; i < identifier.count(); ++i) components.push_back(identifier.componentAtIndex(i));
  return components;
}

}  // namespace

std::map<std::string, std::vector<std::string>> LayerReconstruction::capturedTops(
    const std::vector<std::shared_ptr<DirectoryPackage>>& folders) {
  std::map<std::string, std::vector<std::string>> tops;
  std::map<std::string, uint64_t> depths;
  for (const auto& folder : folders) {
    const DirectoryIdentifier& identifier = *folder->directory();
    const std::string key = volumeKey(identifier);
    auto known = depths.find(key);
    // A folder of equal depth does not replace the one already kept. The folders arrive by
    // ascending record number, so among equally shallow ones the lowest number sets the top.
    if (known != depths.end() && known->second <= identifier.count()) continue;
    depths[key] = identifier.count();
    tops[key] = componentsOf(identifier);
  }
  return tops;
}

// With the top Users/ann, the folder Users/ann/Docs becomes Docs, and Users/ann itself becomes an
// empty path, which is the volume. A folder that does not begin with the top, such as Users/bob
// beside it, keeps its whole path.
std::shared_ptr<DirectoryIdentifier> LayerReconstruction::placeInTree(
    const DirectoryIdentifier& identifier, const std::map<std::string, std::vector<std::string>>& tops) {
  auto top = tops.find(volumeKey(identifier));
  std::vector<std::string> components = componentsOf(identifier);
  if (top != tops.end() && components.size() >= top->second.size() &&
      std::equal(top->second.begin(), top->second.end(), components.begin())) {
    components.erase(components.begin(), components.begin() + std::ptrdiff_t(top->second.size()));
  }
  return std::make_shared<SimpleDirectoryIdentifier>(identifier.volumeID(), std::move(components));
}

void LayerReconstruction::buildLayer(Layer& layer, const BigPackageSet& inherited,
                                     const std::function<void()>& checkpoint, const DuplicateHook& duplicate) {
  BigPackageSet& references = *layer.references;
  references.addPackage(layer.record->number());
  addReferencesOf(layer.record->number(), references);
  auto found = directories_.find(layer.sessionNumber);
  // A layer without folder records ends here with just its session record and what that names. Its
  // relativeLayer stays null, so users of layers() must check for that.
  if (found == directories_.end()) return;
  std::vector<uint32_t> numbers = found->second;
  // The order decides who wins a contested place: the folder with the lowest record number gets
  // it, and the later ones go to the duplicate hook.
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::shared_ptr<DirectoryPackage>> folders;
  for (uint32_t number : numbers) {
    if (checkpoint) checkpoint();
    auto folder = std::dynamic_pointer_cast<DirectoryPackage>(source_->package(number, kPackageTypeDirectory));
    if (folder && folder->directory()) folders.push_back(std::move(folder));
  }
  const auto tops = capturedTops(folders);
  layer.relativeLayer = LayerSession::makeWithSessionInfo(layer.record);
  for (const auto& folder : folders) {
    const uint32_t number = folder->number();
    const DirectoryIdentifier& identifier = *folder->directory();
    const uint32_t serial = identifier.volumeID() ? identifier.volumeID()->clientSerialNumber() : 0;
    ClientIdentifierRef owner = ownerFor(folder->sessionNumber(), serial);
    // The call with true only asks whether the place is free. The folder goes in with the second
    // call, after checkInheritance, so one that fails its checks never enters the tree. A
    // duplicate is skipped entirely: neither its sizes nor its references count for this layer.
    if (!layer.layer->insertDirectoryIdentifier(identifier, number, owner, true)) {
      if (duplicate) duplicate(*folder);
      continue;
    }
    checkInheritance(*folder, inherited);
    layer.layer->insertDirectoryIdentifier(identifier, number, owner, false);
    noteFolderSizes(*folder);
    const auto relative = placeInTree(identifier, tops);
    // Removing the top can bring two folders to one place. With the top Users/ann, both
    // Users/ann/Docs/x and Docs/x end at Docs/x. The second is left out of this tree without
    // calling the hook, as its real place was free.
    if (layer.relativeLayer->insertDirectoryIdentifier(*relative, number, owner, true)) {
      layer.relativeLayer->insertDirectoryIdentifier(*relative, number, owner, false);
    }
    references.addPackage(number);
    ReferenceCollector collector;
    folder->addPackageReferencesToSorter(collector);
    for (uint32_t named : collector.numbers) {
      // addPackage tells whether the number was new, so a record named by many folders is followed
      // once. Folder numbers lead no further, because the scan stores no references for folders.
      if (references.addPackage(named)) addReferencesOf(named, references);
    }
  }
  // Must run once the tree is complete and before the sizes are moved away: it corrects
  // recordedSizes_ in place, and those corrected values are what later layers look up.
  aggregateSizeOfNode(layer.layer->layerRoot());
  layerFolderSizes_.push_back(std::move(recordedSizes_));
  recordedSizes_.clear();
  immediateSizes_.clear();
  deletedFolders_.clear();
}

void LayerReconstruction::noteFolderSizes(const DirectoryPackage& folder) {
  const uint32_t number = folder.number();
  // Noted even for a deleted folder, whereas the sum of its contents is skipped and
  // aggregateSizeOfNode counts it as 0.
  recordedSizes_[number] = folder.aggregateSize();
  if (folder.isDeleted()) {
    deletedFolders_[number] = true;
    return;
  }
  int64_t size = 0;
  for (const auto& set : {folder.fileSet(), folder.inheritedFileSet()}) {
    if (!set) continue;
    for (uint32_t file : set->allPackages()) {
      auto found = fileSizes_.find(file);
      if (found != fileSizes_.end() && found->second >= 0) size += found->second;
    }
  }
  if (auto carried = folder.inheritedDirectorySet()) {
    // Carried folders are looked up in finished layers because they have no node in this layer's
    // tree to be summed from. An unknown size comes back as -1 and is counted as 0.
    for (uint32_t directory : carried->allPackages()) size += std::max<int64_t>(inheritedSizeOf(directory), 0);
  }
  immediateSizes_[number] = size;
}

int64_t LayerReconstruction::inheritedSizeOf(uint32_t folder) const {
  // Goes from the newest finished layer to the oldest, so the most recent size wins. Negative
  // sizes are passed over in favour of an older layer's value.
  for (auto layer = layerFolderSizes_.rbegin(); layer != layerFolderSizes_.rend(); ++layer) {
    auto found = layer->find(folder);
    if (found != layer->end() && found->second >= 0) return found->second;
  }
  return -1;
}

// Works from the bottom up: subfolders first, then the folder's own immediate size. With files of
// 30 and 40 and a subfolder of 20 the sum is 90; if the record says 100, the folder is counted as
// incorrect and 90 replaces 100. A deleted folder returns 0 without its subfolders being visited.
int64_t LayerReconstruction::aggregateSizeOfNode(const LayerContainerNodeRef& node) {
  const uint32_t number = node->packageNumber();
  if (number != 0 && deletedFolders_.count(number)) return 0;
  int64_t sum = 0;
  for (const auto& sub : node->subnodes()->enumerationNodes()) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(sub)) sum += aggregateSizeOfNode(container);
  }
  auto immediate = immediateSizes_.find(number);
  if (immediate != immediateSizes_.end()) sum += immediate->second;
  auto recorded = recordedSizes_.find(number);
  // Number 0 is a node without a folder record, such as an intermediate folder. It has nothing to
  // compare, but its sum must still reach its parent.
  if (number == 0 || recorded == recordedSizes_.end() || recorded->second == sum) return sum;
  const bool volume = std::dynamic_pointer_cast<LayerVolumeNode>(node) != nullptr;
  // A volume recorded with 0 or less is accepted as it stands. Any other difference on a volume is
  // corrected below, but neither logged nor counted.
  if (recorded->second < 1 && volume) return sum;
  if (!volume) {
    LogLine line = Logr::logPlaceholder(kLogMinutia, LogLine(), "Incorrect browser sizes", "baddiraggsize");
    // The counter spans all layers, so the explanatory message appears once, with the first wrong
    // folder, while every wrong folder is still counted.
    if (incorrectFolderSizes_ == 0) {
      Logr::log(kLogDetails, line,
                "The displayed size of some folders in the browser may not be accurate; repair will correct these");
    }
    ++incorrectFolderSizes_;
  }
  // Later layers that carry this folder over count what it really holds.
  recorded->second = sum;
  return sum;
}

void LayerReconstruction::checkInheritance(const DirectoryPackage& folder, const BigPackageSet& inherited) {
  auto each = [](const std::shared_ptr<PackageNumberSet>& set, const std::function<void(uint32_t)>& body) {
    if (!set) return;
    for (uint32_t number : set->allPackages()) body(number);
  };
  // Two folders of the same layer may name the same new file, since the inherited set holds
  // earlier layers only.
  each(folder.fileSet(), [&](uint32_t file) {
    if (inherited.containsPackage(file)) throw crossLayerProblem("cross-layer file reference", folder, file, "file");
  });
  each(folder.inheritedFileSet(), [&](uint32_t file) {
    if (!inherited.containsPackage(file)) {
      throw crossLayerProblem("missing inherited file reference", folder, file, "file");
    }
  });
  each(folder.inheritedDirectorySet(), [&](uint32_t directory) {
    if (!inherited.containsPackage(directory)) {
      throw crossLayerProblem("missing inherited directory reference", folder, directory, "directory");
    }
  });
}

void LayerReconstruction::addReferencesOf(uint32_t number, BigPackageSet& set) const {
  // An explicit stack instead of recursion, so long chains of lists cannot exhaust the call stack.
  // Only numbers new to the set are pushed, which also ends the walk when records name each other
  // in a circle.
  std::vector<uint32_t> pending{number};
  while (!pending.empty()) {
    const uint32_t at = pending.back();
    pending.pop_back();
    auto found = itemReferences_.find(at);
    if (found == itemReferences_.end()) continue;
    for (uint32_t named : found->second) {
      if (set.addPackage(named)) pending.push_back(named);
    }
  }
}

ClientIdentifierRef LayerReconstruction::ownerFor(uint32_t sessionNumber, uint32_t serialNumber) const {
  std::shared_ptr<SessionPackage> known;
  for (const Layer& layer : layers_) {
    // Stops at the folder's session only once an owner is known. For a folder of session 5, an
    // owner found in sessions 1 and 3 is taken from 3; one found only in 7 and 9 is taken from 7,
    // because the search goes on until the first match.
    if (known && layer.sessionNumber >= sessionNumber) break;
    if (layer.record->clientForSerialNumber(serialNumber)) known = layer.record;
  }
  if (known) return known->clientForSerialNumber(serialNumber);
  return ClientIdentifier::make("Anonymous", serialNumber);
}

}  // namespace kavrell
