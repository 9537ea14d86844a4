// RepositoryCommand: finding and opening the archive, and the wait for an archive that
// another process holds.
#include <chrono>

#include "commands/RepositoryCommand.h"
#include "status/CommandStatusMonitoring.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/URLResourceChaparone.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryAccessChangeMonitor.h"
#include "repository/package/RepositoryAliasReference.h"

namespace kavrell {

namespace {

void showStatus(const std::shared_ptr<CommandStatusMonitoring>& monitor, const std::string& description) {
  if (monitor) monitor->setStatusWithDescription(description);
}

}  // namespace

// A failure to open is held back until the wait has ended and a renewed bookmark has been
// announced, and only then rethrown, so both happen even when the archive stays shut.
void RepositoryCommand::prepareRepository() {
  RepositoryReference::Ref reference = givenReference();
  if (!reference) throw KLException(KLException::Syntax, "no archive given");
  if (isPrivileged()) startResourceAccess(reference->url());
  locateRepository();
  preparationCancelCheckpoint();
  makeRepositoryPackage();

  const uint64_t mode = preparationMode();
  // The disk is checked before the archive is opened. A throw here leaves the archive unopened and
  // no wait begun.
  checkSMARTStatusThrowingFailure((mode & PreparationMode::kModify) != 0);
  std::exception_ptr failure = openRepositoryWithMode(mode);
  endBusyWait();

  // Read again because locating the archive may have changed the reference. Without an action, or
  // with a bookmark that was not renewed, nothing is posted.
  reference = givenReference();
  auto action = actionUUID();
  if (reference && reference->refreshed() && action) {
    PlistDictionary info;
    info["ActionUUID"] = PlistValue(*action);
    SwitchboardNotifications::shared()->postNotification(kActionRepositoryDidChange, kActionSource, info);
  }
  if (failure) std::rethrow_exception(failure);
  observeDataSink();
}

void RepositoryCommand::preparationCancelCheckpoint() {
  try {
    cancelCheckpoint();
  } catch (KLException& e) {
    // The exception is caught by reference, so the bare throw below passes on the same object with
    // both flags set.
    if (e.name() == KLException::Cancel) e.setFlag(".Null").setFlag(".Complete");
    throw;
  }
}

// A bookmark whose archive cannot be reached is resolved here first, then by the
// activity monitor in the user's session. An archive that stays unlocated is still
// tried: the package reports the missing archive.
void RepositoryCommand::locateRepository() {
  RepositoryReference::Ref reference = givenReference();
  auto alias = std::dynamic_pointer_cast<RepositoryAliasReference>(reference);
  if (!alias || alias->reachable()) return;
  showStatus(statusMonitor(), "Locating archive");
  auto url = alias->resolveWithUI(false, true);
  bool located = false;
  // If the alias is still invalid after the local attempt, the request for its bookmark may change
  // the reference, which is why it is fetched anew before it is judged.
  if (alias->valid()) {
    located = url.has_value();
  } else {
    requestResolutionOfBookmark(alias->bookmark());
    reference = givenReference();
    located = reference && reference->valid();
  }
  if (!located) return;
  reference = givenReference();
  if (auto monitor = statusMonitor()) monitor->setEventValue("mounted.rep", PlistValue(reference->path().value_or("")));
}

void RepositoryCommand::makeRepositoryPackage() {
  RepositoryReference::Ref reference = givenReference();
  auto path = reference->path();
  // Only a reference without a path stops here. A path whose archive is missing goes on and fails
  // when the package is prepared.
  if (!path) {
    throw KLException(KLException::IO, "no such archive")
        .setExplanation("norep")
        .setDetail(PlistValue(reference->displayName().value_or(reference->description())), "Archive");
  }
  setRepository(RepositoryPackage::makeWithRepositoryPath(*path));
  didMakeRepositoryPackage();
  // Needs the command to be owned by a shared_ptr already, so this cannot run from a constructor.
  auto self = std::static_pointer_cast<RepositoryCommand>(shared_from_this());
  repository_->setSecurityDelegate(self);
  repository_->setProcessDelegate(self);
  if (auto monitor = statusMonitor()) monitor->setPermanentValue("rep", PlistValue(repositoryDisplayName()));
}

// The opening loop: tries until the archive opens or something other than another
// process's hold stops it. Between tries it waits for a change of the archive's access
// (this process's package watching its lock files, or another process's notice) or for
// an interval that grows by a step per pass up to its cap.
std::exception_ptr RepositoryCommand::openRepositoryWithMode(uint64_t mode) {
  const auto& timings = repositoryTimings_;
  auto interval = timings.busyFirstInterval;
  for (;;) {
    // The step is added on the first pass too, which does not wait. With a first interval of 1000
    // ms, a step of 500 and a cap of 2200, the waits last 2000 ms, then 2500 ms from there on,
    // since the cap is compared before the step is added.
    if (interval < timings.busyIntervalCap) interval += timings.busyIntervalStep;
    bool waiting;
    {
      std::lock_guard<std::mutex> guard(busyMutex_);
      waiting = busyRepositoryLock_ != nullptr;
    }
    if (waiting) waitForAccessChange(interval);
    showStatus(statusMonitor(), "Opening archive");
    try {
      // Inside the try block, so that a cancel that ended the wait gets the same flags and
      // clean-up as one raised while opening.
      cancelCheckpoint();
      repository_->prepareWithMode(mode);
      if (waiting) {
        endBusyWait();
        Logr::log(kLogMinutia, "Acquired permission to open archive");
      }
      return nullptr;
    } catch (const KLException& e) {
      if (e.hasFlag(".Busy")) {
        showStatus(statusMonitor(), "Waiting for archive");
        // Only the first busy answer sets up the lock and observers. Later passes reuse them, so
        // one wait posts one waiting notice however often it tries.
        if (!waiting) beginBusyWait();
        logWaitKind(e.hasFlag(".Locked"));
        continue;
      }
      KLException kept = e;
      if (kept.name() == KLException::Cancel) kept.setFlag(".Null").setFlag(".Complete");
      endBusyWait();
      return std::make_exception_ptr(kept);
    } catch (...) {
      endBusyWait();
      return std::current_exception();
    }
  }
}

// The lock must exist before the observers are added, or a notice that arrives in between would
// find none and be dropped. Condition 0 means no news, 1 means the access has changed.
void RepositoryCommand::beginBusyWait() {
  {
    std::lock_guard<std::mutex> guard(busyMutex_);
    busyRepositoryLock_ = std::make_shared<ConditionLock>(0);
  }
  // The observers hold the command weakly: they do not prolong its life, and a callback that has
  // locked it keeps it alive until it returns.
  std::weak_ptr<Command> weak = weak_from_this();
  SwitchboardNotifications::shared()->addObserver(kAccessChangeObserverName, kRepositoryAccessDidChange,
                                                  kRepositorySource, [this, weak](const PlistDictionary& info) {
                                                    if (auto self = weak.lock()) repositoryAccessChangedNotification(&info);
                                                  });
  accessChangeObserver_ = NotificationCenter::defaultCenter().addObserver(
      kRepositoryAccessDidChange, static_cast<const void*>(repository_.get()), [this, weak](const Notification& note) {
        if (auto self = weak.lock()) repositoryAccessChangedNotification(&note.userInfo);
      });
  auto monitor = repository_->accessChangeMonitor();
  if (repositoryTimings_.accessEventLatency) monitor->setEventLatency(*repositoryTimings_.accessEventLatency);
  accessChangeToken_ = repository_->newAccessChangeObserverToken();

  PlistDictionary info;
  info["RepositoryPath"] = PlistValue(repository_->completePath());
  info["CommandID"] = PlistValue(processIdentifier());
  SwitchboardNotifications::shared()->postNotification(kRepositoryWaiting, kRepositorySource, info);
}

// May be called more than once: without a lock it returns at once. The lock is dropped first, so a
// notice still under way while the observers are being removed finds nothing to signal.
void RepositoryCommand::endBusyWait() {
  bool wasWaiting;
  {
    std::lock_guard<std::mutex> guard(busyMutex_);
    wasWaiting = busyRepositoryLock_ != nullptr;
    busyRepositoryLock_.reset();
  }
  if (!wasWaiting) return;
  SwitchboardNotifications::shared()->removeObserver(kAccessChangeObserverName);
  if (accessChangeObserver_) NotificationCenter::defaultCenter().removeObserver(accessChangeObserver_);
  accessChangeObserver_ = 0;
  accessChangeToken_.reset();
  lastLoggedWaitKind_ = 0;
}

void RepositoryCommand::waitForAccessChange(std::chrono::milliseconds interval) {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(busyMutex_);
    lock = busyRepositoryLock_;
  }
  // A cancel that came before the lock existed could not wake it.
  if (!lock || canceled()) return;
  // Taking the news sets the condition back to 0, so it wakes one pass. News that comes while the
  // loop is trying to open stays at 1 and ends the next wait immediately. On a time-out the lock
  // is not held and the loop simply tries again.
  if (lock->lockWhenCondition(1, ConditionLock::Clock::now() + interval)) lock->unlockWithCondition(0);
}

// A notice without a path counts as meant for this archive. One with a path must name this
// package's own path exactly, or it is ignored.
void RepositoryCommand::repositoryAccessChangedNotification(const PlistDictionary* userInfo) {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(busyMutex_);
    lock = busyRepositoryLock_;
  }
  if (!lock) return;
  if (userInfo) {
    auto found = userInfo->find("RepositoryPath");
    if (found != userInfo->end()) {
      std::optional<std::string> ownPath;
      {
        std::lock_guard<std::mutex> guard(valuesMutex_);
        ownPath = packagePath_;
      }
      if (!found->second.isString() || !ownPath || *found->second.string() != *ownPath) return;
    }
  }
  lock->lock();
  // Several notices before the next wait collapse into one wake-up.
  if (lock->condition() != 1) {
    lock->unlockWithCondition(1);
  } else {
    lock->unlock();
  }
}

// Logs only when the kind changes: locked, locked, in use gives two entries. endBusyWait sets the
// kind back to 0, so a new wait logs its first kind again.
void RepositoryCommand::logWaitKind(bool locked) {
  const int kind = locked ? 2 : 1;
  if (kind == lastLoggedWaitKind_) return;
  lastLoggedWaitKind_ = kind;
  auto line = Logr::logPlaceholder(kLogMinutia, LogLine(), "Waiting for permission to open archive", "prepareRepWaitPerm");
  Logr::log(kLogDetails, line, locked ? "Archive is locked" : "Archive in use");
}

void RepositoryCommand::startResourceAccess(const std::optional<std::string>& url) {
  if (!url) return;
  resourceChaparone_ = std::make_unique<URLResourceChaparone>(*url);
  resourceChaparone_->startAccessing();
}

// Does nothing if access was never started, as for a reference without a URL or after an earlier
// stop.
void RepositoryCommand::stopResourceAccess() {
  if (!resourceChaparone_) return;
  resourceChaparone_->stopAccessing();
  resourceChaparone_.reset();
}

}  // namespace kavrell
