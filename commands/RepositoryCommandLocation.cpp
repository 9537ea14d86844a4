// RepositoryCommand: locating an archive through the activity monitor, and the health
// check of the archive's disk.
//
// The resolution's timer and the monitor's answers run on one serial queue of the
// resolution, so they never run at the same time; the command thread sleeps on the
// resolution's condition lock until one of them ends the resolution.
#include <unistd.h>

#include "commands/RepositoryCommand.h"
#include "commands/SessionPeerWatch.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/URLResourceChaparone.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

struct RepositoryCommand::Resolution {
  ConditionLock lock{0};  // 0 waiting, 1 done
  DispatchQueue queue = DispatchQueue::serial("repository.resolution");
  DispatchTimer timer;  // used on the queue only
  bool done = false;    // used on the queue only
};

void RepositoryCommand::requestResolutionOfBookmark(const WBBookmarkPathRef& bookmark) {
  if (!bookmark) return;
  auto resolution = std::make_shared<Resolution>();
  const std::string commandID = processIdentifier();
  auto switchboard = SwitchboardNotifications::shared();
  switchboard->addObserver(kResolutionObserverName, kBookmarkRequestResolved, std::string(),
                           [this, resolution, commandID](const PlistDictionary& info) {
                             auto found = info.find("CommandID");
                             if (found == info.end() || !found->second.isString() ||
                                 *found->second.string() != commandID)
                               return;
                             resolution->queue.async(
                                 [this, resolution, info] { resolvePathUpdateWithInfo(resolution, info); });
                           });
  resolution->queue.sync([this, resolution] { scheduleResolutionTimer(resolution); });
  {
    std::lock_guard<std::mutex> guard(busyMutex_);
    activeResolution_ = resolution;
  }
  // A cancel that came before the resolution was registered ends it at once.
  if (canceled()) resolution->queue.async([this, resolution] { resolvePathDone(resolution); });

  // A monitor that goes away never answers: the reference stays as it is, as when the
  // monitor cannot resolve it, without waiting out the time-out.
  std::weak_ptr<Resolution> watched = resolution;
  std::shared_ptr<void> peerWatch = watchSessionPeer([this, watched] {
    std::shared_ptr<Resolution> open = watched.lock();
    if (!open) return;
    open->queue.async([this, open] {
      if (open->done) return;
      RepositoryReference::Ref reference = givenReference();
      auto line = Logr::log(kLogCaution, "The activity monitor went away while it looked for the archive");
      Logr::log(kLogDetails, line, "path", PlistValue(reference ? reference->path().value_or("") : std::string()));
      resolvePathDone(open);
    });
  });

  PlistDictionary request;
  auto safe = bookmark->safeData();
  request["BookmarkData"] = PlistValue(safe ? *safe : bookmark->data());
  request["CommandID"] = PlistValue(commandID);
  switchboard->postNotification(kBookmarkResolutionRequest, kCommandSource, request);

  resolution->lock.lockWhenCondition(1);
  resolution->lock.unlock();
  peerWatch.reset();
  std::lock_guard<std::mutex> guard(busyMutex_);
  activeResolution_.reset();
}

void RepositoryCommand::cancelResolution() {
  std::shared_ptr<Resolution> resolution;
  {
    std::lock_guard<std::mutex> guard(busyMutex_);
    resolution = activeResolution_.lock();
  }
  if (resolution) resolution->queue.async([this, resolution] { resolvePathDone(resolution); });
}

// On the resolution's queue: (re)starts the silence timer.
void RepositoryCommand::scheduleResolutionTimer(const std::shared_ptr<Resolution>& resolution) {
  if (resolution->timer) resolution->timer.cancel();
  resolution->timer = DispatchTimer::oneShot(resolution->queue, repositoryTimings_.bookmarkResolutionTimeout,
                                             [this, resolution] { resolvePathTimeout(resolution); });
}

void RepositoryCommand::resolvePathUpdateWithInfo(const std::shared_ptr<Resolution>& resolution,
                                                  const PlistDictionary& userInfo) {
  // An answer that arrives after the end belongs to no waiting command.
  if (resolution->done) return;
  auto status = userInfo.find("ResolutionStatus");
  if (status == userInfo.end() || !status->second.isNumber()) return;
  switch (status->second.intValue(-1)) {
    case kStillWorking:
      scheduleResolutionTimer(resolution);
      return;
    case kNotResolved:
      resolvePathDone(resolution);
      return;
    case kResolved:
      break;
    default:
      return;
  }
  auto found = userInfo.find("RepositoryPath");
  const std::string* newPath = found == userInfo.end() ? nullptr : found->second.string();
  RepositoryReference::Ref reference = givenReference();
  const auto oldPath = reference ? reference->path() : std::nullopt;
  // The path comes from another program: only an absolute path is taken.
  if (newPath && !newPath->empty() && newPath->front() == '/' && (!oldPath || *oldPath != *newPath)) {
    auto line = Logr::log(kLogCurious, "Archive has moved");
    Logr::log(kLogDetails, line, "was", PlistValue(oldPath.value_or("")));
    Logr::log(kLogDetails, line, "now", PlistValue(*newPath));
    auto moved = RepositoryPathReference::referenceToPath(*newPath);
    {
      std::lock_guard<std::mutex> guard(valuesMutex_);
      repositoryReference_ = moved;
    }
    if (isPrivileged()) {
      stopResourceAccess();
      startResourceAccess(moved->url());
    }
  } else if (newPath && !newPath->empty() && newPath->front() != '/') {
    auto line = Logr::log(kLogCaution, "Archive location answer ignored: the path is not absolute");
    Logr::log(kLogDetails, line, "path", PlistValue(*newPath));
  }
  resolvePathDone(resolution);
}

void RepositoryCommand::resolvePathTimeout(const std::shared_ptr<Resolution>& resolution) {
  if (resolution->done) return;
  RepositoryReference::Ref reference = givenReference();
  auto line = Logr::log(kLogCaution, "Timed out waiting for repository to be mounted");
  Logr::log(kLogDetails, line, "path", PlistValue(reference ? reference->path().value_or("") : std::string()));
  resolvePathDone(resolution);
}

void RepositoryCommand::resolvePathDone(const std::shared_ptr<Resolution>& resolution) {
  if (resolution->done) return;
  resolution->done = true;
  if (resolution->timer) resolution->timer.cancel();
  resolution->timer = DispatchTimer();
  SwitchboardNotifications::shared()->removeObserver(kResolutionObserverName);
  resolution->lock.lock();
  resolution->lock.unlockWithCondition(1);
}

// ---- The disk check ----

void RepositoryCommand::checkSMARTStatusThrowingFailure(bool throwFailure) {
  const int64_t checkMode =
      WBUserPreferences::sharedPreferences()->integerForKey(kCheckSMARTStatusKey, kHelperDomain, kDefaultCheckSMARTStatus);
  if (checkMode == 0 || !repository_) return;
  auto volume = repository_->volume();
  if (!volume || !volume->isLocal()) return;
  reportDiskHealth(*volume, diskHealth_.healthOfDiskHolding(repository_->completePath()), checkMode, throwFailure);
}

void RepositoryCommand::reportDiskHealth(const WBVolumeInfo& volume, const DiskHealthReport& report, int64_t checkMode,
                                         bool throwFailure) {
  const std::string volumeName = volume.displayName();
  switch (report.state) {
    case DiskHealthState::Verified:
      Logr::log(kLogMinutia, "S.M.A.R.T. status of volume \u201c" + volumeName + "\u201d verified");
      return;
    case DiskHealthState::Unknown:
      Logr::debugFormat("volume %s, S.M.A.R.T. status=%s (%s)", volume.path().c_str(), report.smartStatus().c_str(),
                        report.text.c_str());
      return;
    case DiskHealthState::Failing:
      break;
  }
  const std::string device = report.device.empty() ? volume.deviceName() : report.device;
  auto line = Logr::log(kLogFailure, "S.M.A.R.T. test reports device " + device + ", containing volume \u201c" +
                                         volumeName + "\u201d, is failing");
  Logr::log(kLogSubrosa, line, "help", PlistValue("smart"));
  KLException failure(KLException::IO, "S.M.A.R.T. device failure");
  failure.setDetail(PlistValue(volumeName), "volume").setDetail(PlistValue(device), "device").setExplanation("smartfail");
  if (throwFailure && checkMode == 2) failure.raiseOrPersist();
  // Not raised (or passed over in perilous mode): the work goes on, and the command
  // still ends failed once it is done.
  failure.setFlag(".Complete").setSoft(true);
  smartException_ = failure;
}

}  // namespace kavrell
