// VarnixScheduler: events that set actions with event schedules to run (volumes, log-in
// and log-out, applications, archive status, changed items), the actions' event states,
// and the item change watcher's delegate.
#include <unistd.h>

#include <algorithm>

#include "actions/ApplicationCondition.h"
#include "actions/LoginCondition.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "scheduler/DiskArbitrationSteward.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {

namespace {

// In-process notice by which queueWatchItemsChangedRefreshingBookmarks reaches
// watchItemsChangedNotification. It is posted from delayed work, so a caller in the middle of
// handling an event does not have the watcher changed under it.
constexpr const char* kWatchPathsChanged = "WatchPathsChanged";
constexpr const char* kRefreshKey = "refresh";
constexpr const char* kPathsKey = "paths";
// The switchboard observers' names begin with this prefix, which lets
// stopObservingEventNotifications remove them in one call. An observer added under another prefix
// would survive that call.
constexpr const char* kObserverPrefix = "VarnixScheduler.events.";
// Counted from the start of the run in progress, or from now when neither a start time nor an
// ignore date is known.
constexpr auto kItemRepeatDelay = std::chrono::seconds(60);

// Gathers what a schedule needs to decide whether an event concerns the action. Item paths and
// archive path keep their defaults when the summary has no capture items or no archive reference.
EventScheduleAction eventActionOf(const ActionSummary& summary) {
  EventScheduleAction action;
  if (summary.captureItems()) action.captureItemPaths = summary.captureItems()->stringPaths();
  if (const auto& reference = summary.repositoryReference()) action.archivePath = reference->path();
  action.title = summary.actionTitle();
  return action;
}

// Returns the line so that the caller can hang further details on it, as
// setEventExecutionFromSchedule does with the ignore and repeat dates. A summary without a UUID is
// logged with an empty actionID.
LogLine logAction(int classification, const std::string& message, const ActionSummary& summary) {
  LogLine line = Logr::log(classification, nullptr, message);
  Logr::log(kLogSubrosa, line, "actionID", PlistValue(summary.uuid().value_or("")));
  return line;
}

// Call it with a summary that is running, ignoring or already set to run: the last return reads
// eventExecution() unchecked. When several hold, a run in progress is named first, then the ignore
// period.
std::string busyReason(const ActionSummary& summary) {
  if (summary.runSummary()) return "already running";
  if (summary.isIgnoring()) return "ignored until " + Logr::formatLogDate(*summary.ignoreUntil());
  return "already set to run " + Logr::formatLogDate(*summary.eventExecution());
}

// Reverse of pathsInfo. A missing key or a value that is not an array gives an empty list, and
// entries that are not strings are skipped.
std::vector<WBPathRef> pathsOf(const PlistDictionary& info) {
  std::vector<WBPathRef> paths;
  const auto found = info.find(kPathsKey);
  if (found == info.end() || !found->second.array()) return paths;
  for (const auto& value : *found->second.array())
    if (value.string()) paths.push_back(WBPath::pathWithPath(*value.string()));
  return paths;
}

PlistDictionary pathsInfo(const std::vector<WBPathRef>& paths) {
  PlistArray list;
  for (const auto& path : paths) list.emplace_back(path->path());
  return {{kPathsKey, PlistValue(list)}};
}

// The value of "what" uses the numbers of loginState_: 1 for logged in, 2 for logged out.
PlistDictionary loginInfo(int64_t what) { return {{"what", PlistValue(what)}}; }

}  // namespace

// Creates the entry on first use and replaces a value that is not a dictionary by an empty one, so
// the returned reference can be written to at once. Code that must not create entries looks in
// eventStates_ with find instead, as rescindEvent does.
PlistDictionary& VarnixScheduler::eventStateForAction(const std::string& uuid) {
  PlistValue& state = eventStates_[uuid];
  if (!state.dictionary()) state = PlistValue(PlistDictionary());
  return *state.dictionary();
}

// ---- Announce, reiterate, rescind ----

void VarnixScheduler::announcEvent(int32_t event, const PlistDictionary& info) {
  // Without an index the event is dropped for the actions, though callers such as
  // applicationRunningStateChanged have already updated their own state by then.
  if (!actionsIndex_) return;
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    auto schedule = summary->eventSchedule();
    // The event state is filed under the UUID, so a summary without one cannot take part.
    if (!summary->uuid() || !schedule || schedule->event() != event) continue;
    if (!schedule->eventTriggersAction(info, eventActionOf(*summary))) continue;
    bool setToRun = false;
    // The branches decide just whether a run is set. A suspended or busy action still gets the
    // event recorded below.
    if (summary->isSuspended()) {
      if (schedule->stateful())
        logAction(kLogMinutia, "Schedule event ignored; " + summary->actionTitle() + " action suspended", *summary);
    } else if (summary->runSummary() || summary->eventExecution() || summary->isIgnoring()) {
      // A stateful event is kept in the event state, so a log line is enough here. Other events
      // are handed to repeatChangedItems, unless a run is already pending: that run is still to
      // come and follows the change anyway.
      if (schedule->stateful())
        logAction(kLogMinutia, "Schedule event ignored; " + summary->actionTitle() + " action " + busyReason(*summary),
                  *summary);
      else if (!summary->eventExecution())
        repeatChangedItems(*summary, info);
    } else {
      setToRun = true;
    }
    // Recorded even when no run is set: rescindEvent finds the actions to cancel through this
    // state, and resetEventSchedules asks it whether a pending run is still implied.
    schedule->addEvent(info, eventStateForAction(*summary->uuid()));
    // The global change is flagged just when canRepeat flips, so further events of the same kind
    // do not count as schedule changes by themselves.
    if (!summary->canRepeat()) {
      flagGlobalScheduleChange();
      summary->setCanRepeat(true);
    }
    if (setToRun) setEventExecutionFromSchedule(*summary, *schedule);
  }
}

// Replaces the action's run, ignore and repeat dates together. A schedule that gives no ignore or
// repeat date clears the one left from an earlier event.
void VarnixScheduler::setEventExecutionFromSchedule(ActionSummary& summary, const ActionEventSchedule& schedule) {
  flagGlobalScheduleChange();
  // One reading of the clock serves the three dates, which keeps them consistent with each other.
  const PlistDate now = ActionSummary::now();
  const PlistDate run = schedule.effectiveRunDate(now);
  const auto ignore = schedule.effectiveIgnoreDate(now);
  const auto repeat = schedule.effectiveRepeatDate(now);
  summary.setEventExecution(run);
  summary.setIgnoreUntil(ignore);
  summary.setRepeatExecution(repeat);
  LogLine line = logAction(kLogMinutia, "Scheduling " + summary.actionTitle() + " action to run " + Logr::formatLogDate(run),
                           summary);
  if (ignore) Logr::log(kLogDetails, line, "ignore until", PlistValue(Logr::formatLogDate(*ignore)));
  if (repeat) Logr::log(kLogDetails, line, "repeat", PlistValue(Logr::formatLogDate(*repeat)));
}

// A change while the action runs, or inside its ignore period, is told again afterwards.
void VarnixScheduler::repeatChangedItems(const ActionSummary& summary, const PlistDictionary& info) {
  // Ends without effect for an action that has no capture items or none matching the changed
  // paths.
  if (!summary.captureItems()) return;
  const auto changed = pathsOf(info);
  const auto& items = summary.captureItems()->paths();
  std::vector<WBPathRef> matching;
  // What is repeated are the action's own items that match, not the changed paths as they were
  // reported.
  for (size_t index : summary.captureItems()->indexesOfItemsMatching(changed)) matching.push_back(items.at(index));
  if (matching.empty()) return;
  // The later of the two dates wins. A run started at 10:00:00 gives 10:01:00; an ignore period
  // until 10:05:00 moves that to 10:05:00, while one until 10:00:30 leaves 10:01:00. A run summary
  // without a start time, outside an ignore period, falls back to 60 s from now.
  std::optional<PlistDate> when;
  if (summary.runSummary() && summary.runSummary()->startTime()) when = *summary.runSummary()->startTime() + kItemRepeatDelay;
  if (summary.isIgnoring() && (!when || *summary.ignoreUntil() > *when)) when = summary.ignoreUntil();
  itemChangeWatcher().repeatPaths(matching, when.value_or(ActionSummary::now() + kItemRepeatDelay));
}

// Matches actions as announcEvent does and records the event, but sets no run. Suspended and busy
// actions therefore need no separate treatment.
void VarnixScheduler::reiterateEvent(int32_t event, const PlistDictionary& info) {
  if (!actionsIndex_) return;
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    auto schedule = summary->eventSchedule();
    if (!summary->uuid() || !schedule || schedule->event() != event) continue;
    if (!schedule->eventTriggersAction(info, eventActionOf(*summary))) continue;
    schedule->addEvent(info, eventStateForAction(*summary->uuid()));
    if (!summary->canRepeat()) {
      flagGlobalScheduleChange();
      summary->setCanRepeat(true);
    }
  }
}

// Goes by the recorded state rather than by eventTriggersAction: an action that never had the
// event recorded keeps its pending runs.
void VarnixScheduler::rescindEvent(int32_t event, const PlistDictionary& info) {
  if (!actionsIndex_) return;
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    auto schedule = summary->eventSchedule();
    if (!summary->uuid() || !schedule || schedule->event() != event) continue;
    const auto found = eventStates_.find(*summary->uuid());
    if (found == eventStates_.end() || !found->second.dictionary()) continue;
    PlistDictionary& state = *found->second.dictionary();
    // Must be asked before removeEvent, which takes away the record this test relies on.
    if (!schedule->associatedWithEvent(info, state)) continue;
    schedule->removeEvent(info, state);
    flagGlobalScheduleChange();
    cancelPendingRuns(*summary);
  }
}

// Clears dates that have not come due and leaves a run in progress alone. The ignore period goes
// together with a pending event run; when there is no such run, it stays in force even if a repeat
// is canceled.
void VarnixScheduler::cancelPendingRuns(ActionSummary& summary) {
  if (summary.repeatExecution()) {
    logAction(kLogMinutia, summary.actionTitle() + " action repeat canceled", summary);
    summary.setRepeatExecution(std::nullopt);
  }
  if (summary.eventExecution()) {
    summary.setEventExecution(std::nullopt);
    summary.setIgnoreUntil(std::nullopt);
    logAction(kLogMinutia, summary.actionTitle() + " action canceled before it was run", summary);
  }
}

void VarnixScheduler::resetEventSchedules() {
  // Has to come first: it brings the log-in and log-out events in the states up to date, and the
  // loop below judges pending runs by those states.
  reiterateLoginState();
  if (!actionsIndex_) return;
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    if (!summary->uuid()) continue;
    const auto found = eventStates_.find(*summary->uuid());
    // No entry, or one that is not a dictionary, counts as not implied, so the pending event run
    // and repeat of such an action are canceled.
    const bool implied = found != eventStates_.end() && found->second.dictionary() &&
                         ActionEventSchedule::isActionImpliedByState(*found->second.dictionary());
    if (!implied) cancelPendingRuns(*summary);
  }
}

// ---- Volumes ----

void VarnixScheduler::volumeMountNotification(const PlistDictionary& info) {
  LogLine line = Logr::debugMessage("volumeMountNotification.info");
  for (const auto& [key, value] : info) Logr::log(kLogDebug, line, key, value);
  const auto stale = info.find(DiskArbitrationSteward::kDiskStaleKey);
  // True for a volume that was mounted before it was reported, which must not start runs as a new
  // mount would. A missing key counts as a new mount.
  const bool present = stale != info.end() && stale->second.boolValue();
  // The volume may hold an action's items, its archive or both, so both kinds of event are told.
  for (int32_t event : {ActionEventSchedule::kSourceItemEvent, ActionEventSchedule::kRepositoryEvent}) {
    if (present)
      reiterateEvent(event, info);
    else
      announcEvent(event, info);
  }
  // Bookmarks are resolved again because watched items may lie on the volume that has just
  // appeared.
  queueWatchItemsChangedRefreshingBookmarks(true);
  const auto mountPath = info.find(DiskArbitrationSteward::kMountPathKey);
  if (sweeper_ && mountPath != info.end() && mountPath->second.string()) sweeper_->volumeMounted(*mountPath->second.string());
}

void VarnixScheduler::volumeUnmountNotification(const PlistDictionary& info) {
  rescindEvent(ActionEventSchedule::kSourceItemEvent, info);
  rescindEvent(ActionEventSchedule::kRepositoryEvent, info);
  // A volume the scheduler mounted and someone else unmounted is no longer its to unmount.
  const auto mountPath = info.find(DiskArbitrationSteward::kMountPathKey);
  if (mountPath != info.end() && mountPath->second.string())
    std::erase_if(autoMountedVolumes_,
                  [&](const WBVolumeInfoRef& volume) { return volume->path() == *mountPath->second.string(); });
}

// ---- Log-in and log-out ----

void VarnixScheduler::userLoggedIn(const std::string& name, uid_t uid, gid_t gid) {
  Logr::debugFormat("user login: %s (%u:%u)", name.c_str(), unsigned(uid), unsigned(gid));
  // Log-ins of other users are ignored, and so is a log-in already known. Since loginState_ starts
  // at 1, a log-in has no effect until the state has become 2.
  if (uid != ::getuid() || loginState_ == 1) return;
  loginState_ = 1;
  postLoginCondition({{"what", PlistValue(int64_t(1))},
                      {"name", PlistValue(name)},
                      {"uid", PlistValue(int64_t(uid))},
                      {"gid", PlistValue(int64_t(gid))}});
}

void VarnixScheduler::userLoggedOut() {
  Logr::debugMessage("user logout");
  // A second log-out report would announce the event again and set actions to run twice, so it
  // ends here.
  if (loginState_ == 2) return;
  loginState_ = 2;
  postLoginCondition({{"what", PlistValue(int64_t(2))}, {"uid", PlistValue(int64_t(::getuid()))}});
}

// The scheduler hears this notice itself, through the observer made in observeEventNotifications,
// and turns it into events in userLoginChangeNotification. While that observer is not in place, a
// log-in or log-out changes loginState_ but sets no action to run.
void VarnixScheduler::postLoginCondition(const PlistDictionary& info) {
  NotificationCenter::defaultCenter().post(LoginCondition::kChangedNotification, {}, info);
}

void VarnixScheduler::userLoginChangeNotification(const PlistDictionary& info) {
  const auto what = info.find("what");
  // A missing "what", or a value other than 1, is taken as a log-out.
  if (what != info.end() && what->second.intValue() == 1) {
    // Ending the opposite event drops runs that were pending for it, for example a log-out action
    // not yet started when the user logs in again. A schedule has one event, so the two calls
    // touch different actions.
    rescindEvent(ActionEventSchedule::kLogOutEvent, info);
    announcEvent(ActionEventSchedule::kLogInEvent, info);
    return;
  }
  rescindEvent(ActionEventSchedule::kLogInEvent, info);
  announcEvent(ActionEventSchedule::kLogOutEvent, info);
  // After a log-out no application counts as running: the empty list sends each known one through
  // appTerminated.
  attestRunningApps({});
}

// Tells the remembered state first, as still holding, and then compares it with the console. A
// difference goes through userLoggedOut or userLoggedIn and so counts as a real change, with its
// announcement.
void VarnixScheduler::reiterateLoginState() {
  const bool someoneAtConsole = ConsoleUser::consoleUserID().has_value();
  if (loginState_ == 1) {
    rescindEvent(ActionEventSchedule::kLogOutEvent, loginInfo(2));
    reiterateEvent(ActionEventSchedule::kLogInEvent, loginInfo(1));
    if (!someoneAtConsole) userLoggedOut();
    return;
  }
  // Turns any value other than 1 into 2; userLoggedIn below compares with 1 and would otherwise
  // work from an undefined state.
  loginState_ = 2;
  rescindEvent(ActionEventSchedule::kLogInEvent, loginInfo(1));
  reiterateEvent(ActionEventSchedule::kLogOutEvent, loginInfo(2));
  if (!someoneAtConsole) return;
  // The user database may not know the user (a removed account, a container's user).
  const auto identity = ConsoleUser::processUserIdentity();
  if (!identity) {
    Logr::log(kLogCurious, nullptr, "user " + std::to_string(::getuid()) + " is missing from the user database");
    return;
  }
  userLoggedIn(identity->name, identity->uid, identity->gid);
}

// ---- Applications and archive status ----

void VarnixScheduler::appLaunched(const std::string& identifier) { applicationRunningStateChanged(identifier, true); }

void VarnixScheduler::appTerminated(const std::string& identifier) { applicationRunningStateChanged(identifier, false); }

// A state told again only reiterates; a change is announced, ends the opposite event and
// tells the application conditions.
void VarnixScheduler::applicationRunningStateChanged(const std::string& identifier, bool running) {
  const PlistDictionary info{{ActionEventSchedule::kAppIDKey, PlistValue(identifier)}};
  const int32_t happened = running ? ActionEventSchedule::kAppLaunchedEvent : ActionEventSchedule::kAppTerminatedEvent;
  const int32_t ended = running ? ActionEventSchedule::kAppTerminatedEvent : ActionEventSchedule::kAppLaunchedEvent;
  if (isApplicationRunning(identifier) == running) {
    reiterateEvent(happened, info);
    return;
  }
  // The set is changed before anything is announced, so that a handler asking isApplicationRunning
  // gets the new answer.
  if (running)
    runningApplications_.insert(identifier);
  else
    runningApplications_.erase(identifier);
  announcEvent(happened, info);
  rescindEvent(ended, info);
  // Sent with this scheduler as its object, which lets a listener tell whose applications changed.
  NotificationCenter::defaultCenter().post(ApplicationCondition::kRunningStateNotification,
                                           NotificationObject(static_cast<const void*>(this)), info);
}

// Takes the list as the complete set of running applications. With a and b known and the list b,
// c: b is reiterated, c is announced as launched and a as terminated.
void VarnixScheduler::attestRunningApps(const std::vector<std::string>& identifiers) {
  for (const auto& identifier : identifiers) appLaunched(identifier);
  // A copy, because appTerminated erases from runningApplications_ and would invalidate the
  // iterator of a loop over the set itself.
  const std::set<std::string> known = runningApplications_;
  for (const auto& identifier : known)
    if (std::find(identifiers.begin(), identifiers.end(), identifier) == identifiers.end()) appTerminated(identifier);
}

void VarnixScheduler::statusEvent(const std::string& status, bool value, const PlistDictionary& info) {
  // Other statuses set no action to run. For "repair", true announces that the archive needs it
  // and false withdraws that, along with runs still pending for it.
  if (status != "repair") return;
  if (value)
    announcEvent(ActionEventSchedule::kNeedsRepairEvent, info);
  else
    rescindEvent(ActionEventSchedule::kNeedsRepairEvent, info);
}

// ---- Changed items ----

ChangeWatcher& VarnixScheduler::itemChangeWatcher() {
  if (!itemChangeWatcher_) {
    auto startStream = environment_.startChangeStream ? environment_.startChangeStream : ChangeWatcher::StreamStarter(FileChangeWatcher::start);
    auto timer = environment_.changeRepeatTimer ? environment_.changeRepeatTimer()
                                                : std::make_unique<DispatchIntervalTimerSource>();
    itemChangeWatcher_ = std::make_unique<ChangeWatcher>(startStream, std::move(timer));
    // The delegate is held weakly, as the scheduler owns the watcher and a strong pointer would
    // form a cycle. shared_from_this needs a scheduler already held by a shared_ptr, so the
    // constructor cannot call this.
    itemChangeWatcher_->setDelegate(std::weak_ptr<ChangeWatcherDelegate>(shared_from_this()));
  }
  return *itemChangeWatcher_;
}

void VarnixScheduler::watchForItemChanges() {
  // Collects the whole list anew from the index, so it can be called after any change of the
  // actions. Suspended actions are left out, and an item shared by two actions is listed twice.
  if (!actionsIndex_) return;
  std::vector<WBPathRef> paths;
  for (const auto& summary : actionsIndex_->actionSummaries()) {
    auto schedule = summary->eventSchedule();
    if (summary->isSuspended() || !schedule || schedule->event() != ActionEventSchedule::kItemChangedEvent) continue;
    if (summary->captureItems())
      for (const auto& path : summary->captureItems()->paths()) paths.push_back(path);
  }
  // No watcher is made while nothing is to be watched.
  if (paths.empty() && !itemChangeWatcher_) return;
  // An empty list is passed on when a watcher exists, so that it hears that the former paths are
  // no longer wanted.
  itemChangeWatcher().setWatching(paths);
}

// Equal requests made before the notice is posted become one.
void VarnixScheduler::queueWatchItemsChangedRefreshingBookmarks(bool refresh) {
  // Each kind has its own flag: a plain request waiting does not swallow one that has to refresh
  // the bookmarks.
  bool& queued = refresh ? watchRefreshQueued_ : watchPlainQueued_;
  if (queued) return;
  queued = true;
  // The flag is cleared before the notice is posted, so a request made while the notice is handled
  // queues a new one instead of being lost.
  performLater(DispatchClock::duration::zero(), [refresh](VarnixScheduler& scheduler) {
    (refresh ? scheduler.watchRefreshQueued_ : scheduler.watchPlainQueued_) = false;
    if (scheduler.stopping_) return;
    // The plain notice carries no information, which the observer reads as refresh being false.
    if (refresh)
      NotificationCenter::defaultCenter().post(kWatchPathsChanged, NotificationObject(static_cast<const void*>(&scheduler)),
                                               {{kRefreshKey, PlistValue(true)}});
    else
      NotificationCenter::defaultCenter().post(kWatchPathsChanged);
  });
}

void VarnixScheduler::watchItemsChangedNotification(bool refresh) {
  // The refresh comes before watchForItemChanges, which reads the items' paths and would otherwise
  // watch the old ones.
  if (refresh && actionsIndex_)
    for (const auto& summary : actionsIndex_->actionSummaries())
      if (summary->captureItems()) summary->captureItems()->refreshPaths();
  watchForItemChanges();
}

void VarnixScheduler::contentChangedInWatchedPaths(const std::vector<WBPathRef>& paths) {
  announcEvent(ActionEventSchedule::kItemChangedEvent, pathsInfo(paths));
}

// Besides announcing the change, it queues a bookmark refresh, since a change of the watched path
// itself can mean that the item is now elsewhere. The watcher is set anew later, not inside its
// own callback.
void VarnixScheduler::watchPathChanged(const WBPathRef& path) {
  announcEvent(ActionEventSchedule::kItemChangedEvent, pathsInfo({path}));
  queueWatchItemsChangedRefreshingBookmarks(true);
}

// ---- Where events come from ----

void VarnixScheduler::observeEventNotifications() {
  auto& center = NotificationCenter::defaultCenter();
  // The observers hold the scheduler weakly: a strong pointer in its own eventObservers_ callbacks
  // would keep it alive. The lock keeps it in place while a handler runs.
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  auto on = [&](const char* name, const NotificationObject& object,
                std::function<void(VarnixScheduler&, const Notification&)> handler) {
    eventObservers_.push_back(center.addObserver(name, object, [weak, handler](const Notification& notification) {
      if (auto scheduler = weak.lock()) handler(*scheduler, notification);
    }));
  };
  on(LoginCondition::kChangedNotification, {}, [](VarnixScheduler& scheduler, const Notification& notification) {
    scheduler.userLoginChangeNotification(notification.userInfo);
  });
  on(kWatchPathsChanged, {}, [](VarnixScheduler& scheduler, const Notification& notification) {
    const auto refresh = notification.userInfo.find(kRefreshKey);
    scheduler.watchItemsChangedNotification(refresh != notification.userInfo.end() && refresh->second.boolValue());
  });
  // Nothing posts these on Linux yet (the activity monitor's event agent will).
  auto switchboard = SwitchboardNotifications::shared();
  // Brings switchboard messages to the main queue, where the scheduler's state may be touched. The
  // scheduler is looked up when the work runs, so work queued before its end is dropped.
  auto onMain = [weak](std::function<void(VarnixScheduler&)> work) {
    DispatchQueue::main().async([weak, work = std::move(work)] {
      if (auto scheduler = weak.lock()) work(*scheduler);
    });
  };
  // "id" may hold a list or a single string; anything else gives an empty list.
  auto identifiersOf = [](const PlistDictionary& info) {
    std::vector<std::string> identifiers;
    const auto found = info.find("id");
    if (found == info.end()) return identifiers;
    if (const PlistArray* list = found->second.array()) {
      for (const auto& value : *list)
        if (value.string()) identifiers.push_back(*value.string());
    } else if (found->second.string()) {
      identifiers.push_back(*found->second.string());
    }
    return identifiers;
  };
  // This message states the full set of open applications, so one without identifiers ends all
  // known ones. The launch and terminate messages below name just the applications that changed,
  // and without identifiers they do nothing.
  switchboard->addObserver(std::string(kObserverPrefix) + "open", "OpenApplicationsNotification", "",
                           [onMain, identifiersOf](const PlistDictionary& info) {
                             onMain([ids = identifiersOf(info)](VarnixScheduler& s) { s.attestRunningApps(ids); });
                           });
  switchboard->addObserver(std::string(kObserverPrefix) + "launch", "ApplicationDidLaunch", "",
                           [onMain, identifiersOf](const PlistDictionary& info) {
                             onMain([ids = identifiersOf(info)](VarnixScheduler& s) {
                               for (const auto& id : ids) s.appLaunched(id);
                             });
                           });
  switchboard->addObserver(std::string(kObserverPrefix) + "terminate", "ApplicationDidTerminate", "",
                           [onMain, identifiersOf](const PlistDictionary& info) {
                             onMain([ids = identifiersOf(info)](VarnixScheduler& s) {
                               for (const auto& id : ids) s.appTerminated(id);
                             });
                           });
  switchboard->addObserver(std::string(kObserverPrefix) + "status", "RepositoryStatusChanged", "",
                           [onMain](const PlistDictionary& info) {
                             const auto status = info.find("status");
                             const auto value = info.find("event.value");
                             // Without a status text there is nothing to match, whereas a missing
                             // "event.value" counts as false and so withdraws the event.
                             if (status == info.end() || !status->second.string()) return;
                             const bool on = value != info.end() && value->second.boolValue();
                             // The text and info are copied into the work, which runs after this
                             // callback has returned.
                             onMain([text = *status->second.string(), on, info](VarnixScheduler& s) {
                               s.statusEvent(text, on, info);
                             });
                           });
}

void VarnixScheduler::stopObservingEventNotifications() {
  for (auto observer : eventObservers_) NotificationCenter::defaultCenter().removeObserver(observer);
  // Emptied so that a second call does not remove the same observers again.
  eventObservers_.clear();
  SwitchboardNotifications::shared()->removeObserversWithPrefix(kObserverPrefix);
}

}  // namespace kavrell
