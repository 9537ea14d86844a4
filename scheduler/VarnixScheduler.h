// VarnixScheduler: the per-user agent that runs actions by themselves. It keeps the
// actions index, starts every due action as an engine command held until the limits and
// the action's conditions let it go (the schedule loop), follows each run to its end,
// keeps running commands across its own restart (a snapshot of them taken at stop and
// picked up again within 180 s), saves the actions' volatile state, and gathers changes
// of the schedule into one "ActionScheduleDidChange" notice through the switchboard.
//
// Files: VarnixScheduler.cpp (entry, start and stop, restart), VarnixSchedulerLoop.cpp
// (the schedule loop, limits and run bookkeeping), VarnixSchedulerNotices.cpp (next
// action, change notices, volatile state), VarnixSchedulerEvents.cpp (volume, log-in,
// application, archive-status and item-change events), VarnixSchedulerParts.cpp (power,
// disks, console user, log rotation and snapshot sweep: their start and stop).
//
// Everything runs on the main queue (platform/Dispatch); other threads only queue work
// there. Held by shared_ptr; one per process (sharedScheduler).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/ActionSummary.h"
#include "actions/ActionsIndex.h"
#include "actions/StochasticIntervalTimer.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/BlockDevices.h"
#include "platform/ClockChangeWatcher.h"
#include "platform/ConsoleUser.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "scheduler/ChangeWatcher.h"
#include "scheduler/LogRotationSchedule.h"
#include "scheduler/RunningAction.h"
#include "scheduler/SchedulerPowerRequests.h"
#include "scheduler/SnapshotSweeper.h"

namespace kavrell {

class CommandListenerServiceVendor;
class VarnixSchedulerService;
class DiskArbitrationSteward;
class PDPowerManagement;

class VarnixScheduler : public std::enable_shared_from_this<VarnixScheduler>, public ChangeWatcherDelegate {
 public:
  static constexpr const char* kVersion = "Scheduler-3.0.7.7";
  static constexpr const char* kServiceName = "com.kavrell.scheduler";
  static constexpr const char* kDomain = "com.kavrell.scheduler";
  static constexpr const char* kClientDomain = "com.kavrell.client";
  // Preference keys (domain com.kavrell.scheduler unless said).
  static constexpr const char* kScheduleHoldKey = "KLScheduleHold";
  static constexpr const char* kStartupDelayKey = "KLScheduleStartupDelay";
  static constexpr const char* kVolatileInfoKey = "KLVolatileActionInfo";
  static constexpr const char* kRunningActionsSnapshotKey = "KLRunningActionsSnapshot";
  static constexpr const char* kSavedLogInStateKey = "KLSavedUserLogInState";
  static constexpr const char* kVolumeLimitKey = "KLConcurrentArchiveVolumeLimit";
  static constexpr const char* kAutoUnmountKey = "KLAutoUnmountArchiveVolume";
  static constexpr const char* kActionLimitKey = "KLConcurrentActionLimit";
  // Running-actions snapshot keys.
  static constexpr const char* kRunningActionsKey = "RunningActions";
  static constexpr const char* kEventStatesKey = "EventStates";
  static constexpr const char* kRunningApplicationsKey = "RunningApplications";
  static constexpr const char* kTimeStampKey = "TimeStamp";
  // Switchboard notice of a changed schedule.
  static constexpr const char* kScheduleDidChangeNotice = "ActionScheduleDidChange";
  static constexpr const char* kHoldDateDidChangeNotice = "ScheuleHoldDateDidChange";

  // Exit statuses.
  static constexpr int kExitTerminated = 2;
  static constexpr int kExitRoot = 3;

  // The volume on a mountable disk.
  struct DiskVolume {
    std::optional<std::string> uuid;
    std::optional<std::string> name;
  };
  // What the scheduler reaches outside itself; tests replace parts.
  struct Environment {
    RunningAction::Launcher launch;        // default: engines of the scheduler's own program
    RunningAction::Reconnector reconnect;  // default: a command published in the switchboard
    std::function<int64_t()> memoryMegabytes;  // default: PhysicalMemorySizeInMegabytes
    std::function<int()> cpuCount;             // default: Process::cpuCount
    std::function<std::unique_ptr<IntervalTimerSource>()> watchdogSource;  // default: the main queue's
    std::shared_ptr<WBUserPreferences> preferences;  // default: the shared preferences
    // Disks: what a mountable disk holds (none: no disk object for it), mounting one (calls
    // done when the request ended, on any thread) and unmounting a volume. Without them
    // the entries of mountableVolumes stand for their disks, and nothing is mounted or
    // unmounted (volumes are only forgotten).
    std::function<std::optional<DiskVolume>(const std::string& bsdName)> describeDisk;
    std::function<void(const std::string& bsdName, std::function<void()> done)> mountDisk;
    std::function<void(const WBVolumeInfoRef& volume)> unmountVolume;
    bool publishListenerService = true;
    // ---- Events, power, disks, log and sweep ----
    // The power management; none: sleep and wake are not followed. Default: the shared one.
    std::function<std::shared_ptr<PDPowerManagement>()> powerManagement;
    // The privileged install command of the power requests and the snapshot sweep, and
    // whether it may be asked; default: the privileged engine, when the hoist is used.
    SchedulerPowerRequests::InstallRunner runInstall;
    std::function<bool()> usesAdminPrivileges;
    std::function<std::unique_ptr<IntervalTimerSource>()> powerTimerSource;  // default: the main queue's
    // The disks that can be mounted (none: mountableVolumes is filled by hand); default:
    // the system's. With a source and no mountDisk or unmountVolume, mounting goes
    // through the volume mounter.
    std::function<std::unique_ptr<BlockDeviceSource>()> blockDevices;
    std::shared_ptr<SnapshotSweepVolumes> sweepVolumes;  // default: the mounted volumes
    LogRotationSchedule::Environment logRotation;        // its defaults
    ChangeWatcher::StreamStarter startChangeStream;      // default: FileChangeWatcher::start
    bool watchClockChanges = true;                       // a set of the system clock is heard
    std::function<std::unique_ptr<IntervalTimerSource>()> changeRepeatTimer;  // default: the main queue's
    DispatchClock::duration stopGrace = std::chrono::seconds(3);
    // How often runs held while their archive is away look for it again.
    DispatchClock::duration archiveAwayInterval = std::chrono::seconds(30);
    std::chrono::seconds reconnectDeadline{30};
  };

  // ---- Program ----
  // The program entry: refuses root (status 3), else runs a scheduler to its end.
  static int main();
  static std::shared_ptr<VarnixScheduler> sharedScheduler();
  static int exitStatus();
  // The engine program: the kavrell beside this program, else the installed one.
  static WBFileInfo::Ref engineProgram();

  VarnixScheduler();
  explicit VarnixScheduler(Environment environment);
  ~VarnixScheduler();
  VarnixScheduler(const VarnixScheduler&) = delete;
  VarnixScheduler& operator=(const VarnixScheduler&) = delete;

  // Runs the main queue until the scheduler has stopped (starting it first).
  void run();
  void startScheduler();
  // Safe to call more than once; the main queue ends stopGrace later.
  void stopScheduler();
  void termSignalReceived(int signal);
  bool isStopping() const { return stopping_; }

  // ---- Restart ----
  // Makes the actions index when there is none, gives the summaries their saved
  // volatile information and reconnects to the commands of a fresh snapshot.
  void readSavedState();
  void saveRunningState();
  void restoreRunningState();

  // ---- Schedule hold ----
  // A date in the future holds every schedule until it; none or a past one ends the hold.
  void setHoldTime(std::optional<PlistDate> date);
  // No schedule run for the next seconds (at most 180); never shortens a longer hold.
  void sabotageScheduleTime(double seconds);
  std::optional<PlistDate> startupScheduleHoldTime() const { return startupScheduleHoldTime_; }

  // ---- Schedule loop (VarnixSchedulerLoop.cpp) ----
  void runScheduleTime();
  void runSchedule();
  void startAction(const ActionItem::Ref& action, PlistDate scheduledTime, bool runOnce);
  void soonerOrLaterStartRunner(const RunningAction::Ref& running);
  void startRunner(const RunningAction::Ref& running);
  std::vector<RunningAction::Ref> runnableActionsUpdatingDependencies();
  void checkHeldActions();
  // Looks at the held runs again after a while, while one waits for its archive.
  void watchForArchivesAway();
  void checkRunningAction(const RunningAction::Ref& running);
  void actionDidFinish(const RunningAction* running);
  void addAutomountedPath(const std::string& path);
  void autoUnmountVolumes();
  void rescheduleWatchdog();
  int64_t actionLimit() const;
  int64_t volumeLimit() const;
  // Disks that can be mounted: BSD name → volume name.
  void diskAppeared(const std::string& bsdName, const std::string& volumeName);
  void diskDisappeared(const std::string& bsdName);
  const std::map<std::string, std::string>& mountableVolumes() const { return mountableVolumes_; }

  // ---- Notices and volatile state (VarnixSchedulerNotices.cpp) ----
  void updateNextAction();
  ActionSummary::Ref nextScheduledActionSummary() const;
  const std::optional<PlistDate>& nextExecutionTime() const { return nextExecutionTime_; }
  void actionScheduleDidChange(const ActionSummary& summary);
  void flagGlobalScheduleChange() { globalScheduleChange_ = true; }
  void queueScheduleDidChangeNotification();
  void scheduleDidChange();
  void fireScheduleDidChangeNotification();
  void timerClockShakeup();
  void systemClockChanged();
  void saveVolatileTime();
  void saveVolatileInfo();
  PlistDictionary volatileInfoIncludingNextExecution(bool includeNext) const;
  void actionsIndexDidChangeNotification();
  // The engine resolved the action's archive bookmark anew: a stale bookmark is rewritten
  // into the action's document when that is current.
  void didChangeRepositoryReferenceForAction(const std::optional<std::string>& uuid);

  // ---- Service (VarnixSchedulerService.cpp): what callers ask through VarnixScheduling;
  // main queue only. An identifier of no action changes nothing. ----
  // A run of the action once at date; none cancels such a run.
  void setActionToExecuteAt(const std::string& uuid, std::optional<PlistDate> date);
  void setActionSuspended(const std::string& uuid, bool suspended);
  // Starts a capture of the items into the archive now, from an action kept in memory.
  void quickCapture(const PlistArray& items, const std::string& archivePath);
  PlistArray actionsInfo() const;
  PlistDictionary nextScheduledActionInfo() const;
  PlistDictionary runSummaries() const;
  void setWillUninstall() { willUninstall_ = true; }
  bool willUninstall() const { return willUninstall_; }
  const std::shared_ptr<VarnixSchedulerService>& service() const { return service_; }
  // ---- Events (VarnixSchedulerEvents.cpp) ----
  // The event happened now / still holds / has ended, for every action whose event
  // schedule it concerns (event numbers of ActionEventSchedule).
  void announcEvent(int32_t event, const PlistDictionary& info);
  void reiterateEvent(int32_t event, const PlistDictionary& info);
  void rescindEvent(int32_t event, const PlistDictionary& info);
  // After start: pending runs whose condition no longer holds are dropped.
  void resetEventSchedules();
  PlistDictionary& eventStateForAction(const std::string& uuid);
  const PlistDictionary& eventStates() const { return eventStates_; }
  void volumeMountNotification(const PlistDictionary& info);
  void volumeUnmountNotification(const PlistDictionary& info);
  // The console-user watcher's callbacks and the local notice they post.
  void userLoggedIn(const std::string& name, uid_t uid, gid_t gid);
  void userLoggedOut();
  void userLoginChangeNotification(const PlistDictionary& info);
  void reiterateLoginState();
  void attestRunningApps(const std::vector<std::string>& identifiers);
  void appLaunched(const std::string& identifier);
  void appTerminated(const std::string& identifier);
  bool isApplicationRunning(const std::string& identifier) const { return runningApplications_.count(identifier) != 0; }
  void statusEvent(const std::string& status, bool value, const PlistDictionary& info);
  // Made on first use, with the scheduler as its delegate; main queue only.
  ChangeWatcher& itemChangeWatcher();
  void watchForItemChanges();
  void queueWatchItemsChangedRefreshingBookmarks(bool refresh);
  void watchItemsChangedNotification(bool refresh);
  void contentChangedInWatchedPaths(const std::vector<WBPathRef>& paths) override;
  void watchPathChanged(const WBPathRef& path) override;

  // ---- Power, disks, log and sweep (VarnixSchedulerParts.cpp) ----
  const std::shared_ptr<PDPowerManagement>& powerManagement() const { return power_; }
  SchedulerPowerRequests* powerRequests() const { return powerRequests_.get(); }
  SnapshotSweeper* snapshotSweeper() const { return sweeper_.get(); }
  const std::vector<WBVolumeInfoRef>& autoMountedVolumes() const { return autoMountedVolumes_; }
  // Tells the power management whether a running action is not held.
  void judgeSleep();
  void powerDidChangeNotification(int64_t message);
  void logRotationTime();

  // ---- State ----
  const ActionsIndex::Ref& actionsIndex() const { return actionsIndex_; }
  const std::map<std::string, RunningAction::Ref>& runningActions() const { return runningActions_; }
  const std::set<std::string>& runningApplications() const { return runningApplications_; }
  bool scheduleChangeQueued() const { return scheduleChangeQueued_; }
  int32_t loginState() const { return loginState_; }

 private:
  using Step = std::function<bool()>;

  WBUserPreferences& preferences() const { return *environment_.preferences; }
  void readScheduleHold();
  void readStartupDelay();
  void restoreVolatileInfo();
  void observeNotifications();
  void startTimers();
  void readLoginState();
  void reconnectRunningActions(const PlistValue& running, const PlistValue& eventStates);
  std::vector<Step> reconnectionSteps(const PlistDictionary& running, const PlistDictionary& eventStates);
  static void reconnectWithHelpers(std::weak_ptr<VarnixScheduler> weak, std::vector<Step> steps,
                                   std::chrono::seconds limit);
  void disconnectRunningActions();
  void stopTimers();
  void stopMainQueueLater();
  void fireTerminateMessage();
  void performLater(DispatchClock::duration delay, std::function<void(VarnixScheduler&)> work);
  // Events and parts.
  void observeEventNotifications();
  void stopObservingEventNotifications();
  void startParts();
  void startPowerRequests();
  void startDiskWatching();
  void startBlockDevices();
  void blockDeviceChanged(const BlockDevice& device, bool appeared);
  void installLoginWatcher();
  void startClockWatching();
  void stopParts();
  void setEventExecutionFromSchedule(ActionSummary& summary, const ActionEventSchedule& schedule);
  void cancelPendingRuns(ActionSummary& summary);
  void repeatChangedItems(const ActionSummary& summary, const PlistDictionary& info);
  void postLoginCondition(const PlistDictionary& info);
  void applicationRunningStateChanged(const std::string& identifier, bool running);
  // Loop helpers.
  RunningAction::Ref runningActionFor(const RunningAction* running) const;
  std::optional<std::string> diskOf(const RunningAction& running) const;
  void setResourceHold(RunningAction& running, const std::optional<std::string>& reason);
  void setRunSummaryHoldReason(const RunningAction& running, const std::optional<std::string>& reason);
  void logActionLine(int classification, const std::string& message, const RunningAction& running);
  void releaseOrCancel(const RunningAction::Ref& running);
  void noteScheduleChange();
  // The disk to mount for an archive volume: the one whose UUID matches, else the first
  // whose name does; with the UUID or name that matched.
  std::optional<std::pair<std::string, std::string>> diskForArchiveVolume(const std::optional<std::string>& uuid,
                                                                          const std::optional<std::string>& name) const;

  // Service: serves VarnixScheduling and the listener service on one endpoint.
  void startService();
  void saveVolatileSoon();
  std::shared_ptr<VarnixSchedulerService> service_;
  bool willUninstall_ = false;

  Environment environment_;
  bool stopping_ = false;
  bool archiveAwayCheckPending_ = false;
  bool started_ = false;
  bool ownsMainQueue_ = false;
  std::unique_ptr<CommandListenerServiceVendor> listenerVendor_;
  ActionsIndex::Ref actionsIndex_;
  std::map<std::string, RunningAction::Ref> runningActions_;
  ActionSummary::Ref nextActionSummary_;
  std::optional<PlistDate> nextExecutionTime_;
  PlistDictionary eventStates_;
  std::unique_ptr<StochasticIntervalTimer> scheduleWatchdogTimer_;
  std::optional<PlistDate> startupScheduleHoldTime_;
  DispatchTimer syncronizePreferencesTimer_;
  std::map<std::string, std::string> mountableVolumes_;
  std::vector<WBVolumeInfoRef> autoMountedVolumes_;
  std::set<std::string> runningApplications_;
  std::vector<NotificationCenter::Observer> observers_;
  int32_t loginState_ = 1;
  // Events and parts.
  std::shared_ptr<PDPowerManagement> power_;
  std::unique_ptr<SchedulerPowerRequests> powerRequests_;
  std::shared_ptr<DiskArbitrationSteward> steward_;
  std::unique_ptr<BlockDeviceSource> blockDevices_;
  std::unique_ptr<ConsoleUser::LoginLogoutSource> loginLogoutNotificationSource_;
  std::unique_ptr<ChangeWatcher> itemChangeWatcher_;
  std::unique_ptr<ClockChangeWatcher> clockWatcher_;
  std::optional<LogRotationSchedule> logRotation_;
  DispatchTimer rotateLogTimer_;
  std::unique_ptr<SnapshotSweeper> sweeper_;
  DispatchTimer sweepSnapshotsTimer_;
  std::vector<NotificationCenter::Observer> eventObservers_;
  bool watchRefreshQueued_ = false;
  bool watchPlainQueued_ = false;
  bool globalScheduleChange_ = false;
  bool scheduleChangeQueued_ = false;
  // Lets delayed work find out that the scheduler has gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kavrell
