/*
 * Follows the scheduler's comings and goings and keeps the hold date in step with them.
 * Switchboard blocks do no work themselves: they queue a call on the main queue, which reaches the
 * link through a shared holder. A publication leads to a question about the hold time, then to
 * setHoldDate, then to the local notification; a hold notice goes straight to setHoldDate.
 * Questions pass through askScheduler, which turns failures into debug log lines, so callers see
 * only a default answer.
 */
#include "monitor/model/MonitorSchedulerLink.h"

#include "foundation/Logr.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

// Asks the scheduler once; a silent or absent scheduler is only logged.
bool askScheduler(KLConnection& scheduler, const char* what, const std::function<void(SchedulingProxy&)>& ask) {
  try {
    std::optional<KLException> error;
    const bool answered = scheduler.performSynchronousBlock(
        [&](const RemoteProxy& remote) {
          SchedulingProxy proxy(remote);
          ask(proxy);
        },
        &error);
    if (!answered && error) Logr::log(kLogDebug, Logr::log(kLogDebug, what), *error);
    return answered;
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, Logr::log(kLogDebug, what), e);
    return false;
  }
}

}  // namespace

MonitorSchedulerLink::MonitorSchedulerLink(std::shared_ptr<KLConnection> scheduler, Hooks hooks)
    : scheduler_(std::move(scheduler)), hooks_(std::move(hooks)), alive_(std::make_shared<Alive>(Alive{this})) {}

MonitorSchedulerLink::~MonitorSchedulerLink() { stop(); }

void MonitorSchedulerLink::initializeScheduler(const std::shared_ptr<KLSwitchboardConnection>& switchboard) {
  if (!switchboard) return;
  switchboard_ = switchboard;
  // The blocks hold the holder weakly and test its link again on the main queue, so work queued
  // before stop() or the destructor finds nothing to call and is dropped.
  std::weak_ptr<Alive> alive = alive_;
  auto onMain = [alive](std::function<void(MonitorSchedulerLink&)> work) {
    DispatchQueue::main().async([alive, work = std::move(work)] {
      if (auto link = alive.lock(); link && link->link) work(*link->link);
    });
  };
  try {
    switchboard->addObserver(
        kProcessObserverID, kSchedulerName, [onMain] { onMain([](MonitorSchedulerLink& link) { link.schedulerWasPublished(); }); },
        [onMain] { onMain([](MonitorSchedulerLink& link) { link.schedulerWasRedacted(); }); });
    switchboard->addObserver(kHoldObserverID, kHoldNotice, std::nullopt,
                             [onMain](const std::optional<std::string>&, const PlistDictionary& info) {
                               auto found = info.find("hold");
                               PlistValue hold = found == info.end() ? PlistValue() : found->second;
                               onMain([hold](MonitorSchedulerLink& link) { link.holdDateDidChange(hold); });
                             });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, Logr::log(kLogDebug, "The scheduler cannot be watched"), e);
  }
}

void MonitorSchedulerLink::stop() {
  // The link is cleared before the observers are removed, so notices already under way do nothing
  // even if a removal raises. Nothing sets it back: a stopped link cannot be started again. A
  // second call, such as the destructor's, finds no switchboard and is harmless.
  if (alive_) alive_->link = nullptr;
  if (auto switchboard = switchboard_.lock()) {
    try {
      switchboard->removePublishedObserver(kProcessObserverID, kSchedulerName);
      switchboard->removeObserver(kHoldObserverID);
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
  }
  switchboard_.reset();
}

void MonitorSchedulerLink::schedulerWasPublished() {
  // The hook runs before the hold time is asked for, and the notification goes out last, so its
  // observers already see the new hold date.
  if (hooks_.schedulerAppeared) hooks_.schedulerAppeared();
  std::optional<double> hold = queryHoldTime();
  std::optional<PlistDate> date;
  if (hold) {
    std::optional<PlistDate> when = dateFromReferenceInterval(*hold);
    // Only a time later than now holds: with now at 800,000,000 seconds, 800,003,600 holds while 0
    // or 800,000,000 does not. In that case, or without an answer, date stays empty and clears an
    // earlier hold.
    if (when && *when > now()) date = when;
  }
  setHoldDate(date);
  NotificationCenter::defaultCenter().post(kDidConnectNotification, static_cast<const void*>(this));
}

void MonitorSchedulerLink::schedulerWasRedacted() {
  // Observers are told before the connection is dropped. The hold date stays as it is until a
  // notice or the next publication replaces it.
  NotificationCenter::defaultCenter().post(kDidDisconnectNotification, static_cast<const void*>(this));
  if (scheduler_) {
    try {
      scheduler_->disconnect();
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
  }
}

void MonitorSchedulerLink::holdDateDidChange(const PlistValue& hold) {
  // A value of another type counts as no hold. A date is taken as sent, without comparing it with
  // now.
  const PlistDate* date = hold.date();
  setHoldDate(date ? std::optional<PlistDate>(*date) : std::nullopt);
}

void MonitorSchedulerLink::setHoldDate(std::optional<PlistDate> date) {
  holdDate_ = date;
  // The hook runs on each call, even when the held state is the same as before.
  if (hooks_.showHeld) hooks_.showHeld(holdDate_.has_value());
}

bool MonitorSchedulerLink::connected() const { return scheduler_ && scheduler_->connected(); }

std::optional<double> MonitorSchedulerLink::queryHoldTime() {
  if (!scheduler_) return std::nullopt;
  // The holder is shared with the reply block, so a reply that comes after the wait has ended
  // still has somewhere valid to write.
  auto answer = std::make_shared<std::optional<double>>();
  askScheduler(*scheduler_, "The scheduler's hold time went unanswered",
               [answer](SchedulingProxy& proxy) { proxy.queryHoldTimeWithReply([answer](double time) { *answer = time; }); });
  return *answer;
}

PlistDictionary MonitorSchedulerLink::queryNextScheduledActionInfo() {
  if (!scheduler_) return {};
  // As with the hold time, the reply block shares ownership of the answer; without a reply it
  // stays an empty dictionary.
  auto answer = std::make_shared<PlistDictionary>();
  askScheduler(*scheduler_, "The scheduler's next action went unanswered", [answer](SchedulingProxy& proxy) {
    proxy.queryNextScheduledActionInfoWithReply([answer](PlistDictionary info) { *answer = std::move(info); });
  });
  return *answer;
}

}  // namespace kavrell
