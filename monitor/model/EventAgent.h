// EventAgent: the monitor speaks for the user's session to the scheduler, which may run
// outside it: volume mounts and unmounts, running applications and their launches and
// ends, and changes of an archive's event state ("repair"), as switchboard notifications.
// The event states last reported per archive are kept under
// "KLMonitorRepositoryEventStates", so a change made while the monitor was not running is
// reported at its next start; an "Archive Needs Repair" notice follows the repair flag.
//
// MonitorRunningApplications is the port to the desktop's applications (the program
// binds the platform's); volumes come from the mount table's watcher. Everything runs on
// the main queue except what the ports' callers move there. Malformed notifications and
// unreadable mirrors are ignored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/SwitchboardNotifications.h"
#include "monitor/model/MonitorNotifications.h"
#include "monitor/model/MonitorValueStore.h"

namespace kavrell {

class MountWatcher;

class MonitorRunningApplications {
 public:
  virtual ~MonitorRunningApplications() = default;
  // Desktop application identifiers of the running applications (empty without a way to
  // tell).
  virtual std::vector<std::string> runningApplicationIdentifiers() = 0;
};

// What the agent needs of an archive's status.
struct ArchiveEventStatus {
  std::string uuid;
  std::string path;
  std::string displayName;
  PlistDictionary eventState;  // {"repair": needs repair}
};

class EventAgent : public std::enable_shared_from_this<EventAgent> {
 public:
  static constexpr const char* kAgentSource = "EventAgent";
  static constexpr const char* kMonitorSource = "com.kavrell.monitor";
  static constexpr const char* kDidStart = "DiskEventsAgentDidStart";
  static constexpr const char* kDidStop = "DiskEventsAgentDidStop";
  static constexpr const char* kVolumeDidMount = "DiskEventVolumeDidMount";
  static constexpr const char* kVolumeWasUnmounted = "DiskEventVolumeWasUnmounted";
  static constexpr const char* kOpenApplications = "OpenApplicationsNotification";
  static constexpr const char* kApplicationDidLaunch = "ApplicationDidLaunch";
  static constexpr const char* kApplicationDidTerminate = "ApplicationDidTerminate";
  static constexpr const char* kRepositoryStatusChanged = "RepositoryStatusChanged";
  static constexpr const char* kSavedStatesKey = "KLMonitorRepositoryEventStates";
  static constexpr const char* kStatusObserver = "monitor.status.change";
  static constexpr const char* kRepairTitle = "Archive Needs Repair";

  using Queue = std::function<void(std::function<void()>)>;
  struct Ports {
    std::shared_ptr<SwitchboardNotifications> switchboard;
    std::shared_ptr<MonitorValueStore> values;
    std::shared_ptr<MonitorRunningApplications> applications;
    std::shared_ptr<MonitorNotifications> notifications;  // may be null
    // Every archive status of the user; none: the mirror files'.
    std::function<std::optional<std::vector<ArchiveEventStatus>>()> allStatuses;
    // The status of one mirror file, or none; none: read it.
    std::function<std::optional<ArchiveEventStatus>(const std::string& mirrorPath)> statusFromMirror;
    Queue main;                                   // none: the main queue
    std::function<void()> volumeDidMount;         // the capture history re-evaluates
    std::function<void(bool)> clientRunning;      // whether the desktop client runs
  };

  static std::shared_ptr<EventAgent> make(Ports ports);
  ~EventAgent();

  void agentDidStart();
  void agentDidStop();
  // Watches the mount table and forwards its changes on the main queue; false when it
  // cannot be read.
  bool watchVolumes();
  void stop();

  void volumeMounted(const std::string& mountPoint);
  void volumeUnmounted(const std::string& mountPoint);
  // The serialisable user information of a volume event.
  static PlistDictionary volumeUserInfo(const std::string& mountPoint);

  void refreshRunningApplications();
  void applicationLaunched(const std::string& identifier);
  void applicationTerminated(const std::string& identifier);

  void beginMonitoringStatusChangeEvents();
  void didChangeStatusForRepository(const std::string& uuid, const std::string& mirrorPath);

  // The keys of current whose values differ from previous (all of them without one).
  static std::vector<std::string> eventChanges(const PlistDictionary& current, const PlistValue& previous);

 private:
  explicit EventAgent(Ports ports);
  PlistDictionary savedStates() const;
  void fireStatusEvents(const std::vector<std::string>& keys, const ArchiveEventStatus& status);

  Ports ports_;
  std::unique_ptr<MountWatcher> mountWatcher_;
};

}  // namespace kavrell
