// VarnixScheduler: the next action, the one notice that gathers close changes of the
// schedule, clock changes, and the volatile state of the actions.
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "repository/package/RepositoryAliasReference.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {

namespace {

// Keeps the earliest coming run in nextActionSummary_ and nextExecutionTime_, and tells the rest
// of the program when the schedule changes. Changes that come close together set
// scheduleChangeQueued_ once and are answered by a single scheduleDidChange, which renews the
// power schedule, posts the notice and sets the watchdog. A clock change has the summaries checked
// and the timers moved up. The volatile state of the actions is gathered from their summaries and
// saved to the preferences, and a stale archive bookmark is rewritten in its action file.
constexpr auto kNoticeDelay = std::chrono::milliseconds(250);
constexpr auto kClockShakeupDelay = std::chrono::seconds(2);
constexpr auto kPowerRescheduleDelay = std::chrono::seconds(5);

}  // namespace

// Only dates strictly after now count, so an action that is already due is passed over. Of two
// actions with the same date the first in the index is kept, and the result is null if none has a
// date ahead.
ActionSummary::Ref VarnixScheduler::nextScheduledActionSummary() const {
  ActionSummary::Ref earliest;
  std::optional<PlistDate> earliestTime;
  const PlistDate now = ActionSummary::now();
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    const auto next = summary->nextExecution();
    if (!next || *next <= now) continue;
    if (!earliestTime || *next < *earliestTime) {
      earliest = summary;
      earliestTime = next;
    }
  }
  return earliest;
}

void VarnixScheduler::updateNextAction() {
  nextActionSummary_ = nextScheduledActionSummary();
  nextExecutionTime_ = nextActionSummary_ ? nextActionSummary_->nextExecution() : std::nullopt;
  flagGlobalScheduleChange();
}

void VarnixScheduler::actionScheduleDidChange(const ActionSummary& summary) {
  const auto next = summary.nextExecution();
  // The cached pair is renewed if this summary now comes earlier, if nothing is cached, or if the
  // cached action's own date has moved. With A cached for 14:00, B moving to 13:00 or A moving to
  // 15:00 renews it, while C moving to 16:00 does not. The notice is queued in all these cases.
  const bool earlier = next && (!nextExecutionTime_ || *next < *nextExecutionTime_);
  const bool nextMoved = !nextActionSummary_ || nextActionSummary_->nextExecution() != nextExecutionTime_;
  if (earlier || !nextExecutionTime_ || nextMoved) updateNextAction();
  queueScheduleDidChangeNotification();
}

void VarnixScheduler::queueScheduleDidChangeNotification() {
  if (scheduleChangeQueued_) return;
  scheduleChangeQueued_ = true;
  performLater(kNoticeDelay, [](VarnixScheduler& scheduler) { scheduler.scheduleDidChange(); });
}

void VarnixScheduler::scheduleDidChange() {
  if (powerRequests_) powerRequests_->reschedulePower();
  fireScheduleDidChangeNotification();
  rescheduleWatchdog();
  // Cleared only after the steps above, so a change they report themselves, such as one through
  // the power requests' scheduleChanged callback, does not queue another round.
  scheduleChangeQueued_ = false;
  queueWatchItemsChangedRefreshingBookmarks(false);
}

void VarnixScheduler::fireScheduleDidChangeNotification() {
  // A queued round posts nothing unless globalScheduleChange_ was set since the last notice.
  if (!globalScheduleChange_) return;
  SwitchboardNotifications::shared()->postNotification(kScheduleDidChangeNotice, kServiceName, {});
  globalScheduleChange_ = false;
}

void VarnixScheduler::systemClockChanged() {
  Logr::debugMessage("system clock was changed; re-evaluating scheduled run times");
  // The dates are checked against the new time before the timers that depend on them are moved.
  for (const auto& summary : actionsIndex_->actionSummaries()) summary->sanityCheck();
  timerClockShakeup();
}

void VarnixScheduler::timerClockShakeup() {
  if (stopping_) return;
  performLater(kPowerRescheduleDelay, [](VarnixScheduler& scheduler) {
    if (scheduler.powerRequests_) scheduler.powerRequests_->reschedulePower();
  });
  // Firing the rotation timer now makes logRotationTime work out its next date by the changed
  // clock.
  if (rotateLogTimer_) rotateLogTimer_.setNextFireTime(DispatchClock::now());
  if (!scheduleWatchdogTimer_) return;
  PlistDate fire = ActionSummary::now() + kClockShakeupDelay;
  // The watchdog fires two seconds from now, but never before the startup hold. At 09:00:00, a
  // hold until 09:00:30 gives 09:00:30, while one until 09:00:01 gives 09:00:02.
  if (startupScheduleHoldTime_ && *startupScheduleHoldTime_ > fire) fire = *startupScheduleHoldTime_;
  scheduleWatchdogTimer_->timer().setNextFireDate(fire);
}

PlistDictionary VarnixScheduler::volatileInfoIncludingNextExecution(bool includeNext) const {
  PlistDictionary info;
  if (!actionsIndex_) return info;
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    if (!summary->uuid()) continue;
    // The UUID is the key, so a summary without one cannot be stored, and one that has nothing to
    // report gets no entry.
    if (auto entry = summary->volatileInfoIncludingNextExecution(includeNext)) info[*summary->uuid()] = *entry;
  }
  return info;
}

void VarnixScheduler::saveVolatileInfo() {
  // Without an index the method returns before writing, so state saved earlier is not replaced by
  // an empty dictionary.
  if (!actionsIndex_) return;
  preferences().setValue(volatileInfoIncludingNextExecution(true), kVolatileInfoKey, kDomain);
  const auto hold = ActionSummary::scheduleHoldDate();
  preferences().setValue(hold ? PlistValue(*hold) : PlistValue(), kScheduleHoldKey, kDomain);
  preferences().synchronize();
}

void VarnixScheduler::saveVolatileTime() {
  saveVolatileInfo();
  // Besides saving, this gives held runs another check, in case a hold condition has ended with no
  // run finishing.
  checkHeldActions();
}

void VarnixScheduler::actionsIndexDidChangeNotification() {
  queueScheduleDidChangeNotification();
  queueWatchItemsChangedRefreshingBookmarks(false);
}

void VarnixScheduler::didChangeRepositoryReferenceForAction(const std::optional<std::string>& uuid) {
  if (!uuid || !actionsIndex_) return;
  auto summary = actionsIndex_->summaryForUUID(*uuid);
  if (!summary) return;
  auto alias = std::dynamic_pointer_cast<RepositoryAliasReference>(summary->repositoryReference());
  if (!alias) return;
  alias->resolveWithUI(false, false);
  // The action file is touched only if resolving the alias refreshed it and the summary is still
  // current.
  if (!alias->refreshed() || !summary->isCurrent()) return;
  LogLine line = Logr::debugFormat("bookmark to %s is stale", alias->url().value_or("").c_str());
  const std::string path = summary->absolutePath();
  try {
    // The action is read from its file, given the new reference and written back to the same path.
    // The notification is reached only after a successful write; a null reference or an exception
    // ends the method without it.
    auto action = ActionItem::actionItemFromFile(path);
    auto fresh = RepositoryAliasReference::referenceToURL(alias->url());
    if (!fresh) return;
    action->setRepositoryReference(fresh);
    action->writeToFile(path);
    Logr::logFormat(kLogDebug, line, "rewrote %s (%s)", path.c_str(), action->displayDescription().c_str());
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, line, e);
    return;
  }
  ActionItem::fireActionDidChangeNotification(path);
}

}  // namespace kavrell
