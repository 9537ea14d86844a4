// MonitorApplicationDelegate: owns the activity monitor of the user's session. It keeps
// the monitor's defaults, makes one ActivityProgressManager for each engine command that
// asks for the monitor (through the listener service, whose delegate is the activity
// window controller), keeps the status-item state bits and the pane count, holds the
// scheduler link, and passes notices and capture-history work to the services the
// program binds (Services). It decides the exit status of the process: 0 when the
// session or the system ends, 75 for any other quit, so the service manager starts the
// monitor again after anything but a log-out or shutdown.
//
// Made once by the program (shared() reaches it); its state belongs to the main queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/model/MonitorDefaults.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ActivityProgressManager;
class ActivityWindowController;
class CommandListenerService;
class CommandTaskConnection;
class KLConnection;
class KLSwitchboardConnection;
class MonitorSchedulerLink;

class MonitorApplicationDelegate : public std::enable_shared_from_this<MonitorApplicationDelegate> {
 public:
  // Status-item state bits.
  static constexpr uint64_t kCommandsActive = 1;
  static constexpr uint64_t kSchedulesHeld = 2;
  static constexpr const char* kEventAgentSource = "EventAgent";
  static constexpr const char* kAgentDidStart = "DiskEventsAgentDidStart";
  static constexpr const char* kAgentDidStop = "DiskEventsAgentDidStop";

  // How a termination came about.
  enum class Termination {
    SessionEnded,  // the service manager's or the session's end (SIGTERM, SIGHUP), a shutdown
    Quit,          // anything else
  };

  // What the monitor's other services do for the delegate; each may be left empty.
  struct Services {
    std::function<void(int32_t kind, const std::string& title, const std::string& details,
                       const std::optional<std::string>& identifier, const PlistDictionary& info)>
        notifyUser;
    // The capture history: re-read it (after a command ended), its recent archives, and
    // the recent archives that hold items.
    std::function<void()> updateHistory;
    std::function<PlistArray()> recentlyCapturedRepositories;
    std::function<PlistArray(const PlistArray& itemPaths)> repositoriesForItems;
    // Notice kinds 0-3: whether each is delivered, and the client's choice.
    std::function<bool(int32_t kind)> deliversNotificationType;
    std::function<void(int32_t kind, bool enabled)> setNotificationType;
    // The event agent's start and end announcements (default: posted through the switchboard).
    std::function<void()> agentDidStart;
    std::function<void()> agentDidStop;
    // The running applications, refreshed after the scheduler appeared.
    std::function<void()> refreshRunningApplications;
    // The activity window in front (the views; a request without a window only wakes).
    std::function<void()> orderMonitorWindowFront;
    // Makes the connection to the command published under the identifier.
    std::function<std::shared_ptr<CommandTaskConnection>(const std::string& name, const std::string& identifier)>
        connectToCommand;
    // The delay before the capture history is read again after a command's end.
    double historyRefreshDelaySeconds = 1.0;
  };

  static std::shared_ptr<MonitorApplicationDelegate> shared();

  // listeners: the process's listener service; scheduler: the connection the scheduler
  // link asks over (none: no scheduler questions).
  MonitorApplicationDelegate(std::shared_ptr<MonitorDefaults> defaults,
                             std::shared_ptr<CommandListenerService> listeners,
                             std::shared_ptr<KLConnection> scheduler, Services services);
  ~MonitorApplicationDelegate();
  MonitorApplicationDelegate(const MonitorApplicationDelegate&) = delete;
  MonitorApplicationDelegate& operator=(const MonitorApplicationDelegate&) = delete;

  // ---- Life ----
  // Becomes the shared delegate, starts the scheduler link, makes the activity window
  // controller the listener service's delegate, names the service, prepares the
  // defaults and announces the event agent. switchboard may be none.
  void applicationDidFinishLaunching(const std::shared_ptr<KLSwitchboardConnection>& switchboard);
  // The exit status of a termination; the first reason given counts.
  int terminationStatus(Termination how);
  // Stops observing, announces the agent's end, drops every listener, writes the
  // defaults out. Returns the exit status (the first termination reason given).
  int applicationWillTerminate();

  // ---- Commands ----
  static const std::vector<std::string>& monitorableCommandNames();
  static bool canMonitorCommandName(const std::string& name);
  // A connected manager for the command, or none (already followed, unknown name, or
  // its endpoint could not be reached: a debug line).
  std::shared_ptr<ActivityProgressManager> monitorRunningCommandWithIdentifier(const std::string& identifier,
                                                                               const PlistDictionary& info);
  // A command seen to end is not followed again: its engine, catching up a listener that
  // left, would otherwise ask for a new one after each, until it exits.
  void commandDidEnd(const std::string& identifier);

  // ---- Client preferences ----
  bool setComponentPreference(const PlistValue& value, const std::string& key);

  // ---- State shown by the status item and the dock ----
  void show(bool on, uint64_t statusItemStates);
  uint64_t statusItemState() const { return statusImageState_; }
  void setDockActivityPaneCount(uint64_t count) { dockBadgeActivityCount_ = count; }
  uint64_t dockActivityPaneCount() const { return dockBadgeActivityCount_; }

  // ---- Work passed to the services ----
  void notifyUser(int32_t kind, const std::string& title, const std::string& details,
                  const std::optional<std::string>& identifier, const PlistDictionary& info);
  // Reads the capture history again after the refresh delay.
  void updateHistoryNotification();
  PlistArray recentlyCapturedRepositories();
  PlistArray findRepositoriesForItems(const PlistArray& itemPaths);
  void orderMonitorWindowFront();
  // Kinds outside 0-3 are refused (a Caution line; false).
  bool setUserNotificationForType(int32_t kind, bool enabled);
  bool deliversUserNotificationType(int32_t kind);

  const std::shared_ptr<MonitorDefaults>& defaults() const { return defaults_; }
  const std::shared_ptr<CommandListenerService>& listenerService() const { return listeners_; }
  MonitorSchedulerLink& schedulerLink() { return *schedulerLink_; }
  const std::shared_ptr<ActivityWindowController>& activityWindowController() const { return activity_; }
  Services& services() { return services_; }

 private:
  void postAgentNotice(const char* name);

  std::shared_ptr<MonitorDefaults> defaults_;
  std::shared_ptr<CommandListenerService> listeners_;
  Services services_;
  std::unique_ptr<MonitorSchedulerLink> schedulerLink_;
  std::shared_ptr<ActivityWindowController> activity_;
  std::weak_ptr<KLSwitchboardConnection> switchboard_;
  uint64_t statusImageState_ = 0;
  uint64_t dockBadgeActivityCount_ = 0;
  std::optional<Termination> termination_;
  bool launched_ = false;
  bool terminated_ = false;
  // The identifiers of the latest commands that ended, oldest first (an engine serves one
  // command; its process number comes round again only much later).
  std::deque<std::string> endedCommands_;
};

}  // namespace kavrell
