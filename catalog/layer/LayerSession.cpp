/*
 * Joins a layer's session record, its item tree and its sets of package numbers, and loads them
 * from the archive when first needed. The weakly held owner supplies the package source, file
 * source and index; without it most queries fall back to empty answers. Unique and shared sets are
 * derived from the references of this layer and the older ones, and the duplicate-data share is
 * calculated from them in the background. Links, record, sets and calculation state each have
 * their own lock, while changes to the tree run under the root's layerLock().
 */
#include "catalog/layer/LayerSession.h"

#include <utility>

#include "foundation/DispatchElastic.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/NotificationCenter.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/FileSource.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

namespace {

constexpr uint16_t kIncompleteFlag = 0x0100;
constexpr uint16_t kDamagedFlag = 0x0002;

// Sets the flag for its life: volumes write themselves as stumps only while the main
// record is written or estimated, whatever ends the writing.
class TreeStumpWriting {
 public:
  explicit TreeStumpWriting(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~TreeStumpWriting() { flag_.store(false); }
  // A copy would clear the flag when it is destroyed, while the original still needs it set.
  TreeStumpWriting(const TreeStumpWriting&) = delete;
  TreeStumpWriting& operator=(const TreeStumpWriting&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// A layer's session record is either one read back or one being written.
bool isSessionRecord(const ContentPackageInfo* info) {
  return dynamic_cast<const SessionPackage*>(info) != nullptr || dynamic_cast<const NewSessionPackage*>(info) != nullptr;
}

void requireSessionRecord(const std::shared_ptr<ContentPackageInfo>& info, const char* method) {
  // Null passes, which lets setSessionInfo() drop the kept record so that the next sessionInfo()
  // reads again. makeWithSessionInfo() refuses null before it calls this.
  if (info && !isSessionRecord(info.get())) {
    throw KLException(KLException::Bug, "not a session record").setMessage(method, "LayerSession").setPackageType(info->type());
  }
}

// Read and new records are tried in turn. A null pointer fails both casts, so callers may pass the
// record of a layer that has none and get nullopt.
std::optional<SessionIdentifier> identifierOf(const ContentPackageInfo* info) {
  if (auto read = dynamic_cast<const SessionPackage*>(info)) return read->sessionID();
  if (auto written = dynamic_cast<const NewSessionPackage*>(info)) return written->sessionID();
  return std::nullopt;
}

std::shared_ptr<const SessionStatistics> statisticsOf(const ContentPackageInfo* info) {
  if (auto read = dynamic_cast<const SessionPackage*>(info)) return read->sessionStats();
  if (auto written = dynamic_cast<const NewSessionPackage*>(info)) return written->sessionStats();
  return nullptr;
}

std::optional<SpecialDates> specialDatesOf(const ContentPackageInfo* info) {
  if (auto read = dynamic_cast<const SessionPackage*>(info)) return read->specialDates();
  if (auto written = dynamic_cast<const NewSessionPackage*>(info)) {
    // A record being written reports no dates as an empty map; turning that into nullopt lets
    // callers test for presence alone.
    if (written->specialDates().empty()) return std::nullopt;
    return written->specialDates();
  }
  return std::nullopt;
}

}  // namespace

// ---- Making a layer ----

LayerSession::LayerSession(Passkey) {}

LayerSession::~LayerSession() = default;

std::shared_ptr<LayerSession> LayerSession::make() {
  auto layer = std::make_shared<LayerSession>(Passkey{});
  // A new layer gets an empty set at once, so packageReferences() answers it instead of looking
  // for a stored one.
  layer->referenceSet_ = BigPackageSet::make();
  layer->adoptRoot(LayerRoot::make());
  return layer;
}

std::shared_ptr<LayerSession> LayerSession::makeWithSessionInfo(std::shared_ptr<ContentPackageInfo> info) {
  if (!info) throw KLException(KLException::Bug, "no session record").setMessage("makeWithSessionInfo", "LayerSession");
  requireSessionRecord(info, "makeWithSessionInfo");
  auto layer = std::make_shared<LayerSession>(Passkey{});
  // The number has to be taken before the next line moves info away.
  layer->sessionPackageNumber_.store(info->number());
  layer->sessionInfo_ = std::move(info);
  layer->adoptRoot(LayerRoot::make());
  return layer;
}

std::shared_ptr<LayerSession> LayerSession::makeWithReader(ByteStreamReader& reader) {
  auto layer = std::make_shared<LayerSession>(Passkey{});
  // The session package number comes first and the root node after it, the order in which
  // assembleContents() writes them.
  layer->sessionPackageNumber_.store(reader.readUInt32());
  LayerContainerNodeRef node = LayerContainerNode::newNodeWithContent(reader);
  auto root = std::dynamic_pointer_cast<LayerRoot>(node);
  // The content itself decides which kind of node is read, so a damaged or misplaced record can
  // yield another kind or null. The error reports type -1 when there is no node.
  if (!root) {
    throw KLException(KLException::Data, "invalid layer node type")
        .setDecimalDetail(node ? long(node->type()) : -1L, "Type")
        .setFlag(".IndexBad");
  }
  layer->adoptRoot(std::move(root));
  return layer;
}

void LayerSession::adoptRoot(std::shared_ptr<LayerRoot> root) {
  // shared_from_this() works only once a shared_ptr holds the layer, so the factories call this
  // after make_shared and the constructor cannot. The root must not be null. It learns its session
  // before it is published under linkLock_, and its link back is weak, so layer and root do not
  // keep each other alive.
  root->setLayerSession(shared_from_this());
  std::lock_guard<std::mutex> lock(linkLock_);
  layerRoot_ = std::move(root);
}

// ---- Main record ----

uint64_t LayerSession::sizeEstimate() const {
  auto root = layerRoot();
  TreeStumpWriting writing(writingTreeStump_);
  // The 4 bytes are the session package number that assembleContents() writes ahead of the tree.
  // The flag is set here too, so that volumes are measured in the form in which they will be
  // written.
  return 4 + root->sizeEstimate();
}

void LayerSession::assembleContents(ByteStreamWriter& writer) {
  // Tested before the first write, so a layer without a session record leaves the writer
  // untouched.
  if (sessionPackageNumber() == 0) {
    KLThrowAssert("assembleContents", "LayerSession", __FILE__, __LINE__,
                  "layer does not reference a valid session package");
  }
  auto root = layerRoot();
  TreeStumpWriting writing(writingTreeStump_);
  writer.writeUInt32(sessionPackageNumber());
  root->assembleContents(writer);
}

// ---- Tree and owner ----

std::shared_ptr<LayerRoot> LayerSession::layerRoot() const {
  std::lock_guard<std::mutex> lock(linkLock_);
  return layerRoot_;
}

void LayerSession::setLayerRoot(std::shared_ptr<LayerRoot> root) { adoptRoot(std::move(root)); }

std::shared_ptr<LayerSet> LayerSession::owner() const {
  std::lock_guard<std::mutex> lock(linkLock_);
  return owner_.lock();
}

void LayerSession::setOwner(const std::shared_ptr<LayerSet>& owner) {
  std::lock_guard<std::mutex> lock(linkLock_);
  owner_ = owner;
}

std::shared_ptr<PackageSource> LayerSession::packageSource() const {
  auto set = owner();
  return set ? set->packageSource() : nullptr;
}

// ---- Session record ----

std::shared_ptr<ContentPackageInfo> LayerSession::sessionInfo() const {
  {
    std::lock_guard<std::mutex> lock(infoLock_);
    if (sessionInfo_) return sessionInfo_;
  }
  // One read at a time; a second caller finds what the first one read.
  std::lock_guard<std::mutex> loading(infoLoadLock_);
  {
    std::lock_guard<std::mutex> lock(infoLock_);
    if (sessionInfo_) return sessionInfo_;
  }
  // The archive is read without infoLock_, so setSessionInfo() need not wait for it; infoLoadLock_
  // alone keeps out a second reader.
  std::shared_ptr<ContentPackageInfo> info = readSessionInfo();
  std::lock_guard<std::mutex> lock(infoLock_);
  // A record handed to setSessionInfo() during the read wins over the one just read.
  if (!sessionInfo_) sessionInfo_ = std::move(info);
  return sessionInfo_;
}

std::shared_ptr<ContentPackageInfo> LayerSession::readSessionInfo() const {
  uint32_t number = sessionPackageNumber();
  // A layer without a record yet (a capture that has not written it) or without an
  // archive to read from has nothing to read; nothing is kept, so a later call reads.
  if (number == 0) return nullptr;
  auto source = packageSource();
  if (!source) return nullptr;
  return source->package(number, kPackageTypeSession);
}

void LayerSession::setSessionInfo(std::shared_ptr<ContentPackageInfo> info) {
  requireSessionRecord(info, "setSessionInfo");
  std::lock_guard<std::mutex> lock(infoLock_);
  sessionInfo_ = std::move(info);
}

std::shared_ptr<SessionPackage> LayerSession::sessionPackage() const {
  // Answers null while the layer is being captured, since its record is then a NewSessionPackage
  // and the cast fails.
  return std::dynamic_pointer_cast<SessionPackage>(sessionInfo());
}

SessionIdentifier LayerSession::sessionID() const {
  auto info = sessionInfo();
  // A layer without a record gets a default identifier, which sessionNumber(), sliceGeneration(),
  // isEqual() and hash() then work with.
  return identifierOf(info.get()).value_or(SessionIdentifier());
}

uint32_t LayerSession::sessionNumber() const { return sessionID().number(); }

uint32_t LayerSession::sliceGeneration() const { return sessionID().generation(); }

std::shared_ptr<const SessionStatistics> LayerSession::statistics() const {
  auto info = sessionInfo();
  return statisticsOf(info.get());
}

std::optional<PlistDate> LayerSession::sessionDate() const {
  auto stats = statistics();
  return stats ? stats->sessionDate() : std::nullopt;
}

uint32_t LayerSession::sessionOrder() const {
  // Statistics and identifier are taken from the same record object, so a concurrent
  // setSessionInfo() cannot mix those of two records.
  auto info = sessionInfo();
  auto stats = statisticsOf(info.get());
  if (!stats) return 0;
  return stats->orderForSession(identifierOf(info.get()).value_or(SessionIdentifier()));
}

std::optional<std::map<std::string, PlistDate>> LayerSession::specialDates() const {
  auto info = sessionInfo();
  return specialDatesOf(info.get());
}

bool LayerSession::incomplete() const {
  auto info = sessionInfo();
  return info && info->hasFlags(kIncompleteFlag);
}

bool LayerSession::damaged() const {
  auto info = sessionInfo();
  return info && info->hasFlags(kDamagedFlag);
}

std::optional<std::string> LayerSession::readableSliceProblem() const {
  if (damaged()) return std::string(kDamagedSliceProblem);
  return std::nullopt;
}

// Only the session identifier counts; two layers with different trees or sets are equal if their
// identifiers are. hash() uses the same identifier and must change together with this.
bool LayerSession::isEqual(const LayerSession& other) const { return sessionID().isEqual(other.sessionID()); }

uint64_t LayerSession::hash() const { return sessionID().hash(); }

// ---- Record references ----

std::shared_ptr<BigPackageSet> LayerSession::packageReferences() {
  {
    std::lock_guard<std::mutex> lock(setsLock_);
    // A position of 0 means there is nothing to load, so the set is returned as it stands, which
    // may be null. The lock ends with this block because the load takes setsLock_ again, possibly
    // on another thread.
    if (referenceSet_ || packageIndexOffset_.load() == 0) return referenceSet_;
  }
  // Loads of every layer go through the main queue one at a time.
  std::shared_ptr<BigPackageSet> answer;
  // The block fills a local variable by reference, so this relies on ExecuteOnMain() returning
  // only after the block has run.
  ExecuteOnMain([&] { answer = loadPackageReferences(); });
  return answer;
}

std::shared_ptr<BigPackageSet> LayerSession::loadPackageReferences() {
  {
    std::lock_guard<std::mutex> lock(setsLock_);
    // Another caller may have finished the load while this one waited for the main queue; without
    // this test the index would be read twice.
    if (referenceSet_ || packageIndexOffset_.load() == 0) return referenceSet_;
  }
  auto set = owner();
  std::shared_ptr<FileSource> source = set ? set->newFileSource() : nullptr;
  if (!source) {
    // No layer index to read from: the layer stands for its session record alone.
    auto alone = BigPackageSet::make();
    uint32_t number = sessionPackageNumber();
    if (PackageNumberSet::isStorableNumber(number)) alone->addPackage(number);
    // This set is not stored in referenceSet_, so a later call loads the real one once the owner
    // can open a file source.
    return alone;
  }
  int64_t position = packageIndexOffset_.load();
  SourceEnvelopeRef envelope = source->sourceEnvelopeAt(uint64_t(position));
  auto reader = envelope->contentReaderWithDecoder(nullptr);
  auto references = BigPackageSet::makeWithReader(*reader);
  std::shared_ptr<BigPackageSet> byproducts;
  // The byproduct set is optional. Bytes left after the references show that it is there, and its
  // version must be read before the set itself.
  if (reader->remaining() > 0) {
    reader->readVersionForObject("LayerSession", 0, 0);
    byproducts = BigPackageSet::makeWithReader(*reader);
  }
  reader->close();
  // Compacted before being stored, because other threads may hold the set from then on.
  references->compact();
  if (byproducts) byproducts->compact();
  // Only a record read whole is kept: a failure above leaves the position, and the next
  // call reads (and fails) again.
  std::lock_guard<std::mutex> lock(setsLock_);
  referenceSet_ = references;
  if (byproducts) byproductSet_ = byproducts;
  // Set and position change under one lock. Otherwise a caller could see position 0 with no set
  // yet and take the layer for one without references.
  packageIndexOffset_.store(0);
  return references;
}

void LayerSession::setPackageReferences(std::shared_ptr<BigPackageSet> set) {
  std::lock_guard<std::mutex> lock(setsLock_);
  referenceSet_ = std::move(set);
  // Both sets were derived from the old references, so they are dropped and worked out again on
  // demand.
  uniqueSet_.reset();
  sharedSet_.reset();
}

std::shared_ptr<BigPackageSet> LayerSession::byproductSet() {
  // Called for its side effect: loading the references also fills byproductSet_.
  // detritusPackageSet() on its own gives just what is already in memory.
  packageReferences();
  return detritusPackageSet();
}

void LayerSession::setByproductSet(std::shared_ptr<BigPackageSet> set) {
  std::lock_guard<std::mutex> lock(setsLock_);
  byproductSet_ = std::move(set);
}

std::shared_ptr<BigPackageSet> LayerSession::detritusPackageSet() const {
  std::lock_guard<std::mutex> lock(setsLock_);
  return byproductSet_;
}

std::shared_ptr<BigPackageSet> LayerSession::uniqueReferences() {
  {
    std::lock_guard<std::mutex> lock(setsLock_);
    if (uniqueSet_) return uniqueSet_;
  }
  // Called with setsLock_ released, since packageReferences() takes that same non-recursive lock.
  std::shared_ptr<BigPackageSet> references = packageReferences();
  auto set = owner();
  std::vector<LayerSessionRef> layers = set ? set->layers() : std::vector<LayerSessionRef>();
  // The first layer has nothing older to subtract, so its reference set itself is returned, not a
  // copy. calculateDuplicateData() uses this identity as a shortcut.
  if (!references || (!layers.empty() && layers.front().get() == this)) return references;
  // Works on a copy because minusSet() changes its set. If the first layer holds 1, 2, 3 and the
  // second 2, 3, 4, the second is left with 4. Without an owner the layer list is empty and the
  // copy stays complete.
  auto unique = references->copyBig();
  for (const LayerSessionRef& older : layers) {
    // Stops at this layer, so packages that newer layers also use still count as unique here.
    if (older.get() == this) break;
    auto theirs = older->packageReferences();
    if (theirs) unique->minusSet(theirs.get());
  }
  unique->compact();
  std::lock_guard<std::mutex> lock(setsLock_);
  // If another thread stored a result first, that one is kept, so callers share a single set.
  if (!uniqueSet_) uniqueSet_ = unique;
  return uniqueSet_;
}

std::shared_ptr<BigPackageSet> LayerSession::sharedPackageSet() {
  {
    std::lock_guard<std::mutex> lock(setsLock_);
    if (sharedSet_) return sharedSet_;
  }
  auto references = packageReferences();
  auto unique = uniqueReferences();
  // The unique set is part of the references, so equal counts mean that nothing is shared. The
  // answer is then null, not an empty set, and it is not kept. With references 2, 3, 4 and unique
  // 4 the counts are 3 and 1, and 2, 3 remain as shared.
  if (!references || !unique || references->packageCount() == unique->packageCount()) return nullptr;
  auto shared = references->copyBig();
  shared->minusSet(unique.get());
  shared->compact();
  std::lock_guard<std::mutex> lock(setsLock_);
  if (!sharedSet_) sharedSet_ = shared;
  return sharedSet_;
}

std::shared_ptr<PackageNumberSet> LayerSession::packageSetForClasses(uint8_t classMask) {
  if (classMask == 0) return BigPackageSet::make();
  auto slice = slicePackageSet();
  if (!slice) return BigPackageSet::make();
  auto set = owner();
  std::shared_ptr<PackageIndex> index = set ? set->packageIndex() : nullptr;
  if (!index) {
    throw KLException(KLException::Bug, "layer has no package index").setMessage("packageSetForClasses", "LayerSession");
  }
  return slice->setOfPackagesPassingTest([&](uint32_t number) {
    int packageClass = index->classOfPackage(number);
    // The range is tested before the shift, as shifting by a negative class would be undefined;
    // packages outside classes 0 to 7 are left out. With mask 5, class 2 gives 4 and passes, while
    // class 1 gives 2 and does not.
    return packageClass >= 0 && packageClass < 8 && (classMask & (1u << packageClass)) != 0;
  });
}

// ---- Volume trees ----

void LayerSession::growStumps() {
  auto root = layerRoot();
  // Held for the whole run, because reading at the position, replacing the stump and moving the
  // position belong together. A second caller waits and then finds position 0 and returns.
  std::lock_guard<std::recursive_mutex> lock(root->layerLock());
  auto set = owner();
  if (!set || layerCatalogOffset_.load() == 0) return;
  std::shared_ptr<FileSource> source = set->newFileSource();
  if (!source) {
    throw KLException(KLException::Data, "layer index is not open").setMessage("growStumps", "LayerSession");
  }
  // The position moves on only past trees that are in the tree: a failure leaves it at
  // the first tree not read, so the next call reads that one again and fails again
  // rather than leaving volumes without their trees.
  for (const LayerNodeRef& node : root->volumeNodes()) {
    auto stump = std::dynamic_pointer_cast<LayerVolumeStump>(node);
    // Volumes grown by an earlier call that failed later on are skipped, so the stored position
    // belongs to the first stump still left. This needs the trees to be stored in the order in
    // which volumeNodes() lists the volumes.
    if (!stump) continue;
    uint64_t position = uint64_t(layerCatalogOffset_.load());
    SourceEnvelopeRef envelope = source->sourceEnvelopeAt(position);
    auto reader = envelope->contentReaderWithDecoder(nullptr);
    LayerContainerNodeRef tree = LayerContainerNode::newNodeWithContent(*reader);
    reader->close();
    auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(tree);
    // Another stump is refused as well as a wrong kind or a different volume: accepting it would
    // move the position on while the volume still had no tree.
    if (!volume || std::dynamic_pointer_cast<LayerVolumeStump>(tree) || !volume->matchesNode(stump)) {
      throw KLException(KLException::Data, "volume tree does not match its stump")
          .setDecimalDetail(long(tree->type()), "Type")
          .setFilePosition(position)
          .setFlag(".IndexBad");
    }
    LayerContainerNodeRef client = stump->owner();
    if (!client || !client->replaceNode(stump, volume)) {
      throw KLException(KLException::Bug, "volume stump is not in its layer").setMessage("growStumps", "LayerSession");
    }
    // The next tree starts right behind this envelope: position 1000 and a physical length of 240
    // give 1240. The step comes after the replacement, so a tree that was not put in place is read
    // again.
    layerCatalogOffset_.store(int64_t(position + envelope->physicalLength()));
    volume->resolvedDetails();
  }
  // Marks the trees as read; later calls return at the test near the top.
  layerCatalogOffset_.store(0);
}

// ---- Building the tree ----

bool LayerSession::insertDirectoryIdentifier(const DirectoryIdentifier& identifier, uint32_t packageNumber,
                                             const ClientIdentifierRef& client, bool preflight) {
  // A preflight only answers whether an insert would succeed: no struts, no new node and no
  // replacement are made below.
  bool create = !preflight;
  auto root = layerRoot();
  // The look-up and the replacement are one step for other threads building this tree.
  std::lock_guard<std::recursive_mutex> lock(root->layerLock());
  LayerContainerNodeRef parent = root->parentForDirectoryIdentifier(identifier, client, create);
  // In a preflight a missing parent means that nothing can be in the way of the new folder.
  if (!parent) return true;

  LayerNodeRef existing;
  LayerContainerNodeRef fresh;
  // A single component is a volume, which is matched by its identifier below the client; otherwise
  // the leaf name is looked up in the parent folder.
  if (identifier.count() == 1) {
    existing = parent->subnodes()->nodeMatchingIdentifier(PlistValue(PlistObjectRef(identifier.volumeID())));
    if (create) fresh = LayerVolumeNode::makeWithVolumeID(identifier.volumeID(), packageNumber);
  } else {
    std::string name = identifier.leafComponent();
    existing = parent->subnodes()->nodeMatchingName(name);
    if (create) fresh = LayerDirectoryNode::makeWithPackageNumber(packageNumber, name);
  }

  if (!existing) {
    if (create) parent->addNode(fresh);
    return true;
  }
  // A strut just holds the place of a folder whose children came first. Inserting Data:/Users/ann
  // makes a strut for Users; a later insert of Data:/Users finds that strut and may take its
  // place.
  bool replaceable = std::dynamic_pointer_cast<LayerStrutNode>(existing) != nullptr ||
                     std::dynamic_pointer_cast<LayerClientNode>(existing) != nullptr;
  if (auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(existing)) {
    auto details = volume->details();
    // A volume can be replaced as long as its details carry no package number, as when it was made
    // merely as a step on the way to a folder.
    replaceable = !details || details->sourcePackageNumber() == 0;
  }
  if (!replaceable) return false;
  if (create) {
    // The new node takes over what was gathered below the old one; without this, folders inserted
    // earlier would vanish along with it. The static cast holds because just struts, clients and
    // volumes get this far, and they are container nodes.
    fresh->stealNodesFrom(std::static_pointer_cast<LayerContainerNode>(existing));
    parent->replaceNode(existing, fresh);
  }
  return true;
}

// ---- Duplicate data ----

DispatchElastic& LayerSession::duplicateDataDispatcher() {
  // Never destroyed: work handed to it may still run while the process exits.
  static DispatchElastic& dispatcher = *new DispatchElastic;
  static std::once_flag ordered;
  // call_once makes simultaneous first callers wait until the dispatcher is set to ordered, so no
  // work is handed over before that. All layers share this one dispatcher.
  std::call_once(ordered, [] { dispatcher.setOrdered(true); });
  return dispatcher;
}

double LayerSession::duplicateData() {
  {
    std::lock_guard<std::mutex> lock(duplicateDataLock_);
    // State 0 means not started, 1 running and 2 finished with a value.
    if (duplicateDataState_ == 2) return duplicateData_;
  }
  startDuplicateDataCalculationWhenComplete(nullptr);
  // The 0 stands in until the calculation ends and can also be a real result;
  // duplicateDataCalculated() tells the two apart.
  return 0;
}

bool LayerSession::duplicateDataCalculated() {
  std::lock_guard<std::mutex> lock(duplicateDataLock_);
  return duplicateDataState_ == 2;
}

void LayerSession::startDuplicateDataCalculationWhenComplete(Completion completion) {
  std::lock_guard<std::mutex> lock(duplicateDataLock_);
  if (duplicateDataState_ == 2) {
    // Even when the value is ready, the completion goes through the main queue, so callers are
    // told in the same way in both cases.
    if (completion) DispatchOnMain(std::move(completion));
    return;
  }
  // Added before the test for a running calculation, so that callers who arrive during it are told
  // as well.
  if (completion) duplicateDataCompletions_.push_back(std::move(completion));
  if (duplicateDataState_ == 1) return;
  duplicateDataState_ = 1;
  // The strong reference keeps the layer alive until the work and its finish on the main queue are
  // done.
  auto self = shared_from_this();
  duplicateDataDispatcher().dispatch([self] {
    std::optional<double> value;
    // A failure leaves value empty instead of escaping, so the finish step still runs and waiting
    // callers are released.
    try {
      value = self->calculateDuplicateData();
    } catch (const std::exception& e) {
      Logr::log(kLogCaution, Logr::log(kLogCaution, "duplicate data of a layer could not be calculated"), e);
    }
    DispatchOnMain([self, value] { self->finishDuplicateDataCalculation(value); });
  });
}

double LayerSession::calculateDuplicateData() {
  auto references = packageReferences();
  if (!references) return 0;
  auto unique = uniqueReferences();
  // Nothing is shared with older layers, so the share is 0. The pointer test spares the oldest
  // layer the full comparison.
  if (references == unique || references->isEqual(*unique)) return 0;
  double full = double(references->packageCount());
  double added = double(unique->packageCount());
  auto set = owner();
  std::shared_ptr<PackageIndex> index = set ? set->packageIndex() : nullptr;
  std::shared_ptr<BigPackageSet> dataPackages = index ? index->dataPackageSet() : nullptr;
  double data = 0;
  if (dataPackages) {
    unique->enumeratePackagesUsingBlock([&](uint32_t number, bool&) {
      if (dataPackages->containsPackage(number)) data += 1;
    });
  }
  // Shared packages plus the data packages new in this layer. With 100 references, 40 of them
  // unique and 20 of those data, this is 20 + 100 - 40 = 80, and the result is 60 / 80 = 0.75.
  // Unique packages that are not data do not count.
  double whole = data + full - added;
  return whole != 0 ? (full - added) / whole : 1.0;
}

void LayerSession::finishDuplicateDataCalculation(std::optional<double> value) {
  {
    std::lock_guard<std::mutex> lock(duplicateDataLock_);
    for (Completion& completion : duplicateDataCompletions_) DispatchOnMain(std::move(completion));
    // Cleared on failure too, so a later attempt does not call the same completions again.
    duplicateDataCompletions_.clear();
    // A failed calculation is not taken for a value: the state goes back to "not
    // started" so that a later request tries again; waiting callers still hear the end.
    if (!value) {
      duplicateDataState_ = 0;
      return;
    }
    duplicateDataState_ = 2;
    duplicateData_ = *value;
  }
  PlistDictionary info;
  info["new"] = PlistValue(*value);
  // Posted after the lock is released, so an observer may call duplicateData() directly and get
  // the new value. The layer's address serves as the sender.
  NotificationCenter::defaultCenter().post(kDuplicateDataKey, static_cast<const void*>(this), info);
}

}  // namespace kavrell
