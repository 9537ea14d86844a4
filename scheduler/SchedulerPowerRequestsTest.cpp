// The scheduler's power requests on a hand-moved clock with a recording install run: one
// request per kind, the after-action request from waiting to scheduled to gone, the
// install only of a changed set, the warning without administrator privileges, and the
// rescinding of every request when the agent is uninstalled.
#include "scheduler/SchedulerPowerRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/ActionDailySchedule.h"
#include "actions/testing/ActionsFolder.h"
#include "actions/testing/ManualTimerSource.h"
#include "actions/testing/ScheduleTestCalendar.h"
#include "foundation/testing/TestSupport.h"
#include "processing/testing/WalkRecorder.h"
#include "scheduler/PDPowerManagement.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimerSource;
using testing::occurrences;

// The numbers carry meaning here: the greater after-action kind wins, so a shutdown (6) outranks a
// restart (5) and a restart a sleep (4). The two wake kinds are asked for before an action, the
// other three after it.
constexpr int32_t kWake = 1;
constexpr int32_t kWakeOrPowerUp = 2;
constexpr int32_t kSleep = 4;
constexpr int32_t kRestart = 5;
constexpr int32_t kShutdown = 6;

// Dereferences the result of make unchecked, so pass only a date and kind that make accepts.
ActionPowerRequest request(PlistDate date, int32_t kind, std::optional<std::string> action = {}) {
  return *ActionPowerRequest::make(date, kind, std::move(action));
}

// Tests steer the object through the plain fields below, which the environment's functions read
// again at each call. A change to running_ or next_ therefore counts from the next call on,
// without building a new object.
class SchedulerPowerRequestsTest : public ::testing::Test {
 protected:
  // Built at first use, so a test can set the fields beforehand. After power_.reset() the next
  // call gives a fresh object, while the counters, the installs and the log keep what they had.
  SchedulerPowerRequests& power() {
    if (!power_) power_ = std::make_unique<SchedulerPowerRequests>(environment());
    return *power_;
  }
  SchedulerPowerRequests::Environment environment() {
    SchedulerPowerRequests::Environment environment;
    environment.actionSummaries = [this] { return summaries_; };
    environment.actionsRunning = [this] { return running_; };
    environment.nextExecutionTime = [this] { return next_; };
    environment.clockShakeup = [this] { ++shakeups_; };
    environment.scheduleChanged = [this] { ++scheduleChanges_; };
    environment.clock = [this] { return now(); };
    environment.usesAdminPrivileges = [this] { return privileged_; };
    // The attempt is recorded before the outcome is returned, so a failing install counts in
    // installs_ too.
    environment.runInstall = [this](const PlistDictionary& parameters) {
      installs_.push_back(parameters);
      return installFailure_;
    };
    // Runs the work inline: an asynchronous install has ended when reschedulePower returns, and
    // backgroundRuns_ alone tells it from a synchronous one.
    environment.runInBackground = [this](std::function<void()> work) {
      ++backgroundRuns_;
      work();
    };
    // Ownership of the source goes to the caller and timer_ merely borrows it. A test that drops
    // the object after a timer was armed must clear timer_ before the clock is read again.
    environment.timerSource = [this] {
      auto source = std::make_unique<ManualTimerSource>(now_);
      timer_ = source.get();
      return source;
    };
    return environment;
  }
  // While advance moves the timer source, now_ still holds the old time. Code run by a firing must
  // see the source's clock, or a request due by then would look as if it were still to come.
  PlistDate now() const { return timer_ ? timer_->now() : now_; }
  // Both clocks move by the same amount. A source starts at now_, so the two agree again after
  // each call, and a source made later starts at the right time.
  void advance(PlistDate::duration by) {
    if (timer_) timer_->advance(by);
    now_ += by;
  }
  // The "power" value of each install, decoded.
  std::vector<std::vector<ActionPowerRequest>> installedSets() const {
    std::vector<std::vector<ActionPowerRequest>> sets;
    for (const auto& parameters : installs_) sets.push_back(decodePowerRequests(parameters.at("power")));
    return sets;
  }
  // An after-action request of that kind scheduled now (nothing runs, the next action is far).
  ActionPowerRequest scheduleAfterAction(int32_t kind) {
    // Two hours is well beyond the 1200 s quiet time. actionFinished just leaves the kind waiting;
    // it is the powerRequests call that turns it into a dated request, and it needs running_ to be
    // false.
    next_ = now() + 2h;
    power().actionFinished(kind);
    power().powerRequests();
    EXPECT_TRUE(power().postActionRequest().has_value());
    // The fallback keeps a failed expectation from dereferencing an empty optional; the test is
    // marked as failed already.
    return power().postActionRequest().value_or(request(now(), kind));
  }
  std::string logText() { return log_.logger()->text(); }

  testing::SharedCaptureLogr log_;
  // 12:00:40 UTC: an after-action request falls on 12:02:30.
  PlistDate now_ = std::chrono::system_clock::from_time_t(1781265600) + 40s;
  // Null until the object first asks for a timer source; until then now_ alone is the clock.
  ManualTimerSource* timer_ = nullptr;
  std::vector<ActionSummary::Ref> summaries_;
  bool running_ = false;
  // Empty means that no action is scheduled, and then an after-action request keeps waiting.
  std::optional<PlistDate> next_;
  bool privileged_ = true;
  std::optional<KLException> installFailure_;
  std::vector<PlistDictionary> installs_;
  int shakeups_ = 0;
  int scheduleChanges_ = 0;
  int backgroundRuns_ = 0;
  std::unique_ptr<SchedulerPowerRequests> power_;
};

TEST_F(SchedulerPowerRequestsTest, OneRequestPerKindTheEarliestAndAtOneDateTheFirstAction) {
  const PlistDate at = now_ + 1h;
  struct Case {
    const char* name;
    std::vector<ActionPowerRequest> candidates;
    std::vector<ActionPowerRequest> kept;
  };
  // In the last case the wake at +60 s stands before the wake-or-power-up request at +0 s: the
  // kept requests are compared in order, and that order is not by date.
  const Case cases[] = {
      {"none", {}, {}},
      {"earlier wins", {request(at + 60s, kWake, "A"), request(at, kWake, "B")}, {request(at, kWake, "B")}},
      {"tie goes to the first action",
       {request(at, kWake, "B"), request(at, kWake, "A"), request(at, kWake, "C")},
       {request(at, kWake, "A")}},
      {"each kind kept",
       {request(at + 60s, kWake, "A"), request(at, kWakeOrPowerUp, "B"), request(at + 30s, kWakeOrPowerUp, "A")},
       {request(at + 60s, kWake, "A"), request(at, kWakeOrPowerUp, "B")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SchedulerPowerRequests::earliestPerKind(c.candidates), c.kept);
  }
}

TEST_F(SchedulerPowerRequestsTest, SummariesThatAskToWakeGiveOneRequestPerKind) {
  // Schedule hours are local times, so the zone is pinned to UTC to match now_.
  ScopedCalendarSettings calendar("UTC");
  testing::FixedSummaryClock summaryClock(now_);
  testing::ActionsFolder folder;
  // Writes an action file and reads it back as a summary, so the before-action kind has to survive
  // the trip through the file.
  auto daily = [&](const std::string& name, int hour, int32_t preKind) {
    auto schedule = std::make_shared<ActionDailySchedule>();
    schedule->setHour(hour);
    schedule->setMinute(0);
    schedule->setPreActionPowerRequest(preKind);
    auto item = folder.item([&](ActionItem& action) { action.setSchedule(schedule); });
    folder.write(name, *item);
    return ActionSummary::make(name);
  };
  // The daily action at 14:00 is the earliest but has kind 0, so it must add no request.
  summaries_ = {daily("a.klaction", 15, kWake), daily("b.klaction", 15, kWake), daily("c.klaction", 17, kWakeOrPowerUp),
                daily("d.klaction", 14, 0)};
  // The two wakes at 15:00 tie, and the tie goes to the lower uuid, whichever file it belongs to.
  const std::string first = std::min(*summaries_[0]->uuid(), *summaries_[1]->uuid());
  const PlistDate three = localDate(2026, 6, 12, 15, 0);
  // At 12:00:40 the runs at 15:00 and 17:00 are still to come today; with a later now_ the
  // expected dates would be a day off.
  ASSERT_LT(now_, three - 1h);
  // The lead differs by kind: 20 s for a wake, giving 14:59:40, and 120 s for a wake or power-up,
  // giving 16:58:00.
  EXPECT_EQ(power().powerRequests(),
            (std::vector{request(three - 20s, kWake, first), request(three + 2h - 120s, kWakeOrPowerUp,
                                                                     *summaries_[2]->uuid())}));
}

TEST_F(SchedulerPowerRequestsTest, AfterActionRequestWaitsIsScheduledAndExpires) {
  next_ = now() + 2h;
  running_ = true;
  power().actionFinished(kSleep);
  EXPECT_TRUE(power().powerRequests().empty());  // an action still runs
  EXPECT_EQ(power().pendingPostActionRequest(), kSleep);

  running_ = false;
  // Counted from the start of the minute: 12:00:40 goes back to 12:00:00, and 150 s more give
  // 12:02:30.
  const auto scheduled = request(now_ - 40s + 150s, kSleep);
  EXPECT_EQ(power().powerRequests(), std::vector{scheduled});
  EXPECT_EQ(power().postActionRequest(), scheduled);
  EXPECT_EQ(power().pendingPostActionRequest(), 0);
  EXPECT_EQ(power().powerRequests(), std::vector{scheduled});  // scheduled once, not moved

  power().actionWillStart();  // another run: it waits again
  EXPECT_FALSE(power().postActionRequest());
  EXPECT_EQ(power().pendingPostActionRequest(), kSleep);
  running_ = true;
  EXPECT_TRUE(power().powerRequests().empty());

  running_ = false;
  // At 12:10:40 the next action, at 14:00:40, is still far enough ahead for the waiting sleep to
  // be scheduled anew, now for 12:12:30.
  advance(10min);
  const auto again = request(now() - 40s + 150s, kSleep);
  EXPECT_EQ(power().powerRequests(), std::vector{again});
  // From 12:10:40 to 12:12:31, one second past the request's date.
  advance(111s);
  EXPECT_TRUE(power().powerRequests().empty());
  EXPECT_FALSE(power().postActionRequest());
  // The sleep was scheduled twice but expired once, so a count of one ties this line to the
  // expiry.
  EXPECT_EQ(occurrences(logText(), "#debug# -[VarnixScheduler powerRequests] pending power request "), 1u)
      << logText();
  EXPECT_EQ(occurrences(logText(), " expired ["), 1u);
}

// The limit itself still waits: 1200 s is not enough, 1201 s is. A missing or past next action
// holds the request back as well, and a held request stays pending instead of being lost.
TEST_F(SchedulerPowerRequestsTest, AfterActionRequestOnlyWhenTheNextActionIsMoreThan1200SecondsAway) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> nextIn;
    bool running;
    bool scheduled;
  };
  const Case cases[] = {
      {"no next action", std::nullopt, false, false}, {"next in 10 min", 600s, false, false},
      {"next in 1200 s", 1200s, false, false},        {"next in 1201 s", 1201s, false, true},
      {"next in 2 h", 7200s, false, true},            {"next in 2 h, one runs", 7200s, true, false},
      {"next passed", -60s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object, or the restart left waiting by the case before would still be there.
    power_.reset();
    running_ = c.running;
    next_.reset();
    if (c.nextIn) next_ = now() + *c.nextIn;
    power().actionFinished(kRestart);
    auto requests = power().powerRequests();
    EXPECT_EQ(requests.size(), c.scheduled ? 1u : 0u);
    EXPECT_EQ(power().pendingPostActionRequest(), c.scheduled ? 0 : kRestart);
    if (c.scheduled) {
      EXPECT_EQ(requests[0], request(now_ + 110s, kRestart));
      // The delay runs from the start of the minute, so the time left depends on the second: 150 s
      // at :00, 110 s at :40, just over 90 s at the minute's end.
      EXPECT_GE(requests[0].date() - now(), 90s);
      EXPECT_LE(requests[0].date() - now(), 150s);
    }
  }
}

TEST_F(SchedulerPowerRequestsTest, TheGreaterAfterActionKindWaits) {
  struct Case {
    std::vector<int32_t> finished;
    int32_t waiting;
  };
  // An action that ends with kind 0 asks for nothing and does not clear what waits: restart, then
  // 0, leaves the restart.
  const Case cases[] = {{{kSleep, kRestart}, kRestart}, {{kShutdown, kSleep}, kShutdown}, {{kRestart, 0}, kRestart},
                        {{0}, 0}};
  for (const Case& c : cases) {
    power_.reset();
    running_ = true;
    for (int32_t kind : c.finished) power().actionFinished(kind);
    EXPECT_EQ(power().pendingPostActionRequest(), c.waiting);
  }
  // A run starting while a shutdown is scheduled and ending with a sleep keeps the shutdown.
  power_.reset();
  running_ = false;
  scheduleAfterAction(kShutdown);
  power().actionWillStart();
  power().actionFinished(kSleep);
  EXPECT_EQ(power().pendingPostActionRequest(), kShutdown);
}

TEST_F(SchedulerPowerRequestsTest, AWakeDropsASleepToComeButNotARestartOrShutdown) {
  struct Case {
    const char* name;
    int32_t kind;
    bool scheduled;  // else waiting
    bool kept;
  };
  const Case cases[] = {
      {"scheduled sleep", kSleep, true, false},     {"scheduled shutdown", kShutdown, true, true},
      {"waiting sleep", kSleep, false, false},      {"waiting restart", kRestart, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_.reset();
    shakeups_ = 0;
    if (c.scheduled) {
      scheduleAfterAction(c.kind);
    } else {
      // Without a powerRequests call the kind stays waiting and gets no date.
      power().actionFinished(c.kind);
    }
    power().powerDidChangeNotification(PDPowerManagement::kMessageWillSleep);
    power().powerDidChangeNotification(PDPowerManagement::kMessageHasPoweredOn);
    EXPECT_EQ(power().postActionRequest().has_value(), c.scheduled && c.kept);
    // A kept request stays in the state it was in: a scheduled one does not fall back to waiting,
    // nor does the wake schedule a waiting one.
    EXPECT_EQ(power().pendingPostActionRequest(), !c.scheduled && c.kept ? c.kind : 0);
    EXPECT_EQ(shakeups_, 1);
  }
}

TEST_F(SchedulerPowerRequestsTest, RepeatedPowerMessagesAreCountedAndLoggedOnce) {
  // The first 1 logs the sleep and the next two are counted. The first 3 ends that run, so "2
  // consecutive" is logged, then the power-on with its shake-up. The second 3 is a lone repeat,
  // and the last 1 logs the second sleep.
  for (int64_t message : {1, 1, 1, 3, 3, 1}) power().powerDidChangeNotification(message);
  const std::string text = logText();
  EXPECT_EQ(occurrences(text, "#debug# Power Management will go to sleep ["), 2u) << text;
  EXPECT_EQ(occurrences(text, "#debug# Power Management did power on ["), 1u) << text;
  EXPECT_EQ(occurrences(text, "#debug# 2 consecutive notifications ["), 1u) << text;
  EXPECT_EQ(occurrences(text, "consecutive"), 1u) << text;  // one repeat is not worth a line
  EXPECT_EQ(shakeups_, 1);
}

TEST_F(SchedulerPowerRequestsTest, OnlyAChangedSetIsInstalledAndTheTimerFollowsTheEarliest) {
  EXPECT_TRUE(power().reschedulePower());  // the first set replaces what an earlier run left
  EXPECT_FALSE(power().reschedulePower());
  // One install of an empty set, not zero installs.
  EXPECT_EQ(installedSets(), (std::vector<std::vector<ActionPowerRequest>>{{}}));
  EXPECT_EQ(power().nextPowerScheduleTimer(), nullptr);  // nothing to watch

  // This schedules the shutdown without installing it; the install comes with the next
  // reschedulePower.
  const auto shutdown = scheduleAfterAction(kShutdown);
  EXPECT_TRUE(power().reschedulePower());
  EXPECT_FALSE(power().reschedulePower());
  EXPECT_EQ(installedSets(), (std::vector<std::vector<ActionPowerRequest>>{{}, {shutdown}}));
  EXPECT_EQ(backgroundRuns_, 2);
  // A reference into installs_, which the next install may reallocate; use it before the clock is
  // advanced below.
  const PlistDictionary& parameters = installs_.back();
  ASSERT_TRUE(parameters.at("power_log").isDictionary());
  EXPECT_NE(LogLineIdent::unarchive(*parameters.at("power_log").dictionary()), nullptr);
  ASSERT_NE(timer_, nullptr);
  // The timer is set 30 s behind the request (kTimerOvershoot), 12:03:00 for a shutdown at
  // 12:02:30, so that the request has passed when it fires.
  EXPECT_EQ(timer_->nextFireDate(), shutdown.date() + 30s);

  // The wanted set is now empty while the shutdown is still the active one; that difference brings
  // the third install and one schedule change.
  advance(shutdown.date() + 30s - now());  // the timer finds the request expired
  EXPECT_EQ(timer_->firings.size(), 1u);
  EXPECT_EQ(installedSets().back(), std::vector<ActionPowerRequest>{});
  EXPECT_EQ(scheduleChanges_, 1);
  // Twelve hours are the 43200 s of kTimerMaximumInterval, by which the timer has fired once more.
  // The set is empty as before, so neither count grows.
  advance(12h);  // a firing that changes nothing posts nothing
  EXPECT_EQ(timer_->firings.size(), 2u);
  EXPECT_EQ(installs_.size(), 3u);
  EXPECT_EQ(scheduleChanges_, 1);
}

TEST_F(SchedulerPowerRequestsTest, WithoutAdministratorPrivilegesNothingIsInstalledAndOneCautionIsLogged) {
  privileged_ = false;
  // True although nothing is installed: the answer tells whether the set differed, not whether an
  // install succeeded.
  EXPECT_TRUE(power().reschedulePower());
  scheduleAfterAction(kSleep);
  EXPECT_TRUE(power().reschedulePower());
  EXPECT_TRUE(installs_.empty());
  std::string text = logText();
  EXPECT_EQ(occurrences(text, "Caution Scheduler cannot control power ["), 1u) << text;
  EXPECT_EQ(occurrences(text, "Details Action requests for power management (Sleep, Wake, and so on) cannot be "
                              "fulfilled ["),
            1u)
      << text;
  EXPECT_EQ(occurrences(text, "Subrosa help"), 1u) << text;
  EXPECT_EQ(occurrences(text, "prefsauthorization"), 1u) << text;

  privileged_ = true;  // a privileged install gives the warning back
  // Calls the install directly, since reschedulePower would skip a set that has not changed.
  power().installPowerRequests({}, false);
  privileged_ = false;
  power().installPowerRequests({}, false);
  EXPECT_EQ(installs_.size(), 1u);
  EXPECT_EQ(occurrences(logText(), "Caution Scheduler cannot control power ["), 2u);
}

TEST_F(SchedulerPowerRequestsTest, AFailedInstallIsLoggedAndItsSetStaysActive) {
  installFailure_ = KLException("Process", "Failed to start privileged helper");
  const auto restart = scheduleAfterAction(kRestart);
  EXPECT_TRUE(power().reschedulePower());
  EXPECT_FALSE(power().reschedulePower());  // not retried until the set changes
  EXPECT_EQ(installs_.size(), 1u);
  // The active set is what was last asked for, even when its install failed, which is why the
  // second call above finds no difference.
  EXPECT_EQ(power().activePowerRequests(), std::vector{restart});
  EXPECT_EQ(occurrences(logText(), "Failure Failed to run privileged install command ["), 1u) << logText();
  EXPECT_NE(logText().find("Failed to start privileged helper"), std::string::npos);
}

TEST_F(SchedulerPowerRequestsTest, UninstallingRescindsActiveRequestsAtOnceAndStopsInstalling) {
  struct Case {
    const char* name;
    bool rescind;
    bool requests;
    bool installs;
  };
  const Case cases[] = {
      {"uninstall with requests", true, true, true},
      {"uninstall without requests", true, false, false},
      {"plain stop", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    power_.reset();
    // The old source belonged to the object just dropped; with timer_ left set, now() would read
    // through a dangling pointer.
    timer_ = nullptr;
    installs_.clear();
    if (c.requests) scheduleAfterAction(kShutdown);
    // The first call installs even an empty set, so each case has exactly one install before stop.
    power().reschedulePower();
    const int background = backgroundRuns_;
    // The log runs on across the cases, so the count before stop is the base for the comparison
    // after it.
    const size_t rescinds = occurrences(logText(), "Minutia Rescinding all pending power management requests [");
    power().stop(c.rescind);
    // A second install needs both rescind and active requests: with an empty active set there is
    // nothing to replace, and a plain stop leaves the installed events in place.
    EXPECT_EQ(installs_.size(), c.installs ? 2u : 1u);
    if (c.installs) {
      EXPECT_EQ(installedSets().back(), std::vector<ActionPowerRequest>{});
    }
    EXPECT_EQ(backgroundRuns_, background);  // the rescind waits for its end
    EXPECT_EQ(occurrences(logText(), "Minutia Rescinding all pending power management requests ["),
              rescinds + (c.installs ? 1 : 0));
    EXPECT_EQ(power().nextPowerScheduleTimer(), nullptr);
    // A new after-action kind arriving after stop must not bring an install, so reschedulePower
    // answers false.
    power().actionFinished(kSleep);
    EXPECT_FALSE(power().reschedulePower());
  }
}

}  // namespace
}  // namespace kavrell
