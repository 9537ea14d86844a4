#include "slicing/CascadeCommand.h"

#include <algorithm>
#include <set>

#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "commands/CommandInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBPath.h"
#include "processing/LeftOutItems.h"
#include "ipc/CommandStatusMonitor.h"
#include "platform/Dispatch.h"
#include "repository/package/DataHash.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/package/RepositoryPackage.h"
#include "slicing/SliceCascadeSteps.h"
#include "slicing/StackGroupChoice.h"
#include "stacks/StackConfiguration.h"
#include "slicing/StackPreferencesSnapshot.h"
#include "slicing/StackSecurityCopy.h"
#include "status/CommandStatus.h"
#include "status/SliceCommandStatus.h"

namespace kavrell {

namespace {

constexpr uint64_t kControllerReadOnly = 2;
constexpr uint32_t kFirstLayerFormatWithStacks = 3;

}  // namespace

CascadeCommand::CascadeCommand(Private) {
  // Without a caller's selection the slicer's recommendations decide.
  setLayerPicker(nullptr);
}

CascadeCommand::~CascadeCommand() = default;

std::shared_ptr<CascadeCommand> CascadeCommand::make() { return std::make_shared<CascadeCommand>(Private{}); }

void CascadeCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// ---- Protocol and properties ----

bool CascadeCommand::supportsOperation(const std::string& operation) const {
  return operation == "setDirection" || operation == "setForced" || operation == "setPostVerify" ||
         StackCommand::supportsOperation(operation);
}

std::string CascadeCommand::functionalDescriptionBrief(bool) const {
  return (direction() == kToStack ? "Cascade slices to " : "Revert slices from ") + bestStackDisplayName();
}

uint64_t CascadeCommand::preparationMode() const { return openingMode_; }

bool CascadeCommand::archiveHasUnhashedData() const {
  // A look at the data hash before the archive opens decides the access the run needs.
  try {
    auto reference = repositoryRef();
    auto path = reference ? reference->path() : std::nullopt;
    if (!path) return false;
    auto package = RepositoryPackage::makeWithRepositoryPath(*path);
    package->prepareWithMode(PreparationMode::kRead | PreparationMode::kDataHashField.place(kControllerReadOnly));
    const bool unhashed = package->dataHash() && package->dataHash()->hasUnhashedPackages();
    package->close();
    return unhashed;
  } catch (const std::exception& e) {
    // Opened read-only, the run then reports what stands in its way.
    Logr::log(kLogDebug, Logr::debugMessage("data hash not read before opening"), e);
    return false;
  }
}

bool CascadeCommand::copiesAnotherStack() const {
  // The archive is not open yet: its configuration file is read on its own.
  auto reference = repositoryRef();
  auto path = reference ? reference->path() : std::nullopt;
  auto identifier = stackIdentifier();
  if (!path || !identifier || !StackConfiguration::isValidIdentifier(*identifier)) return false;
  auto config = StackConfiguration::readFromURL(
      WBPath::pathWithPath(*path)->pathOfChild(StackConfiguration::filenameForIdentifier(*identifier)), 0);
  return config && config->upstreamStackID();
}

// ---- Running ----

void CascadeCommand::execute() {
  chosen_.clear();
  openArchive();
  Process::assertSingleNoIdleSleepWithDescription(functionalDescriptionBrief(false));
  if (auto monitor = std::dynamic_pointer_cast<CommandStatusMonitor>(statusMonitor())) {
    monitor->startRunTimeBroadcasting();
  }
  try {
    openStack();
    if (!configuration()->upstreamStackID()) {
      analyze();
      std::unique_ptr<CascadeSteps> steps = makeSteps();
      if (direction() == kIntoArchive) {
        revert(*steps);
      } else {
        cascade(*steps);
      }
    }
  } catch (...) {
    // The command object may outlive its failure: the stack is free for the next writer.
    if (StackContainer::Ref stack = madeContainer()) stack->releaseExclusiveUse();
    throw;
  }
  container()->endSession();
  repository()->finish();
  repository()->close();
  if (leftInStack_) throw *leftInStack_;
}

void CascadeCommand::openArchive() {
  if (direction() == kToStack) {
    openingMode_ = archiveHasUnhashedData() ? kModifyMode : kReadMode;
  } else {
    // A revert writes the archive unless the stack copies another stack.
    openingMode_ = copiesAnotherStack() ? kReadMode : kRevertMode;
  }
  prepareStackRepository();
  if (!configuration()) throw KLException(KLException::Process, kStackNotDefined).setExplanation("nostack");
  if (repository()->isWritable()) pre30Upgrade();
  if (repository()->layerSet()->formatVersion() < kFirstLayerFormatWithStacks) {
    throw KLException(KLException::Process, kNeedsUpgrade).setExplanation("needsv3");
  }
}

void CascadeCommand::openStack() {
  auto status = CommandStatus::make(statusMonitor(), "Opening stack");
  status->setProgressIndeterminate();
  StackContainer::Ref stack = beginExclusiveContainerSession();
  status->setTaskDescription("Reading stack state");
  containerState_ = stack->readStackState();
  const auto& upstream = configuration()->upstreamStackID();
  if (!upstream) return;
  // A stack that copies another stack: the two are laid side by side; nothing is
  // transferred between stacks.
  auto upstreamConfig = configuration()->upstreamConfig();
  upstreamContainer_ = upstreamConfig ? upstreamConfig->makeContainer() : nullptr;
  upstreamState_ = repository()->readStackStateForIdentifier(*upstream);
  if (!upstreamState_ && upstreamContainer_) upstreamState_ = upstreamContainer_->readStackState();
  if (upstreamState_) slices_ = Slicer::makeWithUpstreamStack(repository(), *upstreamState_, *containerState_);
}

void CascadeCommand::analyze() {
  if (direction() == kToStack && repository()->isWritable()) deDuplicate();
  if (auto status = statusMonitor() ? statusMonitor()->currentStatus() : nullptr) {
    status->setTaskDescription("Analyzing layers");
  }
  slices_ = Slicer::makeWithRepository(repository(), *containerState_);
  chosen_ = pickGroupsFromSlicer(*this, *slices_, direction());
  Slicer::raiseInvalidGroups(chosen_, direction(), force_.load());
  std::stable_sort(chosen_.begin(), chosen_.end(),
                   [](const SliceGroup::Ref& a, const SliceGroup::Ref& b) { return a->compareTransferOrder(*b) < 0; });
}

std::unique_ptr<CascadeSteps> CascadeCommand::makeSteps() {
  transferStatus_ = SliceCommandStatus::make(statusMonitor(), direction() == kToStack ? "Collating records" : "Restoring layers");
  transferStatus_->setProgressIndeterminate();
  CascadeContext context;
  context.repository = repository();
  context.container = container();
  context.state = containerState_;
  context.stackIdentifier = configuration()->UUID();
  context.delegate = std::static_pointer_cast<ProcessDelegate>(std::static_pointer_cast<Command>(shared_from_this()));
  context.status = transferStatus_;
  context.postVerify = postVerify_.load();
  if (stepsMaker_) return stepsMaker_(context);
  return std::make_unique<SliceCascadeSteps>(context);
}

// ---- Towards the stack ----

void CascadeCommand::cascade(CascadeSteps& steps) {
  if (DataHash* hash = repository()->dataHash().get(); hash && hash->unhashedPackageCount() != 0) {
    throw KLException(KLException::Process, kNotDeDuplicated);
  }
  removeDetritus();
  collatePackageSets();
  for (const SliceGroup::Ref& group : chosen_) steps.transferGroup(*group);
  if (!chosen_.empty()) commitPreferences();
  steps.scrubScribble();
  if (steps.needsTrimming()) steps.trimStack();
}

void CascadeCommand::removeDetritus() {
  StackContainer::Ref stack = container();
  for (const StackContainer::FolderRef& folder : stack->packageFolder()->folders()) {
    bool scribble = false;
    const uint32_t session = StackContainer::sessionNumberOfSliceFolderName(folder->name(), &scribble);
    // A scribble slice the state lists as incomplete may be resumed; any other is left over.
    if (session == 0 || !scribble || containerState_->incompleteSliceForSessionNumber(session)) continue;
    LogLine heading = Logr::logPlaceholder(kLogMinutia, nullptr, "Deleted stack detritus", "con_detritus");
    Logr::log(kLogDetails, heading, folder->containerPath());
    folder->remove();
  }
}

void CascadeCommand::collatePackageSets() {
  std::vector<std::shared_ptr<StackSlicing>> layers;
  for (const SliceGroup::Ref& group : chosen_) {
    for (const auto& item : group->upstreamSlices()) layers.push_back(item);
  }
  // Both sets fill caches the transfers read; the layers are independent of each other.
  for (auto fill : {+[](StackSlicing& layer) { layer.completePackageSet(); },
                    +[](StackSlicing& layer) { layer.slicePackageSet(); }}) {
    DispatchGroup group;
    for (const auto& layer : layers) group.async(DispatchQueue::global(), [layer, fill] { fill(*layer); });
    group.wait();
  }
  transferStatus_->setTaskDescription("Estimating size");
  int64_t packages = 0;
  for (const auto& layer : layers) {
    if (auto set = layer->slicePackageSet()) packages += int64_t(set->packageCount());
  }
  transferStatus_->setProgressMinMax(0, packages);
}

void CascadeCommand::commitPreferences() {
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Capturing preferences");
  writePrefs(StackPreferencesSnapshot(repository(), configuration()).state());
  // An encrypted archive's stack is of no use without the archive's wrapped key.
  if (std::optional<PlistDictionary> security = StackSecurityCopy::ofArchive(*repository())) {
    StackSecurityCopy::write(*container(), *security);
  }
}

// ---- Back into the archive ----

void CascadeCommand::revert(CascadeSteps& steps) {
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Reading layers");
  for (const LayerSessionRef& layer : repository()->layerSet()->layers()) layer->growStumps();
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Collecting item names");
  if (auto names = repository()->packageNames()) names->waitUntilNamesRead();
  cancelCheckpoint();
  allowQuickCancelOnly();

  int64_t packages = 0;
  for (const SliceGroup::Ref& group : chosen_) {
    for (const Slice::Ref& slice : group->downstreamSlices()) {
      if (auto set = slice->slicePackageSet()) packages += int64_t(set->packageCount());
    }
  }
  transferStatus_->setProgressMinMax(0, packages);

  std::vector<LayerSessionRef> before = repository()->layerSet()->layers();
  std::optional<PlistDate> lastDate = before.empty() ? std::nullopt : before.back()->sessionDate();
  bool preferencesRestored = false;
  for (const SliceGroup::Ref& group : chosen_) {
    steps.restoreGroup(*group);
    // Layers newer than any the archive had bring the settings they were made with,
    // written before the group's commit: no stop leaves such layers without them.
    std::optional<PlistDate> groupDate = group->date();
    if (!preferencesRestored && groupDate && (!lastDate || *lastDate < *groupDate)) {
      restorePreferences();
      preferencesRestored = true;
    }
    commitRestoredGroup();
  }
  leftInStack_ = layersLeftInTheStack();
}

std::optional<KLException> CascadeCommand::layersLeftInTheStack() {
  // Layers the caller chose are reported where they fail; this is about the whole stack.
  if (layerPicker()) return std::nullopt;
  std::set<uint32_t> present;
  for (const LayerSessionRef& layer : repository()->layerSet()->layers()) present.insert(layer->sessionNumber());
  // A group the run chose was restored, or its failure ended the run.
  for (const SliceGroup::Ref& group : chosen_) {
    for (const Slice::Ref& slice : group->downstreamSlices()) present.insert(slice->sessionNumber());
  }
  LeftOutItems missing;
  for (const std::string& folder : containerState_->unreadableSliceFolders()) {
    const uint32_t session = StackContainer::sessionNumberOfSliceFolderName(folder.substr(folder.rfind('/') + 1));
    if (session != 0 && present.count(session)) continue;
    missing.note(folder, "unreadable stack slice folder: its layer was not restored");
  }
  // Every slice the stack holds whose layer is still not in the archive: a damaged one,
  // one whose previous slice is gone, or one needing such a slice.
  for (const Slice::Ref& slice : containerState_->slices()) {
    if (present.count(slice->sessionNumber())) continue;
    const std::optional<std::string> problem = slice->readableSliceProblem();
    StackContainer::FolderRef folder = container()->folderForSlice(slice->sessionNumber(), false);
    missing.note(folder ? folder->containerPath() : StackContainer::sliceFolderNameForSession(slice->sessionNumber()),
                 problem ? "layer not restored: " + *problem : "layer not restored: it needs a slice the stack lacks");
  }
  if (missing.count() == 0) return std::nullopt;
  LogLine heading = Logr::log(kLogCaution, LogLine(), "Layers left in the stack");
  for (const LeftOutItems::Item& item : missing.namedItems()) Logr::log(kLogCaution, heading, item.path + ": " + item.reason);
  const std::string first = missing.namedItems().front().path;
  if (chosen_.empty()) {
    KLException failure(KLException::Data, "unable to restore layers from the stack");
    failure.setStrPath(first).setFlag(".SliceBad");
    missing.describeIn(failure);
    return failure;
  }
  // The layers restored are whole and committed; the rest are named.
  KLException incomplete(KLException::Info, "layers left in the stack: " + first);
  incomplete.setFlag(".Complete").setSoft(true).setPreferredLogClass(kLogCaution);
  missing.describeIn(incomplete);
  return incomplete;
}

void CascadeCommand::commitRestoredGroup() {
  // A later group that fails, or a kill, then costs only that group: the archive opens as
  // this point left it and the revert can be run again for the rest.
  repository()->newSelfMendingPointWithState(0);
}

void CascadeCommand::syncRestoredRecords() {
  // The settings file is renamed into place at once: what the group wrote so far reaches
  // the disk before it, as before every rename of an archive file.
  if (auto sink = repository()->packageStore()->packageSink()) sink->writePendingPackages();
  for (const auto& controller : repository()->fileControllers())
    if (controller->open() && controller->content() && controller->content()->isWritable()) controller->content()->flush();
}

void CascadeCommand::restorePreferences() {
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Restoring preferences");
  syncRestoredRecords();
  if (std::optional<PlistDictionary> snapshot = readPrefs()) {
    StackPreferencesSnapshot(repository(), configuration()).setState(*snapshot);
  }
}

}  // namespace kavrell
