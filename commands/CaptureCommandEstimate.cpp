// CaptureCommand: the size estimate. A second thread walks the capture's volumes with
// the capture's filters, reading no file data, so that the capture's progress can be
// shown against an expected total. It shares estimateLock_ with the command thread:
//   0 made, 1 running (its walk may go on), 2 asked to stop, 3 ended.
// Its problems never reach the capture. It lists each folder it enters for the capture
// as well (CaptureListingHandOff): a folder both reach is listed once.
#include <chrono>

#include "commands/CaptureCommand.h"
#include "status/FileCommandStatus.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureEstimateProcessor.h"
#include "processing/CaptureListingHandOff.h"

namespace kavrell {

namespace {

// The command as the estimate's walk sees it. The walk runs beside the command's thread,
// so its checkpoints neither raise the command's cancel nor wait out its pause (those are
// the capture's own, on its thread): a cancel makes the walk enter no more folders, and
// it ends with what it has counted.
class EstimateDelegate : public ProcessDelegate {
 public:
  explicit EstimateDelegate(std::weak_ptr<Command> command) : command_(std::move(command)) {}
  bool canceled() override {
    auto command = command_.lock();
    return !command || command->canceled();
  }
  void cancelCheckpoint() override {}
  void pauseCheckpoint() override {}
  void cancelOrPauseCheckpoint() override {}
  void uncancel() override {}
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override {
    auto command = command_.lock();
    return command ? command->statusMonitor() : nullptr;
  }

 private:
  std::weak_ptr<Command> command_;
};

void releaseEstimateClient(const CaptureSnapshot::SnapshotsByVolume& snapshots) {
  for (const auto& entry : snapshots) {
    if (entry.second) entry.second->unlockForClient(CaptureSnapshot::kEstimateClient);
  }
}

}  // namespace

void CaptureCommand::startEstimateThread(const std::vector<WBVolumeInfoRef>& volumes) {
  stopEstimateThread();
  // The archive's settings are read here, once, so that both threads only look them up.
  if (const auto& package = repository()) package->loadSettings();
  auto lock = std::make_shared<ConditionLock>(kEstimateMade);
  estimateLock_ = lock;
  // The estimate lists ahead of the capture and hands its listings over.
  listingHandOff_ = std::make_shared<CaptureListingHandOff>();
  if (captureContext_) captureContext_->setListingHandOff(listingHandOff_);
  estimateThread_ = std::thread([this, volumes] { estimateCaptureSize(volumes); });
  // Until the thread has started; a short estimate may already have ended by then.
  for (;;) {
    if (lock->lockWhenCondition(kEstimateRunning, ConditionLock::Clock::now() + std::chrono::milliseconds(50))) {
      lock->unlock();
      return;
    }
    if (lock->condition() != kEstimateMade) return;
  }
}

void CaptureCommand::estimateCaptureSize(const std::vector<WBVolumeInfoRef>& volumes) {
  const std::shared_ptr<ConditionLock> lock = estimateLock_;
  if (lock) {
    lock->lock();
    lock->unlockWithCondition(kEstimateRunning);
  }
  EstimateTotals totals;
  try {
    try {
      for (const auto& volume : volumes) {
        if (canceled() || (lock && lock->condition() != kEstimateRunning)) break;
        estimateVolume(volume, lock, totals);
      }
    } catch (const KLException& e) {
      // A cancel raised on the way ends the estimate early; it is the capture's to report.
      if (!(canceled() && e.name() == KLException::Cancel)) throw;
    }
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogCurious, "Capture estimate encountered problems");
    Logr::log(kLogDetails, line, e);
  } catch (...) {
    Logr::log(kLogCurious, "Capture estimate encountered problems");
  }
  // What was counted is shown, also when the estimate ended early.
  try {
    if (captureContext_) {
      if (const auto& status = captureContext_->captureStatus()) {
        status->setEstimate(int64_t(totals.files + totals.folders), totals.bytes);
      }
    }
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogCurious, "Capture estimate encountered problems");
    Logr::log(kLogDetails, line, e);
  }
  // The capture lists by itself what the estimate did not reach.
  if (listingHandOff_) listingHandOff_->close();
  try {
    releaseEstimateClient(snapshotMap_);
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  if (lock) {
    lock->lock();
    lock->unlockWithCondition(kEstimateEnded);
  }
}

void CaptureCommand::estimateVolume(const WBVolumeInfoRef& volume, const std::shared_ptr<ConditionLock>& runLock,
                                    EstimateTotals& totals) {
  if (!volume) return;
  // The targets on the volume; the volume is estimated whole when one is its top.
  std::vector<WBFileInfo::Ref> targets;
  bool whole = false;
  for (const auto& target : captureTargets_) {
    auto targetVolume = target ? target->volumeInfo() : nullptr;
    if (!targetVolume || !targetVolume->isEqual(*volume)) continue;
    targets.push_back(target);
    auto relative = volume->relativePathOfPath(*target->pathObject());
    if (relative && relative->empty()) whole = true;
  }

  // The volume's snapshot, when it can be mounted, is walked in place of the live volume.
  CaptureSnapshot::Ref snapshot;
  if (auto found = snapshotMap_.find(volume); found != snapshotMap_.end()) snapshot = found->second;
  WBVolumeInfoRef walked = volume;
  if (snapshot) {
    snapshot->mount();
    if (auto mounted = snapshot->mountedVolume()) walked = mounted;
  }

  auto processor = CatalogProcessor::make<CaptureEstimateProcessor>(walked->rootDirectory(), nullptr);
  if (!ignoreHistory_) {
    if (auto watcher = configuredWatcherForVolume(volume)) {
      auto bookmark = bookmarkForConfiguredWatcher(*watcher);
      if (bookmark && bookmark->isDependent()) processor->setEventDirectory(watcher->rootDirectory());
    }
  }
  processor->setTraverseMountpoints(true);
  processor->setTraverseDevices(false);

  auto definition = excludeFilterDefinition();
  auto filter = AndFilter::filter();
  filter->addFilter(definition->filter());
  filter->addFilter(excludeSpecialItemsFilterOnVolume(volume));
  if (!whole) {
    auto chosen = OrFilter::filter();
    for (const auto& target : targets) chosen->addFilter(EncompassItemFilter::filterWithPath(target->cPath(), volume));
    filter->addFilter(chosen->optimized());
  }
  processor->setFilter(filter->optimized());
  // Checked by the walk itself, which reaches the item's attributes through the folder.
  processor->setHonorsBackupExclusions(definition->hasFilter(ExcludeALaCarteFilterDef::kTimeMachine));

  processor->setRunLock(runLock);
  processor->setListingHandOff(listingHandOff_);
  // Held here for the walk: the processors keep their delegate weakly.
  auto delegate = std::make_shared<EstimateDelegate>(weak_from_this());
  processor->setDelegate(delegate);
  processor->process();

  totals.bytes += processor->accumulatedSize();
  totals.files += processor->fileCount();
  totals.folders += processor->folderCount();
  if (snapshot) snapshot->unlockForClient(CaptureSnapshot::kEstimateClient);
}

void CaptureCommand::stopEstimateThread() {
  if (std::shared_ptr<ConditionLock> lock = estimateLock_) {
    lock->lock();
    if (lock->condition() != kEstimateEnded) {
      lock->unlockWithCondition(kEstimateStopAsked);
      lock->lockWhenCondition(kEstimateEnded);
    }
    lock->unlock();
    estimateLock_ = nullptr;
  }
  if (estimateThread_.joinable() && estimateThread_.get_id() != std::this_thread::get_id()) estimateThread_.join();
}

}  // namespace kavrell
