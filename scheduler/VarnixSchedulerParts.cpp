// VarnixScheduler: the parts it starts and stops around the schedule: power management
// and power requests, the volume watcher and the mountable disks, the console-user
// watcher, the clock-change watcher, log rotation and the snapshot sweep.
#include <algorithm>
#include <system_error>

#include "actions/ActionConditionHooks.h"
#include "foundation/Logr.h"
#include "platform/VolumeMounter.h"
#include "scheduler/DiskArbitrationSteward.h"
#include "scheduler/PDPowerManagement.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell {

namespace {

// Sets up and takes down the services around the schedule. startParts builds them in order,
// beginning with the power requests, and stopParts stops them. Their events arrive through timers,
// notifications and callbacks, most of which hold the scheduler weakly and do nothing once it is
// gone. Disk events keep mountableVolumes_ up to date, from which the schedule loop picks a volume
// to mount, and startBlockDevices fills in the disk functions that environment_ lacks. The log
// rotation and snapshot timers share the main queue with the other callbacks.
constexpr auto kLogRotationInterval = std::chrono::hours(24);
constexpr auto kEventResetDelay = std::chrono::seconds(1);

// The two clocks may count in different ticks; duration_cast drops what does not fit a whole
// dispatch tick.
DispatchClock::duration dispatchDuration(PlistDate::duration duration) {
  return std::chrono::duration_cast<DispatchClock::duration>(duration);
}

void logUnknownUser(uid_t uid) {
  Logr::logFormat(kLogCurious, nullptr, "user %u is missing from the user database", unsigned(uid));
}

// Asks the source for its devices on each call, so the answer reflects what it lists now. A device
// that is no longer listed gives nullopt.
std::optional<BlockDevice> deviceNamed(BlockDeviceSource& source, const std::string& name) {
  for (auto& device : source.devices())
    if (device.name == name) return device;
  return std::nullopt;
}

}  // namespace

void VarnixScheduler::startParts() {
  startPowerRequests();
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  // Must be in place before the timer below is made, as logRotationTime uses it without a test.
  logRotation_.emplace(environment_.logRotation);
  // A first delay of zero makes the first rotation check come at once. After that logRotationTime
  // sets each next firing itself, from the date the rotation returns.
  rotateLogTimer_ = DispatchTimer::repeating(DispatchQueue::main(), DispatchClock::duration::zero(), kLogRotationInterval,
                                             [weak] {
                                               if (auto scheduler = weak.lock()) scheduler->logRotationTime();
                                             });
  SnapshotSweeper::Environment sweep;
  sweep.volumes = environment_.sweepVolumes;
  sweep.runInstall = environment_.runInstall;
  sweep.clock = [] { return ActionSummary::now(); };
  sweep.sweepSoon = [weak](DispatchClock::duration delay) {
    // Lets the sweeper bring its own timer forward. The timer is assigned only after the sweeper
    // is made, and the member is looked up when the function is called.
    if (auto scheduler = weak.lock()) scheduler->sweepSnapshotsTimer_.setNextFireTime(DispatchClock::now() + delay);
  };
  sweeper_ = std::make_unique<SnapshotSweeper>(sweep);
  // The first sweep comes after one full interval, unless sweepSoon asks for an earlier one.
  sweepSnapshotsTimer_ = DispatchTimer::repeating(DispatchQueue::main(), SnapshotSweeper::kTimerInterval,
                                                  SnapshotSweeper::kTimerInterval, [weak] {
                                                    if (auto scheduler = weak.lock()) scheduler->sweeper_->sweepSnapshotsTime();
                                                  });
  startDiskWatching();
  performLater(kEventResetDelay, [](VarnixScheduler& scheduler) { scheduler.resetEventSchedules(); });
  installLoginWatcher();
  startBlockDevices();
  startClockWatching();
}

// ---- Clock ----

void VarnixScheduler::startClockWatching() {
  if (!environment_.watchClockChanges) return;
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  try {
    clockWatcher_ = std::make_unique<ClockChangeWatcher>(DispatchQueue::main(), [weak] {
      auto scheduler = weak.lock();
      // A clock change may still be delivered while the scheduler is stopping; it is then dropped,
      // so that the timers are not set again.
      if (scheduler && !scheduler->stopping_) scheduler->systemClockChanged();
    });
  } catch (const std::system_error& error) {
    Logr::logFormat(kLogWarning, nullptr, "cannot watch for changes of the system clock: %s", error.what());
  }
}

// ---- Power ----

void VarnixScheduler::startPowerRequests() {
  power_ = environment_.powerManagement ? environment_.powerManagement() : PDPowerManagement::sharedPowerManagement();
  if (power_) {
    std::weak_ptr<VarnixScheduler> weak = weak_from_this();
    // Observes only notifications posted by this power_ object, and ignores one that carries no
    // message.
    eventObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        PDPowerManagement::kNotification, NotificationObject(static_cast<const void*>(power_.get())),
        [weak](const Notification& notification) {
          const auto message = notification.userInfo.find(PDPowerManagement::kMessageKey);
          if (message == notification.userInfo.end()) return;
          if (auto scheduler = weak.lock()) scheduler->powerDidChangeNotification(message->second.intValue());
        }));
  }
  // The power requests live no longer than the scheduler, which they reach through this.
  SchedulerPowerRequests::Environment requests;
  // These functions read the members when they are called, so they see the present index, runs and
  // next date. actionsIndex_ is used without a test and must be set before the power requests ask
  // for summaries.
  requests.actionSummaries = [this] { return actionsIndex_->actionSummaries(); };
  // Held runs count here too, unlike in judgeSleep: a run that is waiting still keeps the map from
  // being empty.
  requests.actionsRunning = [this] { return !runningActions_.empty(); };
  requests.nextExecutionTime = [this] { return nextExecutionTime_; };
  requests.clockShakeup = [this] { timerClockShakeup(); };
  requests.scheduleChanged = [this] { noteScheduleChange(); };
  requests.clock = [] { return ActionSummary::now(); };
  requests.usesAdminPrivileges = environment_.usesAdminPrivileges;
  requests.runInstall = environment_.runInstall;
  requests.timerSource = environment_.powerTimerSource;
  powerRequests_ = std::make_unique<SchedulerPowerRequests>(requests);
}

void VarnixScheduler::powerDidChangeNotification(int64_t message) {
  if (powerRequests_) powerRequests_->powerDidChangeNotification(message);
}

// Sleep is refused while at least one run is not held. With one run held and another released the
// answer is true; with only held runs, or none, it is false. It is worked out anew on each call,
// so code that changes a hold or removes a run has to go through noteScheduleChange for the answer
// to follow.
void VarnixScheduler::judgeSleep() {
  if (!power_) return;
  const bool actionRuns = std::any_of(runningActions_.begin(), runningActions_.end(),
                                      [](const auto& entry) { return !entry.second->isHeld(); });
  power_->setRefusesSleep(actionRuns);
}

// ---- Log rotation ----

void VarnixScheduler::logRotationTime() {
  const PlistDate next = logRotation_->logRotationTime();
  // The clock given to the log rotation is used here as well, so that both dates in the difference
  // come from the same source.
  const PlistDate now = environment_.logRotation.clock ? environment_.logRotation.clock() : ActionSummary::now();
  // Turns a calendar date into a delay on the dispatch clock: a next rotation at 00:00, seen at
  // 22:30, sets the timer 90 minutes ahead.
  rotateLogTimer_.setNextFireTime(DispatchClock::now() + dispatchDuration(next - now));
}

// ---- Volumes and disks ----

void VarnixScheduler::startDiskWatching() {
  // The first hook lets a condition start the disk notifications. The second answers whether an
  // application is running, and says no once the scheduler is gone.
  setActionConditionHooks({[] { DiskArbitrationSteward::defaultSteward()->startNotifications(); },
                           [weak = weak_from_this()](const std::string& identifier) {
                             auto scheduler = weak.lock();
                             return scheduler && scheduler->isApplicationRunning(identifier);
                           }});
  steward_ = DiskArbitrationSteward::defaultSteward();
  steward_->setPostInitialNotification(true);
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  const NotificationObject steward(static_cast<const void*>(steward_.get()));
  auto& center = NotificationCenter::defaultCenter();
  eventObservers_.push_back(center.addObserver(DiskArbitrationSteward::kDiskAppearedNotification, steward,
                                               [weak](const Notification& notification) {
                                                 if (auto scheduler = weak.lock())
                                                   scheduler->volumeMountNotification(notification.userInfo);
                                               }));
  eventObservers_.push_back(center.addObserver(DiskArbitrationSteward::kDiskDisappearedNotification, steward,
                                               [weak](const Notification& notification) {
                                                 if (auto scheduler = weak.lock())
                                                   scheduler->volumeUnmountNotification(notification.userInfo);
                                               }));
  // Comes after both observers are registered, so that whatever the steward posts on starting
  // reaches them.
  steward_->startNotifications();
}

// Only the disk functions that environment_ leaves empty are filled in, so any it already has stay
// in use. Without a source of block devices nothing is filled in, and the loop then starts runs
// without mounting.
void VarnixScheduler::startBlockDevices() {
  if (!environment_.blockDevices) return;
  blockDevices_ = environment_.blockDevices();
  if (!blockDevices_) return;
  // The scheduler owns the source, and so outlives what these capture.
  if (!environment_.describeDisk)
    environment_.describeDisk = [this](const std::string& name) -> std::optional<DiskVolume> {
      auto device = deviceNamed(*blockDevices_, name);
      if (!device) return std::nullopt;
      // An empty UUID becomes nullopt, so diskForArchiveVolume cannot take it for a match. The
      // label is passed on even when it is empty.
      return DiskVolume{device->uuid.empty() ? std::nullopt : std::optional<std::string>(device->uuid),
                        std::optional<std::string>(device->label)};
    };
  if (!environment_.mountDisk)
    environment_.mountDisk = [this](const std::string& name, std::function<void()> done) {
      auto device = deviceNamed(*blockDevices_, name);
      // If the device is no longer listed, its bare name is handed to the mounter instead of a
      // path.
      VolumeMounter().mountThen(device ? device->devicePath : name, DispatchQueue::main(),
                                [name, done](const VolumeMountResult& result) {
                                  if (!result.succeeded)
                                    Logr::debugFormat("mounting %s failed: %s", name.c_str(), result.failure.c_str());
                                  // Called after a failure too, because the run waiting in
                                  // soonerOrLaterStartRunner goes on only through this call.
                                  done();
                                });
    };
  if (!environment_.unmountVolume)
    environment_.unmountVolume = [](const WBVolumeInfoRef& volume) {
      // The result arrives later, on the main queue. A failure is only logged; autoUnmountVolumes
      // has by then dropped the volume from its list.
      VolumeMounter().unmountThen(volume->cDeviceName(), DispatchQueue::main(),
                                  [path = volume->path()](const VolumeMountResult& result) {
                                    if (!result.succeeded)
                                      Logr::debugFormat("unmounting %s failed: %s", path.c_str(), result.failure.c_str());
                                  });
    };
  // Devices already present are entered before the watch begins. One that is reported again by the
  // watch just overwrites its own entry.
  for (const auto& device : blockDevices_->devices()) blockDeviceChanged(device, true);
  std::string failure;
  const bool watching = blockDevices_->watch(
      [weak = weak_from_this()](const BlockDevice& device, bool appeared) {
        // The change is passed to the main queue with a copy of the device, so mountableVolumes_
        // is not altered inside the source's callback.
        DispatchQueue::main().async([weak, device, appeared] {
          if (auto scheduler = weak.lock()) scheduler->blockDeviceChanged(device, appeared);
        });
      },
      failure);
  if (!watching) Logr::debugFormat("disks that appear later are not known: %s", failure.c_str());
}

// An appearance without a UUID is treated as a removal, so a known device that comes back without
// one loses its old entry. For an unknown device diskDisappeared does nothing.
void VarnixScheduler::blockDeviceChanged(const BlockDevice& device, bool appeared) {
  if (stopping_) return;
  // A file system without a label is still mountable; without a UUID nothing finds it.
  if (appeared && !device.uuid.empty())
    diskAppeared(device.name, device.label);
  else
    diskDisappeared(device.name);
}

// ---- Console user ----

void VarnixScheduler::installLoginWatcher() {
  std::weak_ptr<VarnixScheduler> weak = weak_from_this();
  ConsoleUser::LoginLogoutCallbacks callbacks;
  callbacks.login = [weak](const std::string& name, uid_t uid, gid_t gid) {
    if (auto scheduler = weak.lock()) scheduler->userLoggedIn(name, uid, gid);
  };
  callbacks.logout = [weak] {
    if (auto scheduler = weak.lock()) scheduler->userLoggedOut();
  };
  callbacks.unknownUser = logUnknownUser;
  // loginLogoutNotificationSource_ is filled in by this call and used only if the code is
  // kInstalled. Otherwise the code is logged and the scheduler goes on without news of logins and
  // logouts.
  const int code = ConsoleUser::installLoginLogoutNotifiers(std::string("Kavrell") + kVersion, std::move(callbacks),
                                                            loginLogoutNotificationSource_);
  if (code != ConsoleUser::kInstalled) {
    Logr::logFormat(kLogCurious, nullptr, "InstallLoginLogoutNotifiers returned %d", code);
    return;
  }
  loginLogoutNotificationSource_->addToQueue(DispatchQueue::main());
}

// ---- Stop ----

void VarnixScheduler::stopParts() {
  // The sources of events are stopped first, then the timers and the observers, and the power
  // requests last. The tests allow for parts that were never set up, such as block devices the
  // environment did not provide.
  if (blockDevices_) blockDevices_->stopWatching();
  loginLogoutNotificationSource_.reset();
  clockWatcher_.reset();
  if (steward_) steward_->stopNotifications();
  rotateLogTimer_.cancel();
  sweepSnapshotsTimer_.cancel();
  stopObservingEventNotifications();
  // willUninstall_ is handed on, so it must have its final value before stopParts is called.
  if (powerRequests_) powerRequests_->stop(willUninstall_);
}

}  // namespace kavrell
