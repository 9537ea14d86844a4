// CaptureCommand: the options, the execution and the per-volume walk. Targets
// and snapshots, the change history, the exclusions, the estimate and the steps
// after the walk live in the CaptureCommand*.cpp files named in the header.
#include "commands/CaptureCommand.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "foundation/AlertInfo.h"
#include "foundation/KLPath.h"
#include "foundation/KLStandardPath.h"
#include "foundation/Logr.h"
#include "foundation/NameComparison.h"
#include "foundation/Process.h"
#include "foundation/WBCachedPreferences.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileContent.h"
#include "ipc/CommandStatusMonitor.h"
#include "catalog/metadata/IconFormat.h"
#include "catalog/metadata/IconPackage.h"
#include "catalog/metadata/MetadataPorter.h"
#include "catalog/metadata/SystemIconBuffer.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureHistoryReadAhead.h"
#include "processing/CaptureProcessor.h"
#include "processing/CaptureSetProcessor.h"
#include "repository/io/EnvelopeSink.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/DataHash.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"

namespace kavrell {

namespace {

// Keys the capture processors and the change history read from the preference
// cache.
const std::vector<std::string>& cachedPreferenceKeys() {
  static const std::vector<std::string> keys = {"KLMinimumDataRepetitionLength",
                                                CaptureCommand::kCaptureFreeSpaceSweepKey,
                                                CaptureSnapshot::kCaptureSnapshotKey,
                                                CaptureSnapshot::kSnapshotStaleHoursKey,
                                                CaptureCommand::kCaptureVerifyFSFlushKey,
                                                "KLRecaptureRetryLimit",
                                                "KLIsolateLSCallsInSeparateProcess",
                                                "KLLogFSEvents",
                                                CaptureContext::kMonitorOpaqueFolderProgressKey,
                                                CaptureContext::kMonitorInvisibleFolderProgressKey,
                                                CaptureContext::kCaptureReusesDisplayInfoAgeKey};
  return keys;
}

bool sameVolume(const WBVolumeInfoRef& a, const WBVolumeInfoRef& b) {
  if (!a || !b) return a == b;
  CaptureSnapshot::VolumeOrder before;
  return !before(a, b) && !before(b, a);
}

// Whether the path is the folder or lies inside it (both absolute, resolved).
bool liesInside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::string resolvedPath(const std::string& path) {
  auto real = WBPath::pathWithPath(path)->hardenedReal();
  return real ? real->path() : path;
}

}  // namespace

std::shared_ptr<CaptureCommand> CaptureCommand::make() { return std::make_shared<CaptureCommand>(Private{}); }

void CaptureCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

CaptureCommand::~CaptureCommand() {
  stopEstimateThread();
}

// ---- Protocol ----

void CaptureCommand::addTargetPath(const WBPathRef& path) {
  if (!path || path->path().empty()) return;
  // A path from the user is made absolute here, where it enters, and its links
  // resolved.
  WBPathRef absolute = path;
  if (path->path().front() != '/') absolute = WBPath::pathWithPath(absoluteRepositoryPath(path->path()));
  WBPathRef hardened = absolute->hardenedReal();
  captureItemPaths_.push_back(hardened ? hardened : absolute);
}

void CaptureCommand::setIgnoreHistory(bool on) {
  ignoreHistory_ = on;
  if (on) Logr::debugFormat("%s %s", "-[CaptureCommand setIgnoreHistory:]", "enabled ignore history mode");
}

void CaptureCommand::setDeferDeDup(bool on) {
  deferDeDup_ = on;
  if (on) Logr::debugFormat("%s %s", "-[CaptureCommand setDeferDeDup:]", "enabled deferred de-dup mode");
}

void CaptureCommand::setDisableSnapshots(bool on) {
  disableSnapshots_ = on;
  if (on) Logr::debugFormat("%s %s", "-[CaptureCommand setDisableSnapshots:]", "snapshots disabled");
}

void CaptureCommand::setPostVerify(bool on) { postCaptureVerify_ = on; }

// ---- Properties and overrides ----

std::string CaptureCommand::subjectSummary() const {
  if (captureItemPaths_.empty()) return "something";
  if (captureItemPaths_.size() == 1) return captureItemPaths_.front()->displayName();
  return std::to_string(captureItemPaths_.size()) + " items";
}

std::string CaptureCommand::functionalDescriptionBrief(bool brief) const {
  const std::string archive = repositoryDisplayName();
  if (archive.empty()) return "Capture items";
  if (brief) return "Capture to " + archive;
  return "Capture " + subjectSummary() + " to " + archive;
}

bool CaptureCommand::supportsOperation(const std::string& operation) const {
  static const char* const operations[] = {"addTargetPath", "setIgnoreHistory", "setDeferDeDup", "setDisableSnapshots",
                                           "setPostVerify"};
  for (const char* name : operations)
    if (operation == name) return true;
  return RepositoryCommand::supportsOperation(operation);
}

uint64_t CaptureCommand::preparationMode() const {
  return deferDeDup_ ? kDeferredDeDupPreparationMode : kPreparationMode;
}

std::shared_ptr<AlertInfo> CaptureCommand::exceptionExplanation() {
  // A cancel before anything was captured shows no alert.
  const KLException* failure = executionKLException();
  if (failure && failure->hasFlag(".Null") && failure->name() == KLException::Cancel) return nullptr;
  return RepositoryCommand::exceptionExplanation();
}

void CaptureCommand::loadPreferences() {
  WBCachedPreferences::sharedPreferences()->cacheValuesForKeys(cachedPreferenceKeys(), kHelperDomain);
  client_ = ClientIdentifier::installationClient();
  logCaptureDecisions_ =
      WBUserPreferences::sharedPreferences()->boolForKey(kLogCaptureDecisionsKey, kHelperDomain, false);
  RepositoryCommand::loadPreferences();
}

bool CaptureCommand::stopped() { return canceled() || softException().has_value(); }

// ---- The execution ----

void CaptureCommand::execute() {
  bookmarks_.clear();
  // The walk asks the earlier layers' file records again only for a file whose metadata
  // alone changed (reading that one record back then): the entries do not keep them.
  LayerFileInfo::setKeepPackages(false);
  RepositoryStatus::Ref status;
  try {
    loadPreferences();
    SystemIconBuffer::cacheAllGenericSizes();
    KLStandardPath::StartCachingLocations();
    KLPath::userLibraryPath()->path();
    KLPath::userApplicationSupportPath()->path();
    makeRecentCapturesFolder();

    // The targets are checked before the archive is opened, so that a capture
    // of nothing, or of the archive itself, writes nothing at all.
    if (auto reference = repositoryRef())
      if (auto path = reference->path()) refuseTargetsInside(resolvedPath(absoluteRepositoryPath(*path)));
    resolveTargetPaths();
    if (captureTargets_.empty()) {
      logCaptureSummary();
    } else {
      captureIntoArchive(status);
    }
  } catch (const std::exception& e) {
    endCapture();
    failCapture(e, status);
  }
  endCapture();

  if (!capturedVolume_) {
    if (softException()) {
      KLException marked = *softException();
      marked.setFlag(".Null").setFlag(".Complete");
      setSoftException(marked);
    } else {
      KLException nothing = nothingCaptured();
      describeLeftOutItems(nothing);
      setSoftException(nothing);
    }
    auto stats = captureContext_ ? captureContext_->sessionStats() : nullptr;
    if (!stats || (stats->fileFailures() == 0 && stats->directoryFailures() == 0))
      logCommandDescriptionWithClassification(kLogMinutia);
  }
  if (softException()) throw *softException();
}

// Steps from opening the archive to saving its status record.
void CaptureCommand::captureIntoArchive(RepositoryStatus::Ref& status) {
  prepareRepository();
  refuseTargetsInside(resolvedPath(repository()->completePath()));
  status = RepositoryStatus::statusForRepository(*repository());
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
  refuseOversizedArchive();
  pre30Upgrade();
  repository()->updateSelfMendingState(6);
  sweepFreeSpace();
  cancelCheckpoint();

  Process::runAsRoot();
  WBFileContent::setAutoFixEffectiveOwnership(true);
  startCaptureContext();
  startNewLayer();

  volumes_.clear();
  for (const auto& target : captureTargets_) {
    auto volume = target->volumeInfo();
    if (!volume) continue;
    const bool known = std::any_of(volumes_.begin(), volumes_.end(),
                                   [&](const WBVolumeInfoRef& other) { return sameVolume(other, volume); });
    if (!known) volumes_.push_back(volume);
  }
  snapshotCleanupForVolumes(volumes_);
  if (!disableSnapshots_) {
    if (auto taken = CaptureSnapshot::takeSnapshotsOfVolumes(volumes_, kSnapshotPrefix)) snapshotMap_ = *taken;
    for (auto& [volume, snapshot] : snapshotMap_) {
      snapshot->lockForClient(CaptureSnapshot::kCaptureClient);
      snapshot->lockForClient(CaptureSnapshot::kEstimateClient);
    }
  }
  if (!snapshotMap_.empty() || !sysVolumeMap_.empty()) {
    SpecificItemFilter::setTranslator(std::dynamic_pointer_cast<FilterPathTranslating>(shared_from_this()));
    installedTranslator_ = true;
  }
  startEstimateThread(volumes_);

  auto rootLine = Logr::rootLogLine();
  targetsLine_ = rootLine ? rootLine->next() : LogLine();
  for (const auto& volume : volumes_) {
    if (stopped()) break;
    if (captureVolume(volume)) capturedVolume_ = true;
  }
  // A cancel met only here (before the first volume or between two) raised nothing, yet
  // it is what ended the capture: the user asked for it, so it is the outcome.
  if (canceled() && !softException())
    if (auto cancel = cancelException()) setSoftException(*cancel);
  if (targetsLine_ && targetsLine_->count() > 1)
    Logr::logFormat(kLogPlain, targetsLine_->pinned(), "Capturing %lu items", (unsigned long)targetsLine_->count());
  releaseSnapshotsForCapture();
  captureContext_->logDatesOutOfRange();
  captureContext_->sessionStats()->setEndTime();
  stopEstimateThread();

  flushForVerify();
  if (capturedVolume_) writeNewLayer();
  logCaptureSummary();
  updateCaptureStatus(status);

  repository()->finish();
  if (deferDeDup_)
    if (auto hash = repository()->dataHash()) hash->willShutdownFinish(true);
  repository()->close();
  writeOutline();

  auto stats = captureContext_->sessionStats();
  // Items left out of the walk or kept torn, and targets that were not there, make the
  // capture one with problems, as failed items do.
  const bool leftOut = captureContext_->leftOutItems().count() != 0 || !skippedTargets_.empty();
  if (softException() || (stats->fileFailures() == 0 && stats->directoryFailures() == 0 && !leftOut)) {
    if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Scraping items");
    captureContext_->removeScrapedItems();
  } else {
    KLException problems(KLException::Info, "problems encountered");
    problems.setExplanation("iffycapture").setFlag(".Complete").setSoft(true).setPreferredLogClass(kLogCaution);
    describeLeftOutItems(problems);
    setSoftException(problems);
    if (auto line = Logr::rootLogLine()) status->setLogLineIdentifier(line->description());
    status->setCaptureWarning(true);
  }
  Process::runAsUser();
  status->save();
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Capture complete");
}

void CaptureCommand::describeLeftOutItems(KLException& exception) {
  LeftOutItems all;
  for (const auto& target : skippedTargets_) all.note(target.path, target.reason);
  if (captureContext_) all.append(captureContext_->leftOutItems());
  all.describeIn(exception);
}

KLException CaptureCommand::nothingCaptured() {
  KLException nothing(KLException::Info, "nothing captured");
  nothing.setExplanation("nullcapture").setFlag(".Null").setFlag(".Complete").setSoft(true).setPreferredLogClass(0);
  return nothing;
}

void CaptureCommand::makeRecentCapturesFolder() {
  try {
    KLPath::userKLPreferencesPathToGroup(kRecentCapturesGroup)->create();
  } catch (const std::exception& e) {
    // The folder only helps other programs find this archive: the capture goes
    // on.
    Logr::log(kLogDebug, Logr::debugMessage("no Recent Captures folder"), e);
  }
}

void CaptureCommand::refuseTargetsInside(const std::string& packagePath) {
  for (const auto& path : captureItemPaths_) {
    if (!liesInside(path->path(), packagePath)) continue;
    throw KLException(KLException::Syntax, "capture target lies inside the archive")
        .setDetail(PlistValue(path->path()), "path")
        .setDetail(PlistValue(packagePath), "Archive");
  }
}

void CaptureCommand::refuseOversizedArchive() {
  auto store = repository()->packageStore();
  auto sink = store->packageSink()->envelopeSink();
  const int64_t end = int64_t(store->content()->eof());
  const int64_t limit = sink->softSizeLimit();
  if (limit <= 0 || end <= limit) return;
  throw KLException(KLException::Data, "archive size exceeds limit")
      .setSoft(true)
      .setExplanation("softsize")
      .setDetail(PlistValue(end), "Length")
      .setDetail(PlistValue(limit), "limit");
}

void CaptureCommand::sweepFreeSpace() {
  if (!WBCachedPreferences::sharedPreferences()->boolForKey(kCaptureFreeSpaceSweepKey, kHelperDomain, false)) return;
  auto hash = repository()->dataHash();
  if (!hash || hash->unhashedPackageCount() != 0 || !hash->writable()) {
    Logr::log(kLogMinutia, "Free space collection skipped; pending data de-duplication");
    return;
  }
  collectGarbage();
}

void CaptureCommand::startCaptureContext() {
  auto self = std::dynamic_pointer_cast<CaptureCommand>(shared_from_this());
  captureContext_ = std::make_shared<CaptureContext>(std::static_pointer_cast<ProcessDelegate>(self), repository());
  if (!client_) throw KLException(KLException::Bug, "no client identifier").setDetail(PlistValue(kClassName), "source");
  captureContext_->setClient(client_);
  captureContext_->loadPropertiesFromRepository();
  captureContext_->setDisableScanning(deferDeDup_);
  captureContext_->setCaptureCommand(std::static_pointer_cast<CaptureCommandServices>(self));

  repository()->setByteStreamCompressionLevel(unsigned(std::max<int64_t>(0, repository()->captureCompressionLevel())));
  repository()->packageStore()->setByteStreamCoder(repository()->byteStreamCoder());

  captureContext_->newSession();
  captureContext_->startStats();
  session_ = captureContext_->sessionID();
  captureContext_->createStatusReporters();
}

void CaptureCommand::startNewLayer() {
  newLayer_ = LayerSession::make();
  newLayer_->layerRoot()->nodeForClient(client_, true);
  auto references = BigPackageSet::make();
  newLayer_->setPackageReferences(references);
  repository()->packageStore()->packageSink()->setPackageReferences(references);
}

void CaptureCommand::releaseSnapshotsForCapture() {
  for (auto& [volume, snapshot] : snapshotMap_) {
    try {
      snapshot->destroyForClient(CaptureSnapshot::kCaptureClient);
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, Logr::debugMessage("snapshot release failed"), e);
    }
  }
}

void CaptureCommand::flushForVerify() {
  if (!postCaptureVerify_) return;
  if (!WBUserPreferences::sharedPreferences()->boolForKey(kCaptureVerifyFSFlushKey, kHelperDomain, true)) return;
  // Blocks still in the write pipeline are written first, so the flush takes them too.
  repository()->packageStore()->packageSink()->writePendingPackages();
  repository()->packageStore()->content()->flushSynchronous();
  // The system-wide cache purge has no safe counterpart here (dropping every
  // cache of the machine is not the capture's business): the data file was
  // flushed above, and the read-back reads what the file system holds for it.
  Logr::debugMessage("filesystem cache was not purged");
}

// Every path out of the execution: the estimate, the snapshots, the filters'
// translator and the event watchers of this capture are let go. Repeated calls
// do nothing more.
void CaptureCommand::endCapture() {
  stopEstimateThread();
  releaseSnapshotsForCapture();
  snapshotMap_.clear();
  workingSnapshot_.reset();
  if (installedTranslator_) {
    SpecificItemFilter::setTranslator(nullptr);
    installedTranslator_ = false;
  }
  FileSystemEventWatcher::stopAllWatchers();
  MetadataPorter::setOriginMountpointPath(std::nullopt);
}

[[noreturn]] void CaptureCommand::failCapture(const std::exception& exception, RepositoryStatus::Ref status) {
  // A hard failure keeps nothing of this capture: the archive is closed without
  // its uncommitted changes, so the earlier layers stay as they were and no
  // part of the new layer is listed. A soft one is finished by the failure end
  // as usual.
  if (repository() && repository()->isOpen() && !asSoftException(exception)) repository()->setAbandon(true);
  stopWithException(exception);
  const KLException* known = asKLException(exception);
  std::optional<KLException> marked;
  if (known && !capturedVolume_ && known->name() == KLException::Cancel && asSoftException(exception)) {
    marked = *known;
    marked->setExplanation("nullcapture").setFlag(".Null").setFlag(".Complete");
  }
  Process::runAsUser();
  if (repository()) {
    try {
      if (!status) status = RepositoryStatus::statusForRepository(*repository());
      updateRepositoryStatus(status, std::string(RepositoryStatus::kCaptureWarningKey),
                             marked ? static_cast<const std::exception&>(*marked) : exception);
      status->updateSizes();
      status->save();
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, Logr::debugMessage("status record not updated"), e);
    }
  }
  if (marked) throw *marked;
  throw;
}

// ---- One volume ----

bool CaptureCommand::captureVolume(const WBVolumeInfoRef& volume) {
  // The targets on this volume.
  std::vector<WBFileInfo::Ref> targets;
  bool whole = false;
  for (const auto& target : captureTargets_) {
    if (!sameVolume(target->volumeInfo(), volume)) continue;
    targets.push_back(target);
    auto line = Logr::logFormat(kLogPlain, targetsLine_, "Capture %s", target->displayName().c_str());
    auto shown = Logr::log(kLogDetails, line, target->displayPath());
    Logr::log(kLogDetails, shown, "path", PlistValue(target->path()));
    auto relative = volume->relativePathOfPath(*target->pathObject());
    if (relative && relative->empty()) whole = true;
  }

  // The snapshot, when one was taken and can be mounted.
  WBVolumeInfoRef captureVolume = volume;
  auto found = snapshotMap_.find(volume);
  workingSnapshot_ = found != snapshotMap_.end() ? found->second : nullptr;
  if (workingSnapshot_) {
    workingSnapshot_->mount();
    // The walk starts at the snapshot's root; the chosen items keep their live paths,
    // which the set processor places relative to the live volume.
    if (auto mounted = workingSnapshot_->mountedVolume()) {
      captureVolume = mounted;
    } else {
      workingSnapshot_->destroy();
      workingSnapshot_.reset();
    }
  }

  // The original volume and the identity the layer records.
  WBVolumeInfoRef original;
  if (auto system = sysVolumeMap_.find(volume); system != sysVolumeMap_.end())
    original = system->second;
  else if (workingSnapshot_)
    original = workingSnapshot_->sourceVolume();
  captureContext_->setOriginalVolume(original);
  WBVolumeInfoRef identityVolume = original ? original : volume;
  MetadataPorter::setOriginMountpointPath(original ? std::optional<std::string>(original->path()) : std::nullopt);
  auto volumeID = std::make_shared<VolumeIdentifier>(*identityVolume);

  // The volume's node in the layers so far. The composite's root stays with it for the
  // whole walk: nodes hold their owners weakly, and a node cut off from its root no
  // longer knows its tree.
  LayerContainerNodeRef history;
  const auto composite = repository()->layerSet()->compositeAllLayers();
  if (composite) {
    if (auto clientNode = composite->nodeForClient(client_, false)) {
      if (auto volumeNode = clientNode->nodeForVolumeID(volumeID, false)) {
        volumeNode->resolvedDetails();
        history = volumeNode;
      }
    }
  }

  auto root = captureVolume->rootDirectory();
  std::shared_ptr<CaptureProcessor> processor;
  if (whole) {
    processor = CatalogProcessor::make<CaptureProcessor>(root, captureContext_);
  } else {
    std::vector<WBPathRef> paths;
    for (const auto& target : targets) paths.push_back(target->pathObject());
    processor = CatalogProcessor::make<CaptureSetProcessor>(root, captureContext_, paths);
  }
  if (history) processor->setHistoryNode(history);

  // The change history.
  FileSystemEventsBookmark::ConstRef volumeBookmark;
  if (!ignoreHistory_) {
    if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Gathering changes");
    if (auto watcher = configuredWatcherForVolume(volume)) {
      volumeBookmark = bookmarkForConfiguredWatcher(*watcher);
      if (volumeBookmark) {
        bookmarks_.push_back(volumeBookmark);
        if (volumeBookmark->isDependent()) processor->setEventDirectory(watcher->rootDirectory());
      }
      if (workingSnapshot_) watcher->stop();
    }
  }
  ignoredPaths_.clear();

  processor->setTraverseMountpoints(true);
  processor->setTraverseDevices(false);
  auto definition = excludeFilterDefinition();
  auto filter = AndFilter::filter();
  filter->addFilter(excludeSpecialItemsFilterOnVolume(volume));
  filter->addFilter(definition ? definition->filter() : EverythingFilter::filter());
  processor->setFilter(filter->optimized());
  if (!definition || !definition->hasFilter(ExcludeALaCarteFilterDef::kTimeMachine))
    processor->setIgnoreSystemBackupExclusions(true);

  const uint32_t sessionNumber = session_ ? session_->number() : 0;
  volumeID->associateWithSessionNumber(sessionNumber, client_->serialNumber());
  try {
    cancelCheckpoint();
  } catch (const std::exception& e) {
    // Once a volume is in the layer, a cancel ends the capture as it would during a walk:
    // the volumes captured so far are kept, in a layer marked incomplete.
    const KLException* soft = asSoftException(e);
    if (!capturedVolume_ || !soft) throw;
    setSoftException(*soft);
    if (workingSnapshot_) workingSnapshot_->destroyForClient(CaptureSnapshot::kCaptureClient);
    workingSnapshot_.reset();
    return false;
  }

  processor->setDelegate(std::static_pointer_cast<ProcessDelegate>(shared_from_this()));
  // The earlier layers' records are read ahead of the walk, only while it runs.
  struct ReadAheadScope {
    CaptureContext& context;
    ~ReadAheadScope() {
      if (const auto& readAhead = context.historyReadAhead()) readAhead->close();
      context.setHistoryReadAhead(nullptr);
    }
  } readAheadScope{*captureContext_};
  if (history) captureContext_->setHistoryReadAhead(std::make_shared<CaptureHistoryReadAhead>());
  try {
    processor->process();
  } catch (const std::exception& e) {
    if (const KLException* soft = asSoftException(e)) {
      setSoftException(*soft);
      Logr::log(kLogDebug, Logr::debugMessage("caught softException"), e);
    } else {
      Logr::logNewException(e);
      stopEstimateThread();
      releaseSnapshotsForCapture();
      throw;
    }
  }

  // The folders whose changes this walk ignored go with the volume's new
  // bookmark.
  if (!ignoredPaths_.empty() && volumeBookmark) {
    std::vector<std::string> ignored;
    for (const auto& path : ignoredPaths_) {
      std::string slashed = pathWithTrailingSlash(path);
      if (std::find(ignored.begin(), ignored.end(), slashed) == ignored.end()) ignored.push_back(slashed);
    }
    auto withIgnored = std::make_shared<FileSystemEventsBookmark>(
        volumeBookmark->volumeUUID(), volumeBookmark->lastEvent(), volumeBookmark->paths(),
        volumeBookmark->timestamp().value_or(std::chrono::system_clock::now()));
    withIgnored->setDependentDate(volumeBookmark->dependentDate());
    withIgnored->setIgnoredPaths(std::move(ignored));
    std::replace(bookmarks_.begin(), bookmarks_.end(), volumeBookmark,
                 FileSystemEventsBookmark::ConstRef(std::move(withIgnored)));
  }

  addVolumeNode(*processor, volumeID, identityVolume, volume);

  if (workingSnapshot_) {
    workingSnapshot_->destroyForClient(CaptureSnapshot::kCaptureClient);
    workingSnapshot_.reset();
  }
  captureContext_->resetInodeRegistry();
  return true;
}

void CaptureCommand::addVolumeNode(CaptureProcessor& processor, const VolumeIdentifierRef& volumeID,
                                   const WBVolumeInfoRef& identityVolume, const WBVolumeInfoRef& liveVolume) {
  LayerContainerNodeRef top = processor.newLayerNode();
  // A walk that only passed through on its way to chosen items leaves a strut
  // on purpose: the volume stays transparent and the rest of it is inherited.
  const bool transparentByDesign = processor.forceTransparent() && !processor.isStopped() &&
                                   !processor.directoryIncomplete() && top && top->isStrut();
  std::shared_ptr<LayerVolumeNode> volumeNode;
  if (transparentByDesign) {
    volumeNode = LayerVolumeNode::makeWithVolumeID(volumeID);
  } else {
    uint32_t record = 0;
    if (top && top->hasDetails() && top->details() && top->details()->isFromPackage())
      record = top->details()->sourcePackageNumber();
    else
      record = writeTopFolderRecord(identityVolume, liveVolume);
    volumeNode = LayerVolumeNode::makeWithVolumeID(volumeID, record);
  }
  if (top) volumeNode->stealNodesFrom(top);
  newLayer_->layerRoot()->nodeForClient(client_, true)->addNode(volumeNode);
}

// A folder record for the volume's top folder, when the walk left none: without
// metadata, so that a volume carried over unchanged shows the earlier layer's
// folder.
uint32_t CaptureCommand::writeTopFolderRecord(const WBVolumeInfoRef& identityVolume,
                                              const WBVolumeInfoRef& liveVolume) {
  auto store = repository()->packageStore();
  auto stats = captureContext_->sessionStats();
  NewDirectoryPackage record(store->packageSink()->envelopeSink());
  record.setSessionID(*session_);
  auto root = identityVolume->rootDirectory();
  record.setDirectory(std::make_shared<FileSystemDirectoryIdentifier>(*root->pathObject(), session_->number(),
                                                                      client_->serialNumber()));
  auto icon = IconPackage::makeWithObject(*root, std::nullopt);
  if (icon->hasImageData()) {
    if (const uint64_t written = icon->storeInRepository(*repository())) {
      stats->setPhysicalData(stats->physicalData() + int64_t(written));
      stats->setIconCount(stats->iconCount() + 1);
    }
    record.setIconPackageNumber(icon->number());
  } else {
    KLException missing(KLException::IO, "no icon for volume");
    missing.setFolder(PlistValue(identityVolume->displayName()));
    Logr::logMessageWithExceptionDetails(kLogCurious, LogLine(), "No volume icon", &missing);
  }
  if (!liveVolume->usesOwnership()) record.setFlags(kNoOwnershipFlag);
  stats->setPhysicalData(stats->physicalData() + int64_t(store->writePackage(record)));
  stats->setDirectoryPackageCount(stats->directoryPackageCount() + 1);
  return record.number();
}

}  // namespace kavrell
