// SchedulerPowerRequests: the power events the scheduler asks of the machine for its
// actions (a wake before an action that asks for one; the sleep, restart or shutdown an
// action asks for after it ran) and their installation by the privileged install
// command ("power"), which replaces every event the scheduler scheduled before.
//
// Owned by the scheduler, which feeds it through its Environment (summaries, running
// actions, next execution) and calls it at each schedule-change notice (reschedulePower),
// each start and end of an action, and each sleep or wake message. Used on the main
// thread; installs run on a background queue and touch only the requests handed to them
// and the install state they share with this object, which may go before they end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "actions/ActionSummary.h"
#include "actions/StochasticIntervalTimer.h"
#include "foundation/KLException.h"
#include "ipc/ActionPowerRequest.h"
#include "platform/PlistValue.h"

namespace kavrell {

class SchedulerPowerRequests {
 public:
  static constexpr double kTimerMaximumInterval = 43200;
  static constexpr double kTimerTolerance = 20;
  static constexpr double kTimerOvershoot = 30;
  // An after-action request waits while the next action is at most this far ahead.
  static constexpr std::chrono::seconds kPostActionQuietTime{1200};
  // ... and is scheduled this long after the start of the current minute.
  static constexpr std::chrono::seconds kPostActionDelay{150};
  static constexpr int32_t kSleepRequest = 4;
  static constexpr const char* kPowerParameter = "power";
  static constexpr const char* kPowerLogParameter = "power_log";

  // Runs the install command with these parameters to its end: the exception that ended
  // it or kept it from starting, none on success; never raises. Called on the background
  // queue.
  using InstallRunner = std::function<std::optional<KLException>(const PlistDictionary& parameters)>;

  struct Environment {
    std::function<std::vector<ActionSummary::Ref>()> actionSummaries;  // required
    std::function<bool()> actionsRunning;                              // required: any running action, held or not
    std::function<std::optional<PlistDate>()> nextExecutionTime;       // required: the next scheduled action's
    // After a wake: the scheduler's clock shake-up (which calls reschedulePower 5 s later).
    std::function<void()> clockShakeup;
    // The timer found the requests changed: flag a global schedule change and queue a notice.
    std::function<void()> scheduleChanged;
    std::function<PlistDate()> clock;                  // default: the system clock
    std::function<bool()> usesAdminPrivileges;         // default: KLPath::usesPrivilegedHelper
    InstallRunner runInstall;                          // default: the privileged install command
    std::function<void(std::function<void()>)> runInBackground;  // default: the global queue of default priority
    std::function<std::unique_ptr<IntervalTimerSource>()> timerSource;  // default: the main queue's timers
  };

  explicit SchedulerPowerRequests(Environment environment);
  ~SchedulerPowerRequests();
  SchedulerPowerRequests(const SchedulerPowerRequests&) = delete;
  SchedulerPowerRequests& operator=(const SchedulerPowerRequests&) = delete;

  // One request per kind: the earliest; at one date, the one whose action sorts first.
  static std::vector<ActionPowerRequest> earliestPerKind(const std::vector<ActionPowerRequest>& candidates);
  // The before-action request of each summary that asks for one.
  static std::vector<ActionPowerRequest> beforeActionRequests(const std::vector<ActionSummary::Ref>& summaries);

  // The requests wanted now, sorted; schedules a waiting after-action request when no
  // action runs and the next one is far enough, and drops one that has expired.
  std::vector<ActionPowerRequest> powerRequests();
  // Installs the requests when they differ from those last installed (the first time
  // always, so that events an earlier run of the agent left are replaced) and arms the
  // timer for the earliest; answers whether they differed. Nothing after stop.
  bool reschedulePower();
  // The timer's target.
  void powerScheduleProbablyChangedTime();
  void installPowerRequests(const std::vector<ActionPowerRequest>& requests, bool asynchronously);

  // An action's command ended with this after-action kind: the greater one waits.
  void actionFinished(int32_t postActionKind);
  // An action starts: a scheduled after-action request waits again.
  void actionWillStart();
  // "PDPowerManagementNotification"'s message (1 will sleep, 3 has powered on).
  void powerDidChangeNotification(int64_t message);
  // The scheduler stops: the timer ends and nothing is installed any more; with rescind
  // (the agent is being uninstalled), active requests are replaced by none first.
  void stop(bool rescind);

  const std::optional<std::vector<ActionPowerRequest>>& activePowerRequests() const { return active_; }
  const std::optional<ActionPowerRequest>& postActionRequest() const { return postActionRequest_; }
  int32_t pendingPostActionRequest() const { return pendingPostActionRequest_; }
  StochasticIntervalTimer* nextPowerScheduleTimer() const { return nextPowerScheduleTimer_.get(); }

 private:
  // What an install needs; shared with the installs still running.
  struct Installer {
    std::function<bool()> usesAdminPrivileges;
    InstallRunner runInstall;
    std::atomic<bool> cannotControlPowerGiven{false};
    void install(const std::vector<ActionPowerRequest>& requests);
    void warnCannotControlPower();
  };

  PlistDate now() const { return environment_.clock(); }
  void schedulePostActionRequest();
  void dropExpiredPostActionRequest();
  void armTimer(const std::vector<ActionPowerRequest>& requests);
  void noteRepeatedMessage(int64_t message);
  void didPowerOn();

  Environment environment_;
  std::shared_ptr<Installer> installer_;
  std::optional<std::vector<ActionPowerRequest>> active_;  // none until the first install
  std::optional<ActionPowerRequest> postActionRequest_;
  int32_t pendingPostActionRequest_ = 0;
  std::unique_ptr<StochasticIntervalTimer> nextPowerScheduleTimer_;
  int64_t lastPowerMessage_ = 0;
  unsigned long powerMessageRepeats_ = 0;
  bool stopped_ = false;
};

}  // namespace kavrell
