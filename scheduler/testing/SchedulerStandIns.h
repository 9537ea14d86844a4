// Stand-ins for what the scheduler reaches beside its engines, so a scheduler in a test
// touches nothing of the machine: no power management, a recording install command (the
// power requests and the sweep), no disks, no snapshot volumes, a log rotation on the
// test's preferences that tells no one, a volume watcher over the test's volume list and
// a console user of the test's choosing. Process-wide parts are restored when the object
// goes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/testing/ManualTimerSource.h"
#include "ipc/CommandInNewThread.h"
#include "platform/ConsoleUser.h"
#include "platform/testing/StandInLoginMonitor.h"
#include "scheduler/DiskArbitrationSteward.h"
#include "scheduler/VarnixScheduler.h"

namespace kavrell::testing {

class SchedulerStandIns {
 public:
  struct Installs {
    std::mutex mutex;
    std::vector<PlistDictionary> calls;
  };
  class NoSnapshotVolumes : public SnapshotSweepVolumes {
   public:
    std::optional<Volume> volumeMountedAt(const std::string&) override { return std::nullopt; }
    size_t snapshotCount(const Volume&) override { return 0; }
  };

  SchedulerStandIns() {
    DiskArbitrationStewardEnvironment steward;
    steward.mountedVolumes = [volumes = volumes_] { return *volumes; };
    steward.volumeAtPath = [volumes = volumes_](const std::string& path) -> WBVolumeInfoRef {
      for (const auto& volume : *volumes)
        if (volume->path() == path) return volume;
      return nullptr;
    };
    steward.makeTimer = [] { return std::make_unique<ManualTimerSource>(std::chrono::system_clock::now()); };
    steward.performLater = [](double, std::function<void()>) {};
    steward.watchMountTable = false;
    DiskArbitrationSteward::setEnvironment(steward);
    ConsoleUser::setStateSource([state = consoleState_](uid_t) { return *state; });
    ConsoleUser::setMonitorSource(
        [signal = loginSignal_] { return std::make_unique<StandInLoginMonitor>(signal); });
  }
  ~SchedulerStandIns() {
    DiskArbitrationSteward::setEnvironment(DiskArbitrationStewardEnvironment::system());
    ConsoleUser::setStateSource({});
    ConsoleUser::setMonitorSource({});
  }
  SchedulerStandIns(const SchedulerStandIns&) = delete;
  SchedulerStandIns& operator=(const SchedulerStandIns&) = delete;

  // A scheduler of the test's preferences whose commands run on threads of this
  // process, with the automatic limit of a small machine and no grace at stop.
  VarnixScheduler::Environment environment(std::shared_ptr<WBUserPreferences> preferences) const {
    VarnixScheduler::Environment environment;
    environment.preferences = std::move(preferences);
    environment.publishListenerService = false;
    environment.launch = [](const std::string& name) { return CommandInNewThread::make(name); };
    environment.memoryMegabytes = [] { return int64_t(4096); };
    environment.cpuCount = [] { return 2; };
    environment.stopGrace = std::chrono::milliseconds(0);
    apply(environment);
    return environment;
  }

  void apply(VarnixScheduler::Environment& environment) const {
    environment.powerManagement = [] { return std::shared_ptr<PDPowerManagement>(); };
    environment.usesAdminPrivileges = [] { return true; };
    environment.runInstall = [installs = installs_](const PlistDictionary& parameters) -> std::optional<KLException> {
      std::lock_guard lock(installs->mutex);
      installs->calls.push_back(parameters);
      return std::nullopt;
    };
    environment.blockDevices = [] { return std::unique_ptr<BlockDeviceSource>(); };
    environment.sweepVolumes = std::make_shared<NoSnapshotVolumes>();
    // A test elsewhere that sets the clock must not shake this scheduler's timers.
    environment.watchClockChanges = false;
    environment.logRotation.preferences = environment.preferences;
    environment.logRotation.post = [](const std::string&) {};
    environment.logRotation.later = [](DispatchClock::duration, DispatchBlock) {};
  }

  // The volumes the watcher finds mounted at its next poll.
  std::vector<WBVolumeInfoRef>& volumes() { return *volumes_; }
  // The login manager's state of every user, then a change told to the watcher.
  void setConsoleState(std::optional<std::string> state) {
    *consoleState_ = std::move(state);
    loginSignal_->raise();
  }
  size_t installCount() const {
    std::lock_guard lock(installs_->mutex);
    return installs_->calls.size();
  }

 private:
  std::shared_ptr<std::vector<WBVolumeInfoRef>> volumes_ = std::make_shared<std::vector<WBVolumeInfoRef>>();
  std::shared_ptr<std::optional<std::string>> consoleState_ =
      std::make_shared<std::optional<std::string>>(std::string("active"));
  std::shared_ptr<StandInLoginMonitor::Signal> loginSignal_ = std::make_shared<StandInLoginMonitor::Signal>();
  std::shared_ptr<Installs> installs_ = std::make_shared<Installs>();
};

}  // namespace kavrell::testing
