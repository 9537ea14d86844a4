// VarnixScheduler: the schedule loop, the limits on running actions and the bookkeeping
// of a run from its start to its end.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "actions/ActionCondition.h"
#include "commands/Command.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {

namespace {

// Starts actions that have come due and follows each run to its end. runSchedule picks the due
// summaries, and startAction and soonerOrLaterStartRunner lead them to startRunner, mounting the
// archive's volume first where that is needed. startRunner enters the run in runningActions_, the
// state the rest of the code shares. While a run is held there,
// runnableActionsUpdatingDependencies sets or lifts its hold for resources, and checkRunningAction
// applies the stop, hold and cancel conditions before releaseOrCancel lets it go. actionDidFinish
// removes the run, looks again at the held ones and queues the unmounting of volumes.
constexpr auto kShortDelay = std::chrono::milliseconds(100);
constexpr auto kHeldCheckDelay = std::chrono::milliseconds(500);
constexpr auto kUnmountDelay = std::chrono::seconds(5);
// Counted in megabytes, since actionLimit divides memoryMegabytes() by it.
constexpr int64_t kMemoryPerAction = 3072;
constexpr int64_t kCoresPerAction = 3;
constexpr int64_t kLargestVolumeLimit = 32767;

// An empty result means that the run has no reference or that its reference has no path. Callers
// test for it with empty(), and such a run is never held for a busy archive, a full disk or the
// action limit.
std::string archivePathOf(const RunningAction& running) {
  auto reference = running.repositoryReference();
  return reference && reference->path() ? *reference->path() : std::string();
}

// The archive's path names nothing: its volume is not mounted, or its folder is away.
// A path that cannot be looked at (no permission) is left to the command, and a hold
// condition that applies now (one waiting for the archive, say) holds the run itself.
bool archiveAway(const RunningAction& running) {
  if (running.action()->holdCondition()) return false;
  const std::string archive = archivePathOf(running);
  // This overload of exists() reports through error instead of throwing. For a path that is simply
  // missing it returns false and leaves error clear, so the archive is away; if the lookup itself
  // fails, error is set and the answer here is false. The test of error must stay last, after
  // exists() has written it.
  std::error_code error;
  return !archive.empty() && !std::filesystem::exists(archive, error) && !error;
}

std::string verbDescription(const RunningAction& running) {
  auto verb = running.action()->verb();
  return verb ? verb->displayDescription() : std::string("Action");
}

std::string conditionDescription(const PlistObjectRef& condition) {
  return condition ? condition->description() : std::string();
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal would otherwise read past the end
  // of a shorter b. The casts to unsigned char are needed because std::tolower is undefined for
  // negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Equal times compare false both ways, so stable_sort leaves such runs in the order in which
// runningActions_ yields them.
bool earlierScheduled(const RunningAction::Ref& a, const RunningAction::Ref& b) {
  return a->scheduledExecutionTime() < b->scheduledExecutionTime();
}

}  // namespace

// ---- The watchdog and the schedule run ----

void VarnixScheduler::runScheduleTime() {
  runSchedule();
  // A queued change ends in scheduleDidChange, which reschedules the watchdog itself. Only when
  // none is queued does the watchdog need its own call here, or it would not be set for the next
  // date.
  if (!scheduleChangeQueued_)
    performLater(kShortDelay, [](VarnixScheduler& scheduler) { scheduler.rescheduleWatchdog(); });
}

void VarnixScheduler::rescheduleWatchdog() {
  Logr::debugMessage("-[VarnixScheduler rescheduleWatchdog]");
  if (!scheduleWatchdogTimer_) return;
  if (startupScheduleHoldTime_) {
    // While the startup hold lies ahead, the watchdog is set to one second after it and nothing
    // else counts: a hold until 10:00:00 gives 10:00:01. Once the hold has passed it is dropped,
    // and the dates of the actions decide again.
    if (*startupScheduleHoldTime_ > ActionSummary::now()) {
      scheduleWatchdogTimer_->timer().setNextFireDate(*startupScheduleHoldTime_ + std::chrono::seconds(1));
      return;
    }
    startupScheduleHoldTime_.reset();
  }
  // A timer that is about to fire is left alone; its run of the schedule comes back here
  // afterwards.
  if (!scheduleWatchdogTimer_->willFireSoon())
    scheduleWatchdogTimer_->fireNoLaterThan(actionsIndex_->earliestInterestingDate());
}

void VarnixScheduler::runSchedule() {
  Logr::debugFormat("%s stopping=%s", "-[VarnixScheduler runSchedule]", stopping_ ? "YES" : "NO");
  if (stopping_ || !actionsIndex_) return;
  setHoldTime(ActionSummary::scheduleHoldDate());
  auto summaries = actionsIndex_->actionSummaries();
  // Summaries without a date sort first and are passed over below; the others follow from the
  // earliest date on, so the action that has waited longest is started first. Two absent dates
  // compare false both ways, as a strict ordering requires.
  std::stable_sort(summaries.begin(), summaries.end(), [](const ActionSummary::Ref& a, const ActionSummary::Ref& b) {
    const auto left = a->nextExecution(), right = b->nextExecution();
    if (!left || !right) return !left && right;
    return *left < *right;
  });
  for (const auto& summary : summaries) {
    // An action that is still in runningActions_, held or not, is not started a second time.
    if (!summary->uuid() || runningActions_.count(*summary->uuid())) continue;
    // The date and the run-once answer are both read before updateSchedule(), so that the start
    // below works with the date that made the action due, even if the update changes the summary.
    const std::optional<PlistDate> due = summary->nextExecution();
    const bool runOnce = summary->willRunOnce() && due == summary->onceExecution();
    summary->updateSchedule();
    // The date must lie strictly in the past. An action due at 12:00:00 is passed over when it is
    // exactly 12:00:00 and taken by a later pass.
    if (!due || *due >= ActionSummary::now()) continue;
    ActionItem::Ref action;
    // A file that cannot be read costs only its own action: the failure is logged, a change of the
    // actions is announced and the loop goes on with the next summary.
    try {
      action = ActionItem::actionItemFromFile(summary->absolutePath());
    } catch (const std::exception& e) {
      LogLine line = Logr::log(kLogCurious, nullptr, std::string("Invalid action file"));
      Logr::log(kLogDetails, line, "path", PlistValue(summary->absolutePath()));
      ActionItem::fireActionsDidChangeNotification();
      continue;
    }
    startAction(action, *due, runOnce);
  }
}

void VarnixScheduler::startAction(const ActionItem::Ref& action, PlistDate scheduledTime, bool runOnce) {
  if (powerRequests_) powerRequests_->actionWillStart();
  auto running = RunningAction::make(action, scheduledTime, runOnce);
  // A run-once start skips the cancel condition here and again in releaseOrCancel. A run that is
  // cancelled at this point has not entered runningActions_ and has no run summary yet, so nothing
  // has to be undone.
  if (!runOnce) {
    if (auto cancel = action->cancelCondition()) {
      logActionLine(kLogMinutia, "Ignoring " + verbDescription(*running) + " action; " + conditionDescription(cancel),
                    *running);
      return;
    }
  }
  // The scheduler keeps the run in runningActions_, so a strong pointer in the run's sink would
  // make each keep the other alive.
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  running->setAutomountedPathSink([weak](const std::string& path) {
    if (auto scheduler = weak.lock()) scheduler->addAutomountedPath(path);
  });
  soonerOrLaterStartRunner(running);
}

void VarnixScheduler::soonerOrLaterStartRunner(const RunningAction::Ref& running) {
  auto reference = running->repositoryReference();
  const auto volumeName = reference ? reference->volumeName() : std::nullopt;
  const auto volumeUUID = reference ? reference->volumeUUID() : std::nullopt;
  // Mounting is tried only for an archive that is out of reach, whose volume can be identified by
  // name or UUID, and when there is a way to mount. Otherwise the run starts at once.
  if (!reference || reference->reachable() || (!volumeName && !volumeUUID) || !environment_.mountDisk) {
    startRunner(running);
    return;
  }
  Logr::debugFormat("%s volume '%s'(%s) contains repository for action %s", "-[VarnixScheduler soonerOrLaterStartRunner:]",
                    volumeName.value_or("").c_str(), volumeUUID.value_or("").c_str(), running->actionUUID().c_str());
  const auto disk = diskForArchiveVolume(volumeUUID, volumeName);
  if (!disk) {
    // The run meets the missing archive in its conditions or its command.
    startRunner(running);
    return;
  }
  Logr::debugFormat("%s mounting volume '%s'", "-[VarnixScheduler soonerOrLaterStartRunner:]", disk->second.c_str());
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  const std::string archive = archivePathOf(*running);
  // The callback holds the run strongly, because until startRunner enters it in runningActions_
  // nothing here keeps it alive. The scheduler is held weakly and may be gone when the mount ends,
  // in which case the run is dropped. The path is noted for unmounting after the start, since
  // addAutomountedPath has to find the volume that holds it.
  environment_.mountDisk(disk->first, [weak, running, archive] {
    // Whether the mount succeeded or not, the run goes on.
    DispatchQueue::main().after(kShortDelay, [weak, running, archive] {
      auto scheduler = weak.lock();
      if (!scheduler) return;
      scheduler->startRunner(running);
      if (!archive.empty()) scheduler->addAutomountedPath(archive);
    });
  });
}

// Returns the device name together with the UUID or name that matched. A UUID match wins at once,
// while the first name match is only noted and used if no UUID matches. Looking for UUID Y and
// name "Data" among sda1 ("Data", X) and sdb1 ("Data", Y), the loop notes sda1 but returns sdb1.
std::optional<std::pair<std::string, std::string>> VarnixScheduler::diskForArchiveVolume(
    const std::optional<std::string>& uuid, const std::optional<std::string>& name) const {
  std::optional<std::pair<std::string, std::string>> noted;
  for (const auto& [bsdName, volumeName] : mountableVolumes_) {
    // Without describeDisk only the name recorded by diskAppeared is known, so the match can be
    // made by name alone.
    std::optional<DiskVolume> disk = DiskVolume{std::nullopt, volumeName};
    if (environment_.describeDisk) disk = environment_.describeDisk(bsdName);
    if (!disk) {
      Logr::debugFormat("%s failed to obtain DADiskRef for device %s", "-[VarnixScheduler soonerOrLaterStartRunner:]",
                        bsdName.c_str());
      continue;
    }
    if (uuid && disk->uuid && equalIgnoringCase(*disk->uuid, *uuid)) return std::make_pair(bsdName, *uuid);
    if (!noted && name && disk->name == name) noted = std::make_pair(bsdName, *name);
  }
  return noted;
}

void VarnixScheduler::startRunner(const RunningAction::Ref& running) {
  const std::string uuid = running->actionUUID();
  Logr::debugFormat("%s action %s (%s)", "-[VarnixScheduler startRunner:]", uuid.c_str(),
                    running->action()->displayDescription().c_str());
  auto runSummary = std::make_shared<ActionRunSummary>(std::string(RunningAction::kWaitingOnScheduler),
                                                       running->scheduledExecutionTime());
  try {
    // runCommand may throw, so the run is registered only after it has returned. The run must be
    // in runningActions_ before runnableActionsUpdatingDependencies is called, as that method
    // looks at nothing else.
    running->runCommand(environment_.launch);
    runningActions_[uuid] = running;
    if (auto summary = actionsIndex_->summaryForUUID(uuid)) summary->setRunSummary(runSummary);
    noteScheduleChange();
    const auto runnable = runnableActionsUpdatingDependencies();
    // A run that was just given a resource hold is not in the list and gets no check now;
    // checkHeldActions picks it up once the hold can be lifted.
    if (std::find(runnable.begin(), runnable.end(), running) != runnable.end())
      performLater(kShortDelay, [running](VarnixScheduler& scheduler) { scheduler.checkRunningAction(running); });
  } catch (const std::exception& e) {
    // Nothing of the run is kept: not its engine, held for the scheduler that gave it up,
    // nor its run summary, which would keep the action from ever being due again.
    runningActions_.erase(uuid);
    running->cancelCommand(Command::kCancelSourceItself);
    if (auto summary = actionsIndex_->summaryForUUID(uuid); summary && summary->runSummary() == runSummary)
      summary->setRunSummary(nullptr);
    noteScheduleChange();
    LogLine line = Logr::log(kLogWarning, nullptr, std::string("Action could not be started"));
    Logr::log(kLogSubrosa, line, "actionID", PlistValue(uuid));
    Logr::log(kLogDetails, line, "action", PlistValue(verbDescription(*running)));
    Logr::log(kLogDetails, line, "archive", PlistValue(archivePathOf(*running)));
    Logr::log(kLogDetails, line, e);
  }
}

// ---- Limits ----

int64_t VarnixScheduler::actionLimit() const {
  const int64_t limit = preferences().integerForKey(kActionLimitKey, kDomain, 0);
  if (limit >= 1) return limit;
  // Without a preference of at least 1, the scarcer of memory and cores decides. With 16384 MB and
  // 8 cores, 16384 / 3072 gives 5 and 8 / 3 gives 2, so the limit is 2 + 1 = 3. The added 1 lets a
  // small machine run one action even where a division gives 0.
  const int64_t byMemory = environment_.memoryMegabytes() / kMemoryPerAction;
  const int64_t byCores = environment_.cpuCount() / kCoresPerAction;
  return std::min(byMemory, byCores) + 1;
}

// The ceiling for runs that use one disk at the same time, compared with the counts kept under the
// keys from diskOf.
int64_t VarnixScheduler::volumeLimit() const {
  return preferences().integerForKey(kVolumeLimitKey, kDomain, 0, 1, kLargestVolumeLimit);
}

// Gives the key under which runs are counted for volumeLimit. The whole-device identifier comes
// first, so volumes that report the same one share a count; the volume name serves when no volume
// or no identifier is found. Without a reference there is no key, and the run is not limited by
// disk.
std::optional<std::string> VarnixScheduler::diskOf(const RunningAction& running) const {
  auto reference = running.repositoryReference();
  if (!reference) return std::nullopt;
  if (reference->path())
    if (auto volume = RunningAction::volumeHolding(*reference->path())) {
      const PlistValue disk = volume->wholeDeviceIdentifier();
      if (disk.string() && !disk.string()->empty()) return *disk.string();
    }
  return reference->volumeName();
}

// Works in two passes over the runs, earliest first: the first counts what the unheld runs use,
// the second gives each held run a resource hold or lifts it. A run found runnable is not added to
// the counts, so several may be returned for one free place. They are settled later: when
// checkRunningAction releases the first, releaseOrCancel calls this method again and the others
// get their hold before their own check comes.
std::vector<RunningAction::Ref> VarnixScheduler::runnableActionsUpdatingDependencies() {
  const int64_t limit = actionLimit();
  const int64_t diskLimit = volumeLimit();
  std::vector<RunningAction::Ref> ordered;
  for (const auto& [uuid, running] : runningActions_) ordered.push_back(running);
  std::stable_sort(ordered.begin(), ordered.end(), earlierScheduled);

  int64_t runningCount = 0;
  std::map<std::string, int64_t> disks;
  std::set<std::string> busyArchives;
  for (const auto& running : ordered) {
    if (running->isHeld()) continue;
    // The total is raised before the test for a disk and an archive, so a run without them still
    // takes one of the places under actionLimit, although that limit never holds it back.
    ++runningCount;
    const auto disk = diskOf(*running);
    const std::string archive = archivePathOf(*running);
    if (!disk || archive.empty()) continue;
    ++disks[*disk];
    busyArchives.insert(archive);
  }
  std::vector<RunningAction::Ref> runnable;
  bool archiveAwayHeld = false;
  for (const auto& running : ordered) {
    if (!running->isHeld()) continue;
    const auto disk = diskOf(*running);
    const std::string archive = archivePathOf(*running);
    auto reference = running->repositoryReference();
    std::optional<std::string> reason;
    if (archiveAway(*running)) {
      // reference cannot be null here, because archiveAway is true only for a non-empty path,
      // which comes from the reference. The same holds in the next branch, where disk is set only
      // if there is a reference.
      reason = "Waiting for volume " +
               reference->volumeDisplayName().value_or(std::filesystem::path(archive).parent_path().string());
      archiveAwayHeld = true;
    } else if (disk && !archive.empty()) {
      // The first reason that applies is the one shown: the same archive in use, then the disk at
      // its limit, then too many runs in all. With a disk limit of 2 and two unheld runs on the
      // disk, a third run to another archive there waits for the volume.
      if (busyArchives.count(archive))
        reason = "Waiting for archive " + reference->displayName().value_or(archive);
      else if (disks[*disk] >= diskLimit)
        reason = "Waiting for volume " + reference->volumeDisplayName().value_or(*disk);
      else if (runningCount >= limit)
        reason = std::string("Waiting for action to finish");
    }
    setResourceHold(*running, reason);
    if (!reason) runnable.push_back(running);
  }
  if (archiveAwayHeld) watchForArchivesAway();
  return runnable;
}

void VarnixScheduler::watchForArchivesAway() {
  // No notice tells that a folder came back: the held runs are looked at again until none
  // waits for its archive.
  if (archiveAwayCheckPending_) return;
  archiveAwayCheckPending_ = true;
  performLater(environment_.archiveAwayInterval, [](VarnixScheduler& scheduler) {
    // The flag must be cleared first: checkHeldActions leads back to watchForArchivesAway, which
    // would otherwise return early, and no further look would be planned while an archive is still
    // away.
    scheduler.archiveAwayCheckPending_ = false;
    scheduler.checkHeldActions();
  });
}

// Lifting a resource hold leaves the reason in the run summary as it is; checkRunningAction
// replaces it or releaseOrCancel clears it. If setting the hold throws, that is logged and the
// summary still gets the reason.
void VarnixScheduler::setResourceHold(RunningAction& running, const std::optional<std::string>& reason) {
  if (!reason) {
    running.setHeldReasonForResource(std::nullopt);
    return;
  }
  try {
    running.setHeldReasonForResource(reason);
  } catch (const std::exception& e) {
    LogLine line = Logr::debugFormat("could not hold action %s", running.actionUUID().c_str());
    Logr::log(kLogDetails, line, e);
  }
  setRunSummaryHoldReason(running, reason);
}

void VarnixScheduler::setRunSummaryHoldReason(const RunningAction& running, const std::optional<std::string>& reason) {
  auto summary = actionsIndex_->summaryForUUID(running.actionUUID());
  if (!summary || !summary->runSummary()) return;
  if (summary->runSummary()->holdReason() == reason) return;
  // The run summary is copied and replaced, not changed in place, so whoever holds the earlier one
  // keeps an unchanged object.
  auto changed = std::make_shared<ActionRunSummary>(*summary->runSummary());
  changed->setHoldReason(reason);
  summary->setRunSummary(changed);
}

void VarnixScheduler::checkHeldActions() {
  for (const auto& running : runnableActionsUpdatingDependencies())
    performLater(kHeldCheckDelay, [running](VarnixScheduler& scheduler) { scheduler.checkRunningAction(running); });
}

// ---- Conditions ----

void VarnixScheduler::checkRunningAction(const RunningAction::Ref& running) {
  // Checks are queued with a delay, so the run may have ended, been released or been given a
  // resource hold since. That is why its state is tested again here and after the stop condition.
  if (stopping_ || running->hasStopped()) return;
  const auto& action = *running->action();
  if (auto stop = action.stopCondition()) {
    logActionLine(kLogPlain, "Stopping " + verbDescription(*running) + " action; " + conditionDescription(stop),
                  *running);
    running->cancelCommand(Command::kCancelSourceScheduler);
    if (auto condition = ActionCondition::fromDecodedValue(PlistValue(stop))) condition->actionIsFinished();
    return;
  }
  if (!running->isHeld() || running->isHeldForResource()) return;
  if (auto hold = action.holdCondition()) {
    auto condition = std::dynamic_pointer_cast<const ActionCondition>(hold);
    const std::string reason = "Waiting for " + (condition ? condition->waitDescription() : std::string("Unknown"));
    auto summary = actionsIndex_->summaryForUUID(running->actionUUID());
    // The same reason is already shown, so a repeated check neither announces a change nor logs
    // the line again.
    if (summary && summary->runSummary() && summary->runSummary()->holdReason() == reason) return;
    running->setHeldReason(reason);
    setRunSummaryHoldReason(*running, reason);
    noteScheduleChange();
    logActionLine(kLogMinutia, verbDescription(*running) + " action held; " + reason, *running);
    return;
  }
  releaseOrCancel(running);
}

void VarnixScheduler::releaseOrCancel(const RunningAction::Ref& running) {
  const auto& action = *running->action();
  // The conditions learn that the action is running before the cancel condition is asked. It was
  // asked once in startAction, but its answer may have changed while the run was held.
  for (const auto& condition : running->conditions()) condition->actionIsRunning();
  auto cancel = running->isRunOnce() ? nullptr : action.cancelCondition();
  if (cancel) {
    logActionLine(kLogMinutia, "Ignoring " + verbDescription(*running) + " action; " + conditionDescription(cancel),
                  *running);
    running->cancelCommand(Command::kCancelSourceScheduler);
  } else {
    running->setHeldReason(std::nullopt);
  }
  setRunSummaryHoldReason(*running, std::nullopt);
  // Called for its effect on the holds, not its result: the run released here now counts against
  // the limits, and other held runs may have to wait for it.
  runnableActionsUpdatingDependencies();
  noteScheduleChange();
}

// ---- The end of a run ----

RunningAction::Ref VarnixScheduler::runningActionFor(const RunningAction* running) const {
  // The pointer serves only as an address to compare and is not dereferenced. The shared pointer
  // returned keeps the run alive in actionDidFinish after it is erased from the map.
  for (const auto& [uuid, action] : runningActions_)
    if (action.get() == running) return action;
  return nullptr;
}

// A run that is not in runningActions_ is ignored, so a second call for the same run does nothing.
// The entry is erased before the power requests hear of the end, as they ask whether the map is
// empty, and before checkHeldActions, so that the archive and the place count as free.
void VarnixScheduler::actionDidFinish(const RunningAction* finished) {
  auto running = runningActionFor(finished);
  if (!running) return;
  const std::string uuid = running->actionUUID();
  Logr::debugFormat("%s %s", "-[VarnixScheduler actionDidFinish:]", uuid.c_str());
  for (const auto& condition : running->conditions()) condition->actionIsFinished();
  auto summary = actionsIndex_->summaryForUUID(uuid);
  if (summary) summary->setRunSummary(nullptr);
  runningActions_.erase(uuid);
  if (powerRequests_ && summary) powerRequests_->actionFinished(summary->postActionPowerRequest());
  if (summary) summary->updateSchedule();
  checkHeldActions();
  noteScheduleChange();
  // The volumes are judged when the delay is over, so a run that has entered runningActions_ by
  // then keeps its volumes mounted.
  performLater(kUnmountDelay, [](VarnixScheduler& scheduler) { scheduler.autoUnmountVolumes(); });
}

void VarnixScheduler::noteScheduleChange() {
  judgeSleep();
  flagGlobalScheduleChange();
  queueScheduleDidChangeNotification();
}

void VarnixScheduler::logActionLine(int classification, const std::string& message, const RunningAction& running) {
  LogLine line = Logr::log(classification, nullptr, message);
  Logr::log(kLogSubrosa, line, "actionID", PlistValue(running.actionUUID()));
  Logr::log(kLogDetails, line, "archive", PlistValue(archivePathOf(running)));
}

// ---- Volumes ----

void VarnixScheduler::diskAppeared(const std::string& bsdName, const std::string& volumeName) {
  // The device name is the key, so a device that appears again has its volume name replaced and
  // gets no second entry.
  mountableVolumes_[bsdName] = volumeName;
  LogLine line = Logr::debugFormat("DiskAppeared /dev/%s", bsdName.c_str());
  Logr::logFormat(kLogDebug, line, "added volume '%s'", volumeName.c_str());
}

void VarnixScheduler::diskDisappeared(const std::string& bsdName) {
  const auto found = mountableVolumes_.find(bsdName);
  if (found == mountableVolumes_.end()) return;
  // The volume name is read from the entry, so the lines must be logged before the erase.
  LogLine line = Logr::debugFormat("DiskDisappeared /dev/%s", bsdName.c_str());
  Logr::logFormat(kLogDebug, line, "removed volume '%s'", found->second.c_str());
  mountableVolumes_.erase(found);
}

void VarnixScheduler::addAutomountedPath(const std::string& path) {
  auto volume = RunningAction::volumeHolding(path);
  if (!volume) return;
  // Volumes are told apart by mount path; two archives on one volume make a single entry and lead
  // to one unmount.
  for (const auto& known : autoMountedVolumes_)
    if (known->path() == volume->path()) return;
  autoMountedVolumes_.push_back(volume);
}

void VarnixScheduler::autoUnmountVolumes() {
  if (autoMountedVolumes_.empty()) return;
  if (!preferences().boolForKey(kAutoUnmountKey, kDomain, true)) {
    autoMountedVolumes_.clear();
    return;
  }
  // Held runs count as well, since they are in runningActions_ too. Their volumes stay on the list
  // and are looked at again after the end of a later run.
  std::set<std::string> inUse;
  for (const auto& [uuid, running] : runningActions_)
    for (const auto& volume : running->workVolumes()) inUse.insert(volume->path());
  std::erase_if(autoMountedVolumes_, [this, &inUse](const WBVolumeInfoRef& volume) {
    if (inUse.count(volume->path())) return false;
    if (!environment_.unmountVolume) return true;
    LogLine line = Logr::debugFormat("auto-unmounting volume %s (%s)", volume->displayName().c_str(), volume->path().c_str());
    try {
      environment_.unmountVolume(volume);
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, line, e);
    }
    // The entry goes even if unmounting threw, so a volume is tried once for each time it was
    // noted.
    return true;
  });
}

}  // namespace kavrell
