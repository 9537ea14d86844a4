/*
 * Keeps a list of the browsable volumes already announced and turns changes in it into local
 * notifications. Changes come in two ways: as event agent notifications on the switchboard, and
 * from a poll that compares the mounted volumes with the list. The poll does not touch the list
 * itself; it posts its differences as the same events, so both ways end in the same two handlers,
 * for a mount and for an unmount. While the agent reports, the timer is put off and changes of the
 * mount table are ignored. Nothing is polled before startNotifications() or after
 * stopNotifications().
 */
#include "scheduler/DiskArbitrationSteward.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

// A hundred years of 365 days, 3,153,600,000 s. As a delay it silences the poll while the timer
// stays armed, so moving the date again is enough to resume.
constexpr double kDistantFutureSeconds = 100.0 * 365 * 86400;

// The cast cuts the fraction to the clock's own tick, so short delays such as 0.1 s work as well
// as whole seconds.
PlistDate later(PlistDate from, double seconds) {
  return from + std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(seconds));
}

// Gives 0 when the exception carries no such detail; no errno constant is 0, so a comparison with
// EACCES then fails.
int64_t posixErrorOf(const KLException& e) {
  auto found = e.details().find("POSIXErr");
  return found == e.details().end() ? 0 : found->second.intValue();
}

// The volume whose mount point is exactly the path (the last such mount hides the
// others); a path that is no mount point any more gives none.
WBVolumeInfoRef browsableVolumeMountedAt(const std::string& path) {
  std::vector<MountEntry> mounts;
  // Thrown, not answered with null: volumeDidMountAtPath() takes null for "nothing to announce"
  // and would plan no retry.
  if (!readMountInfo(mounts)) throw KLException::ioErrnoWithReason("cannot get stats of mounted volumes");
  for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount) {
    if (mount->mountPoint != path) continue;
    WBVolumeInfoRef volume = WBVolumeInfo::makeWithMount(*mount);
    // The topmost mount decides alone: when it is not browsable the answer is null, even if a
    // browsable volume lies hidden beneath it.
    return volume->isBrowsable() ? volume : nullptr;
  }
  return nullptr;
}

// The mutex guards both other fields. The environment stays empty until setEnvironment() is
// called, and the system one is used meanwhile.
struct SharedSteward {
  std::mutex mutex;
  std::optional<DiskArbitrationStewardEnvironment> environment;
  std::shared_ptr<DiskArbitrationSteward> steward;
};

// Never destroyed: a steward stopping at exit would reach the notification centres
// after their own destructors had run.
SharedSteward& sharedSteward() {
  static auto* shared = new SharedSteward();
  return *shared;
}

}  // namespace

// Both volume sources leave out volumes that are not browsable; if only one did, the poll could
// keep reporting a volume that the mount handler refuses.
DiskArbitrationStewardEnvironment DiskArbitrationStewardEnvironment::system() {
  DiskArbitrationStewardEnvironment environment;
  environment.mountedVolumes = [] { return WBVolumeInfo::browsableVolumes(); };
  environment.volumeAtPath = browsableVolumeMountedAt;
  environment.makeTimer = [] { return std::make_unique<DispatchIntervalTimerSource>(DispatchQueue::main()); };
  environment.performLater = [](double seconds, std::function<void()> block) {
    DispatchQueue::main().after(
        std::chrono::duration_cast<DispatchClock::duration>(std::chrono::duration<double>(seconds)), std::move(block));
  };
  return environment;
}

// ---- The shared steward ----

std::shared_ptr<DiskArbitrationSteward> DiskArbitrationSteward::defaultSteward() {
  SharedSteward& shared = sharedSteward();
  // Held while the steward is made, so two threads asking first at the same time get the same one.
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.steward) {
    // It must be owned by a shared_ptr, because the callbacks take their weak references from
    // weak_from_this().
    shared.steward = std::make_shared<DiskArbitrationSteward>(
        Private{}, shared.environment ? *shared.environment : DiskArbitrationStewardEnvironment::system());
  }
  return shared.steward;
}

void DiskArbitrationSteward::setEnvironment(DiskArbitrationStewardEnvironment environment) {
  // Receives the old steward so that it is stopped, and perhaps destroyed, after the lock is
  // released: code reached from there may call defaultSteward(), which takes the same mutex. A
  // caller still holding the old steward keeps it, stopped.
  std::shared_ptr<DiskArbitrationSteward> dropped;
  {
    SharedSteward& shared = sharedSteward();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.environment = std::move(environment);
    dropped.swap(shared.steward);
  }
  if (dropped) dropped->stopNotifications();
}

DiskArbitrationSteward::DiskArbitrationSteward(Private, DiskArbitrationStewardEnvironment environment)
    : environment_(std::move(environment)) {}

DiskArbitrationSteward::~DiskArbitrationSteward() { stopNotifications(); }

// ---- Starting and stopping ----

void DiskArbitrationSteward::startNotifications() {
  if (broadcasting_) return;
  broadcasting_ = true;
  // The agent counts as absent until its start event arrives, so each start begins with polling.
  // The list is emptied because changes made while stopped were not followed.
  agentRunning_ = false;
  known_.clear();
  try {
    for (const WBVolumeInfoRef& volume : environment_.mountedVolumes()) {
      if (isKnown(*volume)) continue;
      known_.push_back(volume);
      // Without the flag the volume is recorded silently: no poll announces it as new, but its
      // unmount is still announced.
      if (postInitialNotification_) announceAppeared(volume, true);
    }
  } catch (const KLException& e) {
    // A failed read does not prevent the start. The list is then empty, so the first poll that can
    // read the volumes reports them as new, without the stale mark.
    Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "could not get mounted volume info", &e);
  }
  // Events posted by a poll come back through these observers, so they are in place before the
  // timer and the watcher.
  subscribe();
  startPolling();
  if (environment_.watchMountTable) watchMountTable();
}

void DiskArbitrationSteward::stopNotifications() {
  // Also protects a successor: observers are removed by a prefix that all stewards share, so an
  // old steward, already stopped, must not get that far when it is destroyed.
  if (!broadcasting_) return;
  // Cleared first, so that a poll still queued on the main queue finds it false and does nothing.
  broadcasting_ = false;
  if (mountWatcher_) mountWatcher_->stop();
  mountWatcher_.reset();
  if (mountCheckTimer_) mountCheckTimer_->invalidate();
  mountCheckTimer_.reset();
  SwitchboardNotifications::shared()->removeObserversWithPrefix(kObserverPrefix);
}

void DiskArbitrationSteward::subscribe() {
  // Weak, because a strong reference held by the switchboard would keep the steward alive and its
  // destructor from running.
  std::weak_ptr<DiskArbitrationSteward> weakSelf = weak_from_this();
  auto onMain = [weakSelf](void (DiskArbitrationSteward::*handler)(const std::string&), const PlistDictionary& info) {
    // An event without a path, or with one that is not a string, is dropped here, so the handlers
    // can rely on having a path.
    auto found = info.find(kDevicePathKey);
    if (found == info.end() || !found->second.isString()) return;
    DispatchQueue::main().async([weakSelf, handler, path = found->second.stringValue()] {
      if (auto self = weakSelf.lock()) ((*self).*handler)(path);
    });
  };
  auto switchboard = SwitchboardNotifications::shared();
  const std::string prefix = kObserverPrefix;
  switchboard->addObserver(prefix + "mount", kVolumeDidMount, kEventAgentSource, [onMain](const PlistDictionary& info) {
    onMain(&DiskArbitrationSteward::volumeDidMountAtPath, info);
  });
  switchboard->addObserver(
      prefix + "unmount", kVolumeWasUnmounted, kEventAgentSource,
      [onMain](const PlistDictionary& info) { onMain(&DiskArbitrationSteward::volumeDidUnmountAtPath, info); });
  auto agentState = [weakSelf](void (DiskArbitrationSteward::*handler)()) {
    return [weakSelf, handler](const PlistDictionary&) {
      DispatchQueue::main().async([weakSelf, handler] {
        if (auto self = weakSelf.lock()) ((*self).*handler)();
      });
    };
  };
  switchboard->addObserver(prefix + "start", kAgentDidStart, kEventAgentSource,
                           agentState(&DiskArbitrationSteward::eventAgentStateDidStart));
  switchboard->addObserver(prefix + "stop", kAgentDidStop, kEventAgentSource,
                           agentState(&DiskArbitrationSteward::eventAgentStateDidStop));
}

void DiskArbitrationSteward::startPolling() {
  std::weak_ptr<DiskArbitrationSteward> weakSelf = weak_from_this();
  mountCheckTimer_ = environment_.makeTimer();
  // The interval is 900 s, but the date set below brings the first poll forward: polls fall at 10,
  // 910 and 1810 s if nothing moves them.
  mountCheckTimer_->start(kPollInterval, 0, [weakSelf] {
    if (auto self = weakSelf.lock()) self->mountCheckTime();
  });
  moveNextPoll(kFirstPollDelay);
}

// Moves only the next poll; the interval after it stays. The time is read from the timer's own
// clock, which may be a simulated one. When stopped there is no timer and nothing happens.
void DiskArbitrationSteward::moveNextPoll(double seconds) {
  if (mountCheckTimer_) mountCheckTimer_->setNextFireDate(later(mountCheckTimer_->now(), seconds));
}

void DiskArbitrationSteward::watchMountTable() {
  std::weak_ptr<DiskArbitrationSteward> weakSelf = weak_from_this();
  mountWatcher_ = std::make_unique<MountWatcher>();
  // The watcher's thread only queues the poll: the steward is the main thread's.
  bool watching = mountWatcher_->start([weakSelf](const std::vector<MountEntry>&, const std::vector<MountEntry>&) {
    DispatchQueue::main().async([weakSelf] {
      if (auto self = weakSelf.lock()) self->mountTableDidChange();
    });
  });
  if (!watching) {
    // Logged before the watcher is destroyed, as that could change errno.
    Logr::debugFormat("%s cannot watch the mount table (errno %d); polling only",
                      "-[DiskArbitrationSteward startNotifications]", errno);
    mountWatcher_.reset();
  }
}

void DiskArbitrationSteward::mountTableDidChange() {
  if (broadcasting_ && !agentRunning_) mountCheckTime();
}

// ---- The event agent ----

void DiskArbitrationSteward::eventAgentStateDidStart() {
  agentRunning_ = true;
  std::weak_ptr<DiskArbitrationSteward> weakSelf = weak_from_this();
  // One check catches what was mounted or unmounted before the agent began to report. It calls
  // mountCheckTime() directly, since mountTableDidChange() refuses while the agent runs.
  environment_.performLater(kAgentStartCheckDelay, [weakSelf] {
    if (auto self = weakSelf.lock()) self->mountCheckTime();
  });
  moveNextPoll(kDistantFutureSeconds);
}

void DiskArbitrationSteward::eventAgentStateDidStop() {
  agentRunning_ = false;
  moveNextPoll(kAgentStopPollDelay);
}

// ---- The poll ----

void DiskArbitrationSteward::mountCheckTime() {
  if (!broadcasting_) return;
  std::vector<WBVolumeInfoRef> mounted;
  try {
    mounted = environment_.mountedVolumes();
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "could not get mounted volume info", &e);
    // An unreadable table must not pass for an empty one, which would report each known volume as
    // unmounted.
    return;
  }
  // Paths are collected before anything is posted, because without a switchboard postEvent() runs
  // the handlers at once and they change known_.
  std::vector<std::string> gone, appeared;
  for (const WBVolumeInfoRef& volume : known_) {
    bool stillMounted = false;
    for (const WBVolumeInfoRef& now : mounted)
      stillMounted = stillMounted || (now->isEqual(*volume) && now->path() == volume->path());
    if (!stillMounted) gone.push_back(volume->path());
  }
  for (const WBVolumeInfoRef& volume : mounted)
    if (!isKnown(*volume)) appeared.push_back(volume->path());
  // The departures first: a volume replaced at the same mount point must not take its
  // successor with it when the unmount of that point is handled.
  for (const std::string& path : gone) postEvent(kVolumeWasUnmounted, path);
  for (const std::string& path : appeared) postEvent(kVolumeDidMount, path);
}

void DiskArbitrationSteward::postEvent(const char* name, const std::string& path) {
  auto switchboard = SwitchboardNotifications::shared();
  // When connected, the event returns through the main queue, so known_ changes only later;
  // otherwise the handler has run before this returns.
  if (switchboard->connected()) {
    switchboard->postNotification(name, kEventAgentSource, {{kDevicePathKey, PlistValue(path)}});
  } else if (std::string(name) == kVolumeDidMount) {
    volumeDidMountAtPath(path);
  } else {
    volumeDidUnmountAtPath(path);
  }
}

// ---- The handlers ----

void DiskArbitrationSteward::volumeDidMountAtPath(const std::string& path) {
  try {
    WBVolumeInfoRef volume = environment_.volumeAtPath(path);
    // Null means the mount has vanished again or is not browsable. A known volume means a repeated
    // event, for example one from the agent after a poll found the same mount.
    if (!volume || isKnown(*volume)) return;
    // Listed before it is announced, so an observer that reads mountedVolumeInfo() finds it.
    known_.push_back(volume);
    LogLine line = Logr::logFormat(kLogDebug, LogLine(), "mounted volume %s", path.c_str());
    Logr::log(kLogDebug, line, "name", PlistValue(volume->name()));
    Logr::log(kLogDebug, line, "size", PlistValue(volume->totalBytes()));
    Logr::log(kLogDebug, line, "free", PlistValue(volume->freeBytes()));
    Logr::log(kLogDebug, line, "type", PlistValue(volume->cFilesystemType()));
    announceAppeared(volume, false);
  } catch (const KLException& e) {
    // Lack of permission will hardly pass in a moment, so no early retry is planned. The volume
    // stays unlisted, and a later regular poll tries it again.
    if (posixErrorOf(e) == EACCES) {
      Logr::logFormat(kLogDebug, LogLine(), "no access to volume at %s", path.c_str());
      return;
    }
    LogLine line = Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), "could not get mounted volume info", &e);
    Logr::log(kLogDebug, line, "path", PlistValue(path));
    // The volume was not listed, so the poll brought forward to 0.1 s from now finds it new and
    // posts its mount again.
    moveNextPoll(kRetryDelay);
  }
}

void DiskArbitrationSteward::volumeDidUnmountAtPath(const std::string& path) {
  std::vector<WBVolumeInfoRef> kept;
  for (const WBVolumeInfoRef& volume : known_) {
    // The event carries only a path, so whatever is listed there leaves, whichever volume it is. A
    // path that is not listed changes nothing.
    if (volume->path() != path) {
      kept.push_back(volume);
      continue;
    }
    Logr::logFormat(kLogDebug, LogLine(), "unmounted volume %s", path.c_str());
    NotificationCenter::defaultCenter().post(
        kDiskDisappearedNotification, NotificationObject(static_cast<const void*>(this)),
        {{kMountPathKey, PlistValue(path)}, {kDiskIdentifierKey, PlistValue(volume->syntheticUUID())}});
  }
  known_.swap(kept);
}

void DiskArbitrationSteward::announceAppeared(const WBVolumeInfoRef& volume, bool stale) {
  PlistDictionary info{{kDiskIdentifierKey, PlistValue(volume->syntheticUUID())},
                       {kMountPathKey, PlistValue(volume->path())}};
  // The key is present only for volumes found at the start; observers can test for its presence
  // alone.
  if (stale) info[kDiskStaleKey] = PlistValue(true);
  NotificationCenter::defaultCenter().post(kDiskAppearedNotification,
                                           NotificationObject(static_cast<const void*>(this)), info);
}

// The path counts as well as the identity, so one file system mounted at two places is two
// entries, each with its own announcements.
bool DiskArbitrationSteward::isKnown(const WBVolumeInfo& volume) const {
  for (const WBVolumeInfoRef& known : known_)
    if (known->isEqual(volume) && known->path() == volume.path()) return true;
  return false;
}

}  // namespace kavrell
