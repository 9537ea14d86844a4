// Command: the hold, the pause and the cancel, and their checkpoints.
#include <chrono>

#include "commands/Command.h"
#include "status/CommandStatus.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandStatusMonitor.h"

namespace kavrell {

// ---- Hold ----

void Command::holdWithReason(const std::string& reason) {
  // Condition 1 of holdLock_ means held and 0 means free. A second hold just replaces the reason,
  // since holds are not counted: one release ends them.
  holdLock_.lock();
  holdReason_ = reason;
  if (holdStatus_) holdStatus_->setTaskDescription(reason);
  if (running()) {
    Logr::log(kLogMinutia, reason);
  } else {
    Logr::debugMessage("not running, hold reason set to \"" + reason + "\"");
  }
  holdLock_.unlockWithCondition(1);
}

void Command::releaseHold() {
  holdLock_.lock();
  holdReason_.reset();
  Logr::debugMessage("hold released");
  // Setting condition 0 wakes the command's thread if it is waiting in waitOutHold(). The first
  // cancel of a running command also comes through here.
  holdLock_.unlockWithCondition(0);
}

bool Command::held() const { return holdLock_.condition() == 1; }

// On the command's thread, before the description is logged: shows the hold reason and
// waits until the hold is released, in waits of timings().holdWait.
void Command::waitOutHold() {
  holdLock_.lock();
  if (holdLock_.condition() != 1) {
    holdLock_.unlock();
    return;
  }
  // The status active before the hold is remembered so that it can be made active again
  // afterwards; without one, the hold status itself is used.
  std::shared_ptr<CommandStatus> remembered = statusMonitor_->currentStatus();
  if (!remembered) remembered = holdStatus_;
  holdStatus_->setTaskDescription(holdReason_.value_or(""));
  holdStatus_->setProgressMinMax(0, 100);
  holdStatus_->setProgressUnsignedInteger(0);
  // The lock must be free during the wait, or releaseHold() could not get in to change the
  // condition.
  holdLock_.unlock();
  for (;;) {
    statusMonitor_->setEventValue("wait", true);
    // A timed-out wait returns false without the lock, so the loop sends "wait" again and keeps
    // waiting. Success returns with the lock held, which is why the unlock comes at the end.
    if (holdLock_.lockWhenCondition(0, ConditionLock::Clock::now() + timings_.holdWait)) break;
  }
  holdStatus_->setProgressIndeterminate();
  statusMonitor_->setEventValue("run", true);
  statusMonitor_->makeActiveStatus(remembered);
  holdLock_.unlock();
}

// ---- Pause ----

void Command::pauseFor(double seconds) {
  // A pause already requested makes canPause() false, so a second call neither extends nor
  // shortens the first.
  if (!canPause()) return;
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  pauseLock_.lock();
  pauseDate_ = until;
  pauseRequested_.store(true);
  // The condition stays unchanged here: this only files the request, and the command stops when it
  // next reaches pauseCheckpoint().
  pauseLock_.unlock();
}

void Command::resume() {
  pauseLock_.lock();
  pauseDate_.reset();
  pauseRequested_.store(false);
  pauseLock_.unlockWithCondition(0);
}

// True from the request on, even before the command's thread has reached a checkpoint.
bool Command::paused() const { return pauseRequested_.load() || pauseLock_.condition() == 1; }

bool Command::canPause() const {
  return running() && !paused() && !held() && !cancelRequested_.load();
}

void Command::pauseCheckpoint() {
  if (!pauseRequested_.load()) return;
  pauseLock_.lock();
  std::optional<std::chrono::steady_clock::time_point> until = pauseDate_;
  if (!until) {  // resumed meanwhile
    pauseLock_.unlock();
    return;
  }
  // Condition 1 marks the pause as begun. A resume() that slips in before the wait below sets 0
  // again, so that wait ends at once.
  pauseLock_.unlockWithCondition(1);
  double left = std::chrono::duration<double>(*until - std::chrono::steady_clock::now()).count();
  statusMonitor_->beginPauseFor(left > 0 ? left : 0);
  // Returns true with the lock held after a resume, and false without it once the date has passed.
  if (pauseLock_.lockWhenCondition(0, *until)) pauseLock_.unlock();
  statusMonitor_->endPause();
  // After a timeout the flag, the date and condition 1 are still set; clearing them lets paused()
  // turn false and a later pauseFor() be accepted.
  resume();
}

// ---- Cancel ----

void Command::cancelFrom(int32_t source) { cancelWithMessage("Received cancel request", source); }

std::string Command::cancelDescriptionFromSource(int32_t source) const {
  return humanReadableName() + " stopped by " + cancelSourceText(source);
}

void Command::cancelWithMessage(const std::string& message, int32_t source) {
  // For source 1 and the readable name "Install", the description becomes "Install stopped by
  // user".
  KLException exception(KLException::Cancel, cancelDescriptionFromSource(source));
  exception.setExplanation("canceled_" + name()).setDecimalDetail(source, "source");
  cancelWithMessage(message, exception);
}

void Command::cancelWithMessage(const std::string& message, const KLException& exception) {
  const char* posted = nullptr;
  {
    // Serializes cancel requests, so that of two arriving together one is stored and the other is
    // logged as additional.
    std::lock_guard<std::mutex> lock(cancelMutex_);
    Logr::debugFormat("%s message=\"%s\", exception=%s", __func__, message.c_str(), exception.description().c_str());
    if (!canCancel()) {
      Logr::logPlaceholder(kLogMinutia, nullptr, "Cancel request ignored; command cannot be canceled", "cantCancel");
      return;
    }
    if (!running()) {
      // With no execution to interrupt, nothing is stored; observers are just told that the
      // command has ended.
      posted = kCommandDidTerminateNotification;
    } else if (cancelRequested_.load()) {
      LogLine line = Logr::logPlaceholder(kLogMinutia, nullptr, "Received additional cancel requests", "multicancel");
      Logr::log(kLogDetails, line, exception);
      posted = kCommandWasCanceledNotification;
    } else {
      // The reason names who asked: later requests (a script killed by this one) are
      // only summed up under "multicancel".
      LogLine line = Logr::log(kLogMinutia, message);
      Logr::log(kLogDetails, line, exception);
      auto stored = std::make_shared<KLException>(exception);
      stored->setSoft(true);
      // Stored before the hold and the pause are ended, so the thread they wake already finds the
      // cancel at its next checkpoint.
      storeCancelException(stored);
      releaseHold();
      resume();
      posted = kCommandWasCanceledNotification;
    }
  }
  // Posted outside the lock: observers (the script runner, the host) may call back in.
  NotificationCenter::defaultCenter().post(posted, static_cast<const void*>(this));
}

std::shared_ptr<KLException> Command::cancelException() const {
  std::lock_guard<std::mutex> lock(cancelExceptionLock_);
  return cancelException_;
}

void Command::storeCancelException(std::shared_ptr<KLException> exception) {
  std::lock_guard<std::mutex> lock(cancelExceptionLock_);
  // Set before the move below, which would leave the pointer null. A checkpoint that sees the flag
  // this early waits on the lock until the exception is in place.
  cancelRequested_.store(exception != nullptr);
  cancelException_ = std::move(exception);
}

void Command::setCanCancel(bool canCancel) {
  canCancel_.store(canCancel);
  statusMonitor_->setEventValue("can.cancel", canCancel);
}

bool Command::canceled() { return cancelRequested_.load(); }

void Command::cancelCheckpoint() {
  if (!cancelRequested_.load()) return;
  // Throws a copy, so handlers cannot alter the stored exception. The pointer can be null if
  // uncancel() ran after the flag was read.
  if (std::shared_ptr<KLException> exception = cancelException()) throw KLException(*exception);
}

void Command::cancelOrPauseCheckpoint() {
  // The cancel is checked first, so a canceled command throws instead of starting a pause.
  cancelCheckpoint();
  pauseCheckpoint();
}

// Clears the flag with the exception, so checkpoints pass again and the next request counts as a
// first cancel.
void Command::uncancel() { storeCancelException(nullptr); }

}  // namespace kavrell
