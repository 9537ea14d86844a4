/*
 * Works out which power requests the scheduler's actions need and hands them to the privileged
 * install command. reschedulePower gathers the earliest request of each kind before actions, adds
 * at most one request for after them, and installs the list only if it differs from the active
 * one. A finished action leaves a pending kind, which gets a date once nothing runs and no action
 * is near; a starting action turns it back into a pending kind. A timer set by the first request
 * repeats the calculation.
 */
#include "scheduler/SchedulerPowerRequests.h"

#include <algorithm>
#include <map>
#include <utility>

#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "scheduler/PDPowerManagement.h"
#include "scheduler/PrivilegedInstall.h"

namespace kavrell {

namespace {

constexpr const char* kMethodName = "-[VarnixScheduler powerRequests]";

// Empty callbacks are filled in so that later code can call them unchecked. The action summaries,
// the running state and the next execution time get no default here and must come from the caller.
SchedulerPowerRequests::Environment withDefaults(SchedulerPowerRequests::Environment environment) {
  if (!environment.clockShakeup) environment.clockShakeup = [] {};
  if (!environment.scheduleChanged) environment.scheduleChanged = [] {};
  if (!environment.clock) environment.clock = [] { return std::chrono::system_clock::now(); };
  if (!environment.usesAdminPrivileges) environment.usesAdminPrivileges = [] { return KLPath::usesPrivilegedHelper(); };
  if (!environment.runInstall) environment.runInstall = runPrivilegedInstall;
  if (!environment.runInBackground) {
    environment.runInBackground = [](std::function<void()> work) {
      DispatchQueue::global(DispatchPriority::Default).async(std::move(work));
    };
  }
  if (!environment.timerSource) {
    environment.timerSource = [] { return std::make_unique<DispatchIntervalTimerSource>(DispatchQueue::main()); };
  }
  return environment;
}

// The ties of one kind go to the action that sorts first (none before any).
bool isBetterOfItsKind(const ActionPowerRequest& candidate, const ActionPowerRequest& kept) {
  if (candidate.date() != kept.date()) return candidate.date() < kept.date();
  return candidate.actionUUID() < kept.actionUUID();
}

// Rounds down, so 10:15:42 becomes 10:15:00.
PlistDate startOfMinute(PlistDate date) {
  return PlistDate(std::chrono::floor<std::chrono::minutes>(date.time_since_epoch()));
}

}  // namespace

SchedulerPowerRequests::SchedulerPowerRequests(Environment environment)
    : environment_(withDefaults(std::move(environment))), installer_(std::make_shared<Installer>()) {
  // The installer gets its own copies of these callbacks, so background work needs nothing from
  // this object.
  installer_->usesAdminPrivileges = environment_.usesAdminPrivileges;
  installer_->runInstall = environment_.runInstall;
}

SchedulerPowerRequests::~SchedulerPowerRequests() = default;

std::vector<ActionPowerRequest> SchedulerPowerRequests::earliestPerKind(
    const std::vector<ActionPowerRequest>& candidates) {
  // Keyed by kind, so two requests of one kind at 08:00 and 07:30 leave only the one at 07:30.
  std::map<int32_t, ActionPowerRequest> kept;
  for (const auto& candidate : candidates) {
    auto found = kept.find(candidate.request());
    if (found == kept.end()) {
      kept.emplace(candidate.request(), candidate);
    } else if (isBetterOfItsKind(candidate, found->second)) {
      found->second = candidate;
    }
  }
  std::vector<ActionPowerRequest> requests;
  for (const auto& [kind, request] : kept) requests.push_back(request);
  return requests;
}

std::vector<ActionPowerRequest> SchedulerPowerRequests::beforeActionRequests(
    const std::vector<ActionSummary::Ref>& summaries) {
  std::vector<ActionPowerRequest> requests;
  for (const auto& summary : summaries) {
    auto date = summary->preActionPowerRequestDate();
    if (!date) continue;
    auto request = ActionPowerRequest::make(date, summary->preActionPowerRequest(), summary->uuid());
    // A summary may have a date and still make no request; such results are dropped.
    if (request) requests.push_back(*request);
  }
  return requests;
}

std::vector<ActionPowerRequest> SchedulerPowerRequests::powerRequests() {
  auto requests = earliestPerKind(beforeActionRequests(environment_.actionSummaries()));
  // The pending kind is turned into a dated request before the expiry check and the merge, so it
  // appears in this very list.
  if (pendingPostActionRequest_ != 0 && !environment_.actionsRunning()) schedulePostActionRequest();
  dropExpiredPostActionRequest();
  if (postActionRequest_) requests.push_back(*postActionRequest_);
  // Sorting gives equal sets of requests an equal order, which the comparison in reschedulePower
  // needs, and armTimer takes the first entry.
  std::sort(requests.begin(), requests.end());
  return requests;
}

// The machine is put to sleep (or restarted, or shut down) only when no action is due
// soon; a missing next action counts as due now.
void SchedulerPowerRequests::schedulePostActionRequest() {
  const PlistDate now = this->now();
  const PlistDate next = environment_.nextExecutionTime().value_or(now);
  // Returning here leaves the pending kind in place, so the next calculation tries again. With no
  // next action the gap is 0, which always ends here, as does a gap of exactly the quiet time.
  if (next - now <= kPostActionQuietTime) return;
  // A request still scheduled is replaced only by a greater kind (shutdown over restart
  // over sleep).
  const int32_t kind = std::max(pendingPostActionRequest_, postActionRequest_ ? postActionRequest_->request() : 0);
  // The delay counts from the start of the current minute, so the real wait can be almost a minute
  // shorter than the delay.
  postActionRequest_ = ActionPowerRequest::make(startOfMinute(now) + kPostActionDelay, kind, std::nullopt);
  pendingPostActionRequest_ = 0;
}

void SchedulerPowerRequests::dropExpiredPostActionRequest() {
  // A request dated exactly now is still kept.
  if (!postActionRequest_ || postActionRequest_->date() >= now()) return;
  Logr::debugFormat("%s pending power request %s expired", kMethodName, postActionRequest_->description().c_str());
  postActionRequest_.reset();
}

bool SchedulerPowerRequests::reschedulePower() {
  if (stopped_) return false;
  auto requests = powerRequests();
  // Before the first installation active_ has no value and equals no list, so even an empty list
  // is installed once and clears what an earlier scheduler left.
  if (active_ == requests) return false;
  installPowerRequests(requests, true);
  active_ = requests;
  // An empty list has no first request to set the timer by.
  if (!requests.empty()) armTimer(requests);
  return true;
}

void SchedulerPowerRequests::armTimer(const std::vector<ActionPowerRequest>& requests) {
  // The timer is made once and then only moved. Its callback holds a plain this, so the timer must
  // not outlive the object.
  if (!nextPowerScheduleTimer_) {
    nextPowerScheduleTimer_ =
        std::make_unique<StochasticIntervalTimer>(kTimerMaximumInterval, kTimerTolerance, kTimerOvershoot,
                                                  [this] { powerScheduleProbablyChangedTime(); },
                                                  environment_.timerSource());
  }
  nextPowerScheduleTimer_->fireNoLaterThan(requests.front().date());
}

void SchedulerPowerRequests::powerScheduleProbablyChangedTime() {
  // The change is announced only when a new list was really installed, not on every firing.
  if (reschedulePower()) environment_.scheduleChanged();
}

void SchedulerPowerRequests::installPowerRequests(const std::vector<ActionPowerRequest>& requests,
                                                  bool asynchronously) {
  if (!asynchronously) {
    installer_->install(requests);
    return;
  }
  // The closure holds the installer and a copy of the requests, so an installation under way
  // survives the destruction of this object.
  environment_.runInBackground([installer = installer_, requests] { installer->install(requests); });
}

void SchedulerPowerRequests::Installer::install(const std::vector<ActionPowerRequest>& requests) {
  if (!usesAdminPrivileges()) {
    warnCannotControlPower();
    return;
  }
  LogLine powerLog = Logr::rootLogLine()->next();
  PlistDictionary parameters{{kPowerParameter, PlistValue(encodePowerRequests(requests))},
                             {kPowerLogParameter, PlistValue(powerLog->archive())}};
  if (auto failure = runInstall(parameters)) {
    Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, "Failed to run privileged install command", &*failure);
  }
  // Reset after each attempt with privileges, even a failed one, so losing them later brings the
  // warning again.
  cannotControlPowerGiven = false;
}

void SchedulerPowerRequests::Installer::warnCannotControlPower() {
  // Setting and testing the flag in one step lets just one of several background installations
  // give the warning.
  if (cannotControlPowerGiven.exchange(true)) return;
  LogLine line = Logr::log(kLogCaution, "Scheduler cannot control power");
  Logr::log(kLogDetails, line, "Action requests for power management (Sleep, Wake, and so on) cannot be fulfilled");
  Logr::log(kLogSubrosa, line, "help", PlistValue("prefsauthorization"));
}

void SchedulerPowerRequests::actionFinished(int32_t postActionKind) {
  // The greater kind wins: a sleep asked for after a shutdown leaves the shutdown pending.
  pendingPostActionRequest_ = std::max(pendingPostActionRequest_, postActionKind);
}

void SchedulerPowerRequests::actionWillStart() {
  if (!postActionRequest_) return;
  // The dated request becomes a pending kind again, so powerRequests leaves it out while the
  // action runs and gives it a new date afterwards.
  pendingPostActionRequest_ = std::max(pendingPostActionRequest_, postActionRequest_->request());
  postActionRequest_.reset();
}

void SchedulerPowerRequests::powerDidChangeNotification(int64_t message) {
  // A repeated message is only counted, so a second wake message in a row does not run didPowerOn
  // again.
  if (message == lastPowerMessage_) {
    ++powerMessageRepeats_;
    return;
  }
  if (powerMessageRepeats_ > 1) Logr::debugFormat("%lu consecutive notifications", powerMessageRepeats_);
  if (message == PDPowerManagement::kMessageWillSleep) Logr::debugMessage("Power Management will go to sleep");
  if (message == PDPowerManagement::kMessageHasPoweredOn) didPowerOn();
  powerMessageRepeats_ = 0;
  lastPowerMessage_ = message;
}

// A wake ends the purpose of a sleep still to come; a restart or shutdown stays.
void SchedulerPowerRequests::didPowerOn() {
  Logr::debugMessage("Power Management did power on");
  if (pendingPostActionRequest_ == kSleepRequest) pendingPostActionRequest_ = 0;
  if (postActionRequest_ && postActionRequest_->request() == kSleepRequest) postActionRequest_.reset();
  environment_.clockShakeup();
}

void SchedulerPowerRequests::stop(bool rescind) {
  nextPowerScheduleTimer_.reset();
  // From here on reschedulePower does nothing, so no new list can follow the rescinding one.
  stopped_ = true;
  // If nothing was installed, or the installed list was empty, there is nothing to rescind.
  if (!rescind || !active_ || active_->empty()) return;
  Logr::log(kLogMinutia, "Rescinding all pending power management requests");
  // Installed synchronously, so the attempt is over before stop returns.
  installPowerRequests({}, false);
  active_ = std::vector<ActionPowerRequest>{};
}

}  // namespace kavrell
