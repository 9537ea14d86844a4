// VarnixScheduler: the program entry, start and stop, and the running actions that
// outlive a restart of the scheduler.
#include "scheduler/VarnixScheduler.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "actions/ActionCondition.h"
#include "actions/ActionsRegistration.h"
#include "commands/CommandInfo.h"
#include "commands/EngineCommands.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/CommandInHelper.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandListenerServiceVendor.h"
#include "ipc/HelperLauncher.h"
#include "ipc/HelperProcessEntry.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

constexpr double kLongestStartupDelay = 180;
constexpr double kStaleSnapshotSeconds = 180;
// Longer than kReconnectionPause, so a hold renewed by a failed step outlasts the pause before the
// next round.
constexpr double kReconnectionHold = 10;
constexpr double kDroppedEventRunSeconds = 59;
constexpr auto kReconnectionPause = std::chrono::seconds(2);
constexpr auto kStepLimit = std::chrono::seconds(60);
constexpr auto kSignalWatchInterval = std::chrono::milliseconds(100);
constexpr auto kWatchdogFirstFiring = std::chrono::seconds(8);
constexpr auto kVolatileSaveInterval = std::chrono::seconds(3600);
constexpr auto kFirstScheduleChange = std::chrono::seconds(4);
constexpr const char* kRepositoryObserver = "VarnixScheduler.repository";
constexpr const char* kRepositoryDidChangeNotice = "ActionRepositoryDidChange";

// Atomic because the signal handler writes them and may interrupt any thread.
std::atomic<int> gExitStatus{0};
std::atomic<int> gQuitSignal{0};

// Runs in signal context, so it does nothing but store. SIGTERM also sets the exit status, while
// SIGINT leaves it as it was. The status is stored before the signal, so whoever sees the signal
// finds the status in place.
extern "C" void noteQuitSignal(int signal) {
  if (signal == SIGTERM) gExitStatus.store(VarnixScheduler::kExitTerminated);
  gQuitSignal.store(signal);
}

// The slot is allocated once and left alive, so no static destructor takes it away at process exit
// while a late callback may still ask for the scheduler.
std::shared_ptr<VarnixScheduler>& sharedSlot() {
  static auto* slot = new std::shared_ptr<VarnixScheduler>();
  return *slot;
}

DispatchTimer& signalWatch() {
  static auto* timer = new DispatchTimer();
  return *timer;
}

void installSignalHandlers() {
  ::signal(SIGHUP, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = noteQuitSignal;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by the handler are resumed instead of failing with EINTR, so other
  // code need not allow for these signals.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // The handler only notes the signal; the main queue looks for it.
  signalWatch() = DispatchTimer::repeating(DispatchQueue::main(), kSignalWatchInterval, kSignalWatchInterval, [] {
    // Takes and clears the signal in one step, so one noted between a read and a separate reset
    // cannot be lost. Two signals within the same 100 ms are handled as one, the later.
    const int signal = gQuitSignal.exchange(0);
    if (signal == 0) return;
    if (auto scheduler = VarnixScheduler::sharedScheduler()) scheduler->termSignalReceived(signal);
  });
}

PlistDate now() { return ActionSummary::now(); }
double secondsSince(PlistDate date) { return std::chrono::duration<double>(now() - date).count(); }
PlistDate secondsFromNow(double seconds) {
  return now() + std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(seconds));
}

// Accepts a stored date, or a number as an interval from the reference date. Anything else gives
// none, which callers treat as not set.
std::optional<PlistDate> dateValue(const PlistValue& value) {
  if (const PlistDate* date = value.date()) return *date;
  if (value.isNumber()) return dateFromReferenceInterval(value.realValue());
  return std::nullopt;
}

// A privileged command that the hoist will not start runs as the user; said once.
std::shared_ptr<CommandTaskConnection> launchEngine(const std::string& commandName) {
  static std::atomic<bool> cautioned{false};
  if (CommandInfo::commandNeedsPrivileges(commandName) && KLPath::usesPrivilegedHelper()) {
    try {
      return CommandInPrivilegedHelper::make(commandName, {});
    } catch (const KLException& e) {
      // Only a Process exception falls through to the launch as the user below; any other goes on
      // to the caller.
      if (e.name() != KLException::Process) throw;
      // The exchange answers the earlier value, so just one launch logs the caution even when
      // several fail at the same time.
      if (!cautioned.exchange(true))
        Logr::logMessageWithExceptionDetails(kLogCaution, nullptr,
                                             "Privileged helper not available; actions run with your own permissions", &e);
    }
  }
  return CommandInHelper::make(commandName, {}, ::getuid(), VarnixScheduler::engineProgram());
}

std::shared_ptr<CommandTaskConnection> reconnectEngine(const std::string& publishedID) {
  return CommandOnXPCConnection::makeOnPublishedID(publishedID);
}

// Fills only the hooks the caller left empty, so a single one can be replaced while the rest keep
// their defaults.
VarnixScheduler::Environment completed(VarnixScheduler::Environment environment) {
  if (!environment.launch) environment.launch = launchEngine;
  if (!environment.reconnect) environment.reconnect = reconnectEngine;
  if (!environment.memoryMegabytes) environment.memoryMegabytes = [] { return PhysicalMemorySizeInMegabytes(); };
  if (!environment.cpuCount) environment.cpuCount = [] { return Process::cpuCount(); };
  if (!environment.watchdogSource)
    environment.watchdogSource = [] { return std::make_unique<DispatchIntervalTimerSource>(); };
  if (!environment.preferences) environment.preferences = WBUserPreferences::sharedPreferences();
  if (!environment.blockDevices) environment.blockDevices = [] { return BlockDeviceSource::system(); };
  return environment;
}

}  // namespace

// ---- Program ----

int VarnixScheduler::main() {
  gExitStatus.store(0);
  // Checked before anything is registered or started, so a root process touches no schedule or
  // preferences here and leaves with kExitRoot.
  if (Process::isRunningAsRoot()) {
    ::syslog(LOG_ERR, "KavrellScheduler cannot run as root (uid 0); exiting with status 3\n\n");
    gExitStatus.store(kExitRoot);
  } else {
    // Registered before run, so the commands and action classes are known when the first turn
    // restores the running actions.
    registerEngineCommands();
    registerActionClasses();
    installSwitchboardWhenAnswering();
    auto scheduler = std::make_shared<VarnixScheduler>();
    // Set before run, because the signal watch and the uncaught exception handler find the
    // scheduler only through this slot.
    sharedSlot() = scheduler;
    scheduler->run();
    sharedSlot() = nullptr;
  }
  // Logged after the loop has ended, when a SIGTERM has already put its status in; the flush then
  // comes before the process returns.
  Logr::logStopProcess(kVersion, gExitStatus.load());
  Logr::shared()->flush();
  return gExitStatus.load();
}

std::shared_ptr<VarnixScheduler> VarnixScheduler::sharedScheduler() { return sharedSlot(); }
int VarnixScheduler::exitStatus() { return gExitStatus.load(); }

WBFileInfo::Ref VarnixScheduler::engineProgram() {
  // Resolves the running program to its real path, so a start through a symbolic link still looks
  // in the real folder. With a null buffer realpath allocates the result, which is freed below.
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved) {
    std::string beside(resolved);
    std::free(resolved);
    // Keeps the path up to and including its last slash and appends the engine's name:
    // /opt/app/scheduler becomes /opt/app/kavrell. If nothing exists there, the helper executable
    // is used.
    beside = beside.substr(0, beside.find_last_of('/') + 1) + "kavrell";
    auto info = WBFileInfo::infoForPath(beside);
    if (info && info->exists()) return info;
  }
  return HelperExecutableInfo();
}

VarnixScheduler::VarnixScheduler() : VarnixScheduler(Environment()) {}

VarnixScheduler::VarnixScheduler(Environment environment) : environment_(completed(std::move(environment))) {}

VarnixScheduler::~VarnixScheduler() {
  alive_->store(false);
  // Needed when the scheduler goes without having been stopped. After stopScheduler the first list
  // is already empty, so nothing is removed twice.
  for (auto observer : observers_) NotificationCenter::defaultCenter().removeObserver(observer);
  for (auto observer : eventObservers_) NotificationCenter::defaultCenter().removeObserver(observer);
  if (blockDevices_) blockDevices_->stopWatching();
}

void VarnixScheduler::performLater(DispatchClock::duration delay, std::function<void(VarnixScheduler&)> work) {
  // The queued work does not keep the scheduler alive and is dropped once it is gone. The
  // scheduler must be owned by a shared_ptr, or the weak pointer is empty and the work does not
  // run.
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  DispatchQueue::main().after(delay, [weak, work = std::move(work)] {
    if (auto scheduler = weak.lock()) work(*scheduler);
  });
}

void VarnixScheduler::run() {
  Logr::logStartProcess(kVersion);
  setDispatchUncaughtHandler([](const std::string&, std::exception_ptr failure) {
    // An exception out of a turn stops the scheduler at once, without the grace.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // The cast gives null for an exception that is not a KLException, so the line is then logged
      // without exception details.
      Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, "Unexpected problem; scheduler stopping immediately",
                                           dynamic_cast<const KLException*>(&e));
    }
    if (auto scheduler = sharedScheduler()) {
      scheduler->environment_.stopGrace = DispatchClock::duration::zero();
      scheduler->stopScheduler();
    }
    // Called here too, because stopScheduler returns early when a stop is already under way and
    // would then leave the end of the loop to the earlier grace period.
    stopMainQueue();
  });
  // Queued rather than called, so the start is a turn of the main queue and an exception out of it
  // reaches the handler set above.
  performLater(DispatchClock::duration::zero(), [](VarnixScheduler& scheduler) { scheduler.startScheduler(); });
  installSignalHandlers();
  // True only while this loop runs. stopMainQueueLater looks at it, so a scheduler used inside
  // someone else's main queue does not end that queue.
  ownsMainQueue_ = true;
  runMainQueueUntilStopped();
  ownsMainQueue_ = false;
  signalWatch().cancel();
  setDispatchUncaughtHandler(nullptr);
}

void VarnixScheduler::termSignalReceived(int signal) {
  Logr::debugFormat("received %s", signal == SIGTERM ? "SIGTERM" : "SIGINT");
  stopScheduler();
}

// ---- Start ----

void VarnixScheduler::startScheduler() {
  // A second call would build a second set of observers and timers.
  if (started_) return;
  started_ = true;
  startService();
  readScheduleHold();
  // Comes before readSavedState, since it assigns the startup hold outright. A reconnection found
  // in the saved state then only pushes that hold later; in the other order the delay could
  // shorten it.
  readStartupDelay();
  readSavedState();
  observeNotifications();
  observeEventNotifications();
  // Made after the hold and the saved state are read; setHoldTime and sabotageScheduleTime check
  // for a missing timer, so until here they only record their dates.
  scheduleWatchdogTimer_ = std::make_unique<StochasticIntervalTimer>(
      894, 1.5, 3, [this] { runScheduleTime(); }, environment_.watchdogSource());
  scheduleWatchdogTimer_->fireNoLaterThan(now() + kWatchdogFirstFiring);
  startTimers();
  readLoginState();
  startParts();
  flagGlobalScheduleChange();
  scheduleChangeQueued_ = true;
  performLater(kFirstScheduleChange, [](VarnixScheduler& scheduler) {
    scheduler.updateNextAction();
    scheduler.scheduleDidChange();
  });
}

void VarnixScheduler::readSavedState() {
  // Both restores look actions up by UUID, so the index has to exist first. One that was set
  // earlier is kept.
  if (!actionsIndex_) actionsIndex_ = ActionsIndex::make();
  restoreVolatileInfo();
  restoreRunningState();
}

void VarnixScheduler::readScheduleHold() {
  const PlistValue stored = preferences().valueForKey(kScheduleHoldKey, kDomain);
  // A stored hold that has already passed becomes none in setHoldTime, and when no hold was set
  // that ends the call without a log line or notice.
  setHoldTime(dateValue(stored));
}

void VarnixScheduler::readStartupDelay() {
  const double delay = preferences().doubleForKey(kStartupDelayKey, kDomain, 0, 0, kLongestStartupDelay);
  if (delay <= 0) return;
  // The delay counts from this start, so each restart begins it anew.
  startupScheduleHoldTime_ = secondsFromNow(delay);
  Logr::debugFormat("%s start delay=%.1f, schedule will start after %s", "-[VarnixScheduler startScheduler]", delay,
                    Logr::formatLogDate(*startupScheduleHoldTime_).c_str());
}

void VarnixScheduler::restoreVolatileInfo() {
  const PlistValue stored = preferences().valueForKey(kVolatileInfoKey, kDomain);
  const PlistDictionary* info = stored.dictionary();
  // A missing value is normal on a first start and passes silently; only a value of another type
  // is logged. Entries of actions no longer in the index are skipped below.
  if (!info) {
    if (!stored.isNone()) Logr::debugMessage("volatile action information of a wrong type ignored");
    return;
  }
  for (const auto& [uuid, entry] : *info) {
    auto summary = actionsIndex_->summaryForUUID(uuid);
    if (!summary) continue;
    if (!entry.dictionary()) {
      Logr::debugFormat("volatile information of action %s of a wrong type ignored", uuid.c_str());
      continue;
    }
    summary->setVolatileInfo(*entry.dictionary());
    // An event run due while the scheduler was away is dropped.
    const auto& event = summary->eventExecution();
    // A run due 40 s ago is kept and can still happen; one due 60 s ago is dropped. A date still
    // ahead gives a negative number and is kept.
    if (event && secondsSince(*event) > kDroppedEventRunSeconds) summary->setEventExecution(std::nullopt);
  }
}

void VarnixScheduler::observeNotifications() {
  auto& center = NotificationCenter::defaultCenter();
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  // Registers a handler that gets the scheduler only while it lives, and keeps the observer in
  // observers_ so that stopScheduler can remove it.
  auto on = [&](const char* name, std::function<void(VarnixScheduler&, const Notification&)> handler) {
    observers_.push_back(center.addObserver(name, {}, [weak, handler](const Notification& notification) {
      if (auto scheduler = weak.lock()) handler(*scheduler, notification);
    }));
  };
  on(ActionSummary::kScheduleChangedNotification, [](VarnixScheduler& scheduler, const Notification& notification) {
    if (const auto* object = std::get_if<const void*>(&notification.object))
      if (*object) scheduler.actionScheduleDidChange(*static_cast<const ActionSummary*>(*object));
  });
  on(RunningAction::kCommandStoppedNotification, [](VarnixScheduler& scheduler, const Notification& notification) {
    if (const auto* object = std::get_if<const void*>(&notification.object))
      scheduler.actionDidFinish(static_cast<const RunningAction*>(*object));
  });
  on(ActionCondition::kDidChangeNotification, [](VarnixScheduler& scheduler, const Notification& notification) {
    const auto* object = std::get_if<const void*>(&notification.object);
    if (!object) return;
    // The notice carries the address of the ActionConditionInfo part, which may differ from that
    // of the whole RunningAction, so each action is cast to that type before the addresses are
    // compared.
    for (const auto& [uuid, running] : scheduler.runningActions())
      if (static_cast<const ActionConditionInfo*>(running.get()) == *object) {
        scheduler.checkRunningAction(running);
        return;
      }
  });
  on(ActionsIndex::kDidChangeNotification,
     [](VarnixScheduler& scheduler, const Notification&) { scheduler.actionsIndexDidChangeNotification(); });
  // The engine re-resolved an action's archive bookmark.
  SwitchboardNotifications::shared()->addObserver(
      kRepositoryObserver, kRepositoryDidChangeNotice, "", [weak](const PlistDictionary& userInfo) {
        // Both branches give a temporary, which this reference keeps alive to the end of the
        // block. A missing key becomes an empty value and so no text below.
        const PlistValue& uuid = userInfo.count("ActionUUID") ? userInfo.at("ActionUUID") : PlistValue();
        std::optional<std::string> text = uuid.string() ? std::optional<std::string>(*uuid.string()) : std::nullopt;
        // Moves to the main queue, so the scheduler is touched there whichever thread delivers the
        // notice. The text is copied because userInfo need not outlive the callback.
        DispatchQueue::main().async([weak, text] {
          if (auto scheduler = weak.lock()) scheduler->didChangeRepositoryReferenceForAction(text);
        });
      });
}

void VarnixScheduler::startTimers() {
  syncronizePreferencesTimer_ =
      DispatchTimer::repeating(DispatchQueue::main(), kVolatileSaveInterval, kVolatileSaveInterval, [weak = weak_from_this()] {
        if (auto scheduler = weak.lock()) scheduler->saveVolatileTime();
      });
}

void VarnixScheduler::readLoginState() {
  const PlistValue stored = preferences().valueForKey(kSavedLogInStateKey, kDomain);
  const int64_t state = stored.isNumber() ? stored.intValue() : 1;
  // Only a stored 2 is taken over. A missing value, text, or a number such as 0 or 7 gives 1.
  loginState_ = state == 2 ? 2 : 1;
}

// ---- Schedule hold ----

void VarnixScheduler::setHoldTime(std::optional<PlistDate> date) {
  // From here on the date is either none or still ahead. This comes before the comparison, so an
  // expired date counts as no hold at all.
  if (date && *date <= now()) date.reset();
  const std::optional<PlistDate> current = ActionSummary::scheduleHoldDate();
  if (date == current) return;
  Logr::debugFormat("%s %s, was %s", "-[VarnixScheduler setHoldTime:]",
                    date ? Logr::formatLogDate(*date).c_str() : "(null)",
                    current ? Logr::formatLogDate(*current).c_str() : "(null)");
  // The difference is negative for a date ahead: 10 s from now gives about -10 and is logged as a
  // hold. One that ends within the next second is still set, but is logged as a resumption.
  if (date && secondsSince(*date) < -1)
    Logr::log(kLogPlain, nullptr, "All action schedules held until " + Logr::formatLogDate(*date));
  else
    Logr::log(kLogPlain, nullptr, std::string("Resume normal action schedules"));
  // Stored before the notice and the updates below, so that whoever reads the hold in answer to
  // them finds the new date.
  ActionSummary::setScheduleHoldDate(date);
  PlistDictionary userInfo;
  if (date) userInfo["hold"] = *date;
  SwitchboardNotifications::shared()->postNotification(kHoldDateDidChangeNotice, kServiceName, userInfo);
  // The index is still missing when the stored hold is read at start, since readSavedState makes
  // it later.
  if (actionsIndex_) updateNextAction();
  flagGlobalScheduleChange();
  queueScheduleDidChangeNotification();
  // A hold ended or cut short: the runs whose slots passed meanwhile are due now, while
  // the watchdog was set for the old end (and an overdue run counts as interesting for a
  // few seconds only).
  if (current && (!date || *date < *current) && scheduleWatchdogTimer_) {
    // While the startup hold still lasts, the end of the user's hold must not fire the watchdog at
    // once, so it is only set anew.
    if (startupScheduleHoldTime_ && *startupScheduleHoldTime_ > now())
      rescheduleWatchdog();
    else
      scheduleWatchdogTimer_->fireNoLaterThan(now());
  }
}

void VarnixScheduler::sabotageScheduleTime(double seconds) {
  // Counts from now and is capped at 180 s. With the hold ending in 30 s, a call for 10 changes
  // nothing; with it ending in 5 s, the same call moves it to 10. Repeated calls can therefore go
  // on extending it.
  const PlistDate until = secondsFromNow(std::min(seconds, kLongestStartupDelay));
  if (!startupScheduleHoldTime_ || *startupScheduleHoldTime_ < until) startupScheduleHoldTime_ = until;
  if (scheduleWatchdogTimer_) rescheduleWatchdog();
}

// ---- Stop ----

void VarnixScheduler::stopScheduler() {
  Logr::debugMessage("-[VarnixScheduler stopScheduler]");
  // A later call, such as a second signal during the grace period, does nothing. The flag also
  // tells reconnection steps still queued to give up.
  if (stopping_) return;
  stopping_ = true;
  stopParts();
  stopTimers();
  // Removed before the actions are disconnected, so a command-stopped notice posted by a
  // disconnect no longer reaches actionDidFinish.
  for (auto observer : observers_) NotificationCenter::defaultCenter().removeObserver(observer);
  observers_.clear();
  SwitchboardNotifications::shared()->removeObserver(kRepositoryObserver);
  preferences().setInteger(loginState_, kSavedLogInStateKey, kDomain);
  // Comes before disconnectRunningActions, so the snapshots are taken while the actions are still
  // connected.
  saveRunningState();
  disconnectRunningActions();
  saveVolatileInfo();
  listenerVendor_.reset();
  stopMainQueueLater();
}

void VarnixScheduler::stopTimers() {
  // Once it is gone no more schedule runs start from it, and later changes of the hold find no
  // timer to set.
  scheduleWatchdogTimer_.reset();
  syncronizePreferencesTimer_.cancel();
}

void VarnixScheduler::disconnectRunningActions() {
  // The commands go on in their engines; one that was held releases its own hold once
  // its last controller has left.
  for (const auto& [uuid, running] : runningActions_) {
    // Each action has its own try, so one that fails to disconnect does not keep the others
    // connected or end the stop early.
    try {
      running->disconnect();
    } catch (const std::exception& e) {
      LogLine line = Logr::debugMessage("problem disconnecting from action during shutdown");
      Logr::log(kLogDetails, line, e);
    }
  }
}

void VarnixScheduler::stopMainQueueLater() {
  // Only the loop the scheduler runs itself is its to end.
  if (!ownsMainQueue_) return;
  // Until the grace is over the main queue goes on with its turns. After an uncaught exception the
  // grace is zero.
  DispatchQueue::main().after(environment_.stopGrace, [] { stopMainQueue(); });
}

// ---- Running actions across a restart ----

void VarnixScheduler::saveRunningState() {
  // An action that gives no snapshot is left out, so the next start does not try to reconnect it.
  PlistDictionary running;
  for (const auto& [uuid, action] : runningActions_)
    if (auto snapshot = action->snapshot()) running[uuid] = *snapshot;
  PlistArray applications(runningApplications_.begin(), runningApplications_.end());
  PlistDictionary snapshot{{kRunningActionsKey, running},
                           {kEventStatesKey, eventStates_},
                           {kRunningApplicationsKey, applications},
                           {kTimeStampKey, now()}};
  preferences().setValue(snapshot, kRunningActionsSnapshotKey, kDomain);
  // Asks for the preferences to be written now rather than later, since the process may end soon
  // after.
  preferences().synchronize();
}

void VarnixScheduler::restoreRunningState() {
  const PlistValue stored = preferences().valueForKey(kRunningActionsSnapshotKey, kDomain);
  if (stored.isNone()) return;
  // The stamp decides whether the snapshot is still of use: after a stop 100 s ago the actions are
  // reconnected, after one 200 s ago the snapshot is ignored.
  const std::optional<PlistDate> stamp = dateValue(stored[kTimeStampKey]);
  if (!stored.dictionary() || !stamp) {
    Logr::debugMessage("running actions snapshot of a wrong type ignored");
  } else if (secondsSince(*stamp) > kStaleSnapshotSeconds) {
    Logr::debugMessage("stale snapshot; ignored");
  } else {
    reconnectRunningActions(stored[kRunningActionsKey], stored[kEventStatesKey]);
    if (const PlistArray* applications = stored[kRunningApplicationsKey].array())
      for (const auto& identifier : *applications)
        if (identifier.string()) runningApplications_.insert(*identifier.string());
  }
  // Cleared whether it was used, stale or malformed, and before the reconnection steps have
  // finished, so a snapshot serves one start at most and a later start cannot reconnect from it
  // again.
  preferences().setValue(PlistValue(), kRunningActionsSnapshotKey, kDomain);
}

void VarnixScheduler::reconnectRunningActions(const PlistValue& running, const PlistValue& eventStates) {
  if (!running.dictionary()) return;
  std::vector<Step> steps =
      reconnectionSteps(*running.dictionary(), eventStates.dictionary() ? *eventStates.dictionary() : PlistDictionary());
  if (steps.empty()) return;
  // Held before the thread starts, so the schedule does not start runs while the reconnection is
  // still finding out which actions are running.
  sabotageScheduleTime(kReconnectionHold);
  // Detached, as nobody waits for it. It holds the scheduler weakly and takes the steps with it;
  // mutable lets them be moved on into the call.
  std::thread([weak = weak_from_this(), steps = std::move(steps), limit = environment_.reconnectDeadline]() mutable {
    reconnectWithHelpers(weak, std::move(steps), limit);
  }).detach();
}

std::vector<VarnixScheduler::Step> VarnixScheduler::reconnectionSteps(const PlistDictionary& running,
                                                                      const PlistDictionary& eventStates) {
  // Only prepares the steps; nothing is reconnected here. A step answers true when it needs no
  // further try and false when it should be tried again. Actions no longer in the index get no
  // step.
  std::vector<Step> steps;
  for (const auto& [key, entry] : running) {
    const std::string uuid = key;  // a lambda cannot capture a structured binding everywhere
    auto summary = actionsIndex_->summaryForUUID(uuid);
    if (!summary) continue;
    if (!entry.dictionary()) {
      Logr::debugFormat("snapshot of action %s of a wrong type ignored", uuid.c_str());
      continue;
    }
    // Copied into the step, which runs later on the main queue, when the stored value these come
    // from is gone.
    const PlistDictionary snapshot = *entry.dictionary();
    const PlistValue events = eventStates.count(uuid) ? eventStates.at(uuid) : PlistValue();
    std::weak_ptr<VarnixScheduler> weak = weak_from_this();
    steps.push_back([weak, uuid, summary, snapshot, events]() -> bool {
      auto scheduler = weak.lock();
      // Answers true although nothing was reconnected, so a stopping scheduler's steps are cleared
      // instead of being retried until the deadline.
      if (!scheduler || scheduler->stopping_) return true;
      ActionItem::Ref action;
      try {
        action = ActionItem::actionItemFromFile(summary->absolutePath());
      } catch (const std::exception& e) {
        LogLine line = Logr::debugFormat("action document of %s could not be read", uuid.c_str());
        Logr::log(kLogDetails, line, e);
        // The document may become readable later, so the step stays in the list for the next
        // round.
        return false;
      }
      auto running = RunningAction::makeFromSnapshot(action, snapshot, scheduler->environment_.reconnect);
      if (!running) return false;
      // Holds the scheduler weakly, because the scheduler owns the running action and a strong
      // reference back would keep both alive.
      running->setAutomountedPathSink([weak](const std::string& path) {
        if (auto owner = weak.lock()) owner->addAutomountedPath(path);
      });
      // Entered only once the connection has been made, so a failed try leaves no trace in
      // runningActions_.
      scheduler->runningActions_[uuid] = running;
      if (events.dictionary()) scheduler->eventStates_[uuid] = events;
      scheduler->judgeSleep();
      return true;
    });
  }
  return steps;
}

// On a thread of its own: each step runs on the main queue, the last first, until every
// step succeeded or the time is up; a step that failed holds the schedule a while more.
void VarnixScheduler::reconnectWithHelpers(std::weak_ptr<VarnixScheduler> weak, std::vector<Step> steps,
                                           std::chrono::seconds limit) {
  // The steady clock is not moved by a change of the system time. The deadline is checked between
  // rounds, so a round already begun tries its remaining steps even past it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!steps.empty() && std::chrono::steady_clock::now() < deadline) {
    // Inside the body the index runs from size - 1 down to 0. Going backwards lets a finished step
    // be erased without moving those still to come: of three steps, erasing 2 leaves 1 and 0 in
    // place.
    for (size_t index = steps.size(); index-- > 0;) {
      // Shared with the queued block, because this thread may give up after 60 s while the block
      // is still waiting and would then write to a variable that is gone.
      auto succeeded = std::make_shared<std::atomic<bool>>(false);
      DispatchSemaphore done(0);
      DispatchQueue::main().async([step = steps[index], succeeded, done] {
        succeeded->store(step());
        done.signal();
      });
      // A main queue that no longer turns has stopped the scheduler.
      if (!done.waitFor(kStepLimit)) return;
      if (succeeded->load()) {
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(index));
        continue;
      }
      // Sent to the main queue because this thread must not touch the startup hold itself. After
      // the last failure the hold runs out by itself within about 10 s.
      DispatchQueue::main().async([weak] {
        if (auto scheduler = weak.lock()) scheduler->sabotageScheduleTime(kReconnectionHold);
      });
    }
    if (!steps.empty()) std::this_thread::sleep_for(kReconnectionPause);
  }
  // Reached when every step is done and also when the time is up; steps left over by then are
  // dropped and those actions stay unconnected.
  DispatchQueue::main().after(std::chrono::seconds(1), [weak] {
    if (auto scheduler = weak.lock()) scheduler->checkHeldActions();
  });
}

}  // namespace kavrell
