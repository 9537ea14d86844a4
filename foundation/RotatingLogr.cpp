/*
 * Connects a log writer to rotation notices and runs the pause between them. A begin notice queues
 * pauseForRotation on the logger queue, where it holds up further work until didFinishLogRotation
 * sets rotationProgressLock_ back to 0 or the wait limit passes. Callbacks registered elsewhere
 * hold the shared Guard instead of owning the writer, and check guard->owner under its mutex
 * before they use it.
 */
#include "foundation/RotatingLogr.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/KLException.h"
#include "foundation/SwitchboardNotifications.h"
#include "platform/SystemLog.h"

namespace kavrell {

namespace {
// Tested when a writer starts observing; turning it on leaves observers that are already
// registered in place.
std::atomic<bool> gLogRotationIgnored{false};
constexpr auto kObservingDelay = std::chrono::seconds(10);
const char* const kSwitchboardPrefix = "com.kavrell.switchboard";
}  // namespace

void RotatingLogr::setLogRotationIgnored(bool ignored) { gLogRotationIgnored = ignored; }
bool RotatingLogr::logRotationIgnored() { return gLogRotationIgnored; }

RotatingLogr::RotatingLogr(bool reactsToRotations) : guard_(std::make_shared<Guard>()) {
  guard_->owner = this;
  char prefix[64];
  // The address keeps the identifiers of live writers apart, and the closing dot stops one address
  // from matching as the start of a longer one.
  snprintf(prefix, sizeof prefix, "log.rotation.%p.", static_cast<void*>(this));
  observerPrefix_ = prefix;
  if (reactsToRotations) {
    auto guard = guard_;
    // Not cancelled: the guard tells a late firing that the writer is gone.
    DispatchQueue::global().after(kObservingDelay, [guard] {
      std::lock_guard<std::mutex> lock(guard->mutex);
      if (guard->owner) guard->owner->startObservingRotationNotifications();
    });
  }
}

RotatingLogr::~RotatingLogr() {
  {
    // Waits for a callback that is using the writer under this mutex; callbacks that come later
    // find owner null and return.
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->owner = nullptr;
  }
  stopObserving();
  stopQueue();
}

bool RotatingLogr::observingRotationNotifications() const {
  std::lock_guard<std::mutex> lock(observingMutex_);
  return observing_;
}

void RotatingLogr::startObservingRotationNotifications() {
  std::lock_guard<std::mutex> lock(observingMutex_);
  // A second call returns here, so the begin and finish observers are not registered twice.
  if (observing_ || logRotationIgnored()) return;
  observing_ = true;
  auto switchboard = SwitchboardNotifications::shared();
  auto guard = guard_;
  // Turns a member function into a switchboard block that ignores the payload. The call through
  // the member pointer is still virtual, so a subclass's override runs.
  auto relay = [guard](void (RotatingLogr::*step)()) {
    return [guard, step](const PlistDictionary&) {
      std::lock_guard<std::mutex> lock(guard->mutex);
      if (guard->owner) (guard->owner->*step)();
    };
  };
  if (switchboard->connected()) {
    switchboard->addObserver(observerPrefix_ + "begin", "LogRotationDidBegin", "LogRotator",
                             relay(&RotatingLogr::willBeginLogRotation));
    switchboard->addObserver(observerPrefix_ + "finish", "LogRotationDidFinish", "LogRotator",
                             relay(&RotatingLogr::didFinishLogRotation));
  } else {
    observeConnection();
  }
}

// Waits for the switchboard connection; a rotation may have happened while it was away,
// so the file is closed and reopened once when it comes.
void RotatingLogr::observeConnection() {
  auto guard = guard_;
  // The handle is known only after addObserver returns, yet the block needs it to unregister
  // itself, so both share this heap cell.
  auto observer = std::make_shared<NotificationCenter::Observer>(0);
  *observer = NotificationCenter::defaultCenter().addObserver("KLConnectionDidConnect", {}, [guard, observer](
                                                                                              const Notification&) {
    std::string identifier = SwitchboardNotifications::shared()->identifier();
    // Connections with other identifiers are ignored and the observer stays;
    // "com.kavrell.switchboard.local", for one, passes the test.
    if (identifier.compare(0, strlen(kSwitchboardPrefix), kSwitchboardPrefix) != 0) return;
    NotificationCenter::defaultCenter().removeObserver(*observer);
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (!guard->owner) return;
    {
      std::lock_guard<std::mutex> observing(guard->owner->observingMutex_);
      // Without this reset, startObservingRotationNotifications below would see observing_ still
      // true and return at once.
      guard->owner->observing_ = false;
    }
    // The guard mutex is held here and is not recursive, so the steps run in a separate block that
    // locks it again for itself.
    DispatchQueue::global().async([guard] {
      std::lock_guard<std::mutex> lock(guard->mutex);
      if (!guard->owner) return;
      guard->owner->willBeginLogRotation();
      guard->owner->startObservingRotationNotifications();
      guard->owner->didFinishLogRotation();
    });
  });
  // The caller, startObservingRotationNotifications, still holds observingMutex_, which protects
  // this list; locking it here would deadlock.
  localObservers_.push_back(*observer);
}

void RotatingLogr::stopObserving() {
  std::vector<NotificationCenter::Observer> local;
  {
    std::lock_guard<std::mutex> lock(observingMutex_);
    // Takes the handles out under the lock and removes them after it is released, so the
    // notification center is not called with observingMutex_ held.
    local.swap(localObservers_);
    observing_ = false;
  }
  auto switchboard = SwitchboardNotifications::shared();
  if (switchboard->connected()) switchboard->removeObserversWithPrefix(observerPrefix_);
  for (auto observer : local) NotificationCenter::defaultCenter().removeObserver(observer);
}

void RotatingLogr::close() {
  stopObserving();
  Logr::close();
}

void RotatingLogr::willBeginLogRotation() {
  loggerQueue().async([this] { pauseForRotation(); });
}

void RotatingLogr::pauseForRotation() {
  suspend();
  rotationProgressLock_.lock();
  // Condition 1 means a rotation is under way and 0 that it is over; the wait below ends early
  // only on 0.
  rotationProgressLock_.unlockWithCondition(1);
  auto deadline = ConditionLock::Clock::now() + waitLimit_;
  if (rotationProgressLock_.lockWhenCondition(0, deadline)) {
    rotationProgressLock_.unlock();
  } else {
    Logr::log(kLogCurious, "timed out waiting for log files to rotate");
    // After a timeout the condition is put back to 0 by hand, leaving the lock as a finish notice
    // would have left it.
    rotationProgressLock_.lock();
    rotationProgressLock_.unlockWithCondition(0);
  }
  // Reached on both paths, so the writer tries to reopen its file even when no finish notice came.
  resumeAfterPause();
}

void RotatingLogr::resumeAfterPause() {
  try {
    resume();
  } catch (const std::exception& e) {
    const KLException* kl = asKLException(e);
    // Goes to the system log because this writer's own file is what could not be reopened.
    SystemLog::write(SystemLog::Type::Error,
                     std::string("problem reopening log file: ") + (kl ? kl->description() : e.what()));
    releaseSharedLoggerAfterFailure();
  }
}

void RotatingLogr::didFinishLogRotation() {
  rotationProgressLock_.lock();
  rotationProgressLock_.unlockWithCondition(0);
  // Only the address is captured, as an identity for the notification; the block never
  // dereferences it, so it needs no guard.
  const void* self = this;
  DispatchQueue::global().async(
      [self] { NotificationCenter::defaultCenter().post("LogRotationDidFinish", NotificationObject(self)); });
}

}  // namespace kavrell
