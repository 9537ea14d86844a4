// The client's side of the activity monitor: its row of the component table, and the
// monitor's preferences, notification choices and windows, every one reached through
// the monitor's service (VarnixMonitoring, over the process's shared monitor connection
// unless given): the client never reads or writes the monitor's domain itself. A
// monitor that does not answer reads as NO (0); writes and window requests to it are
// lost; nothing raises. Accessors wait for the monitor; main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/model/AlertRequest.h"
#include "ipc/InstallComponent.h"
#include "platform/PlistValue.h"

namespace kavrell {

class KLConnection;

// The monitor as an agent of the user's session, running kavrell-monitor from folder
// where it lies.
InstallComponentRef monitorInstallComponent(const std::string& folder);

class MonitorComponent {
 public:
  // Notification types of the monitor.
  enum NotificationType : int32_t { kActionStarted = 0, kActionComplete = 1, kActionIncomplete = 2, kNeedsRepair = 3 };

  explicit MonitorComponent(std::shared_ptr<KLConnection> connection = nullptr);

  bool monitorIsAccessoryApp() { return boolPreference("KLMonitorAccessoryApp"); }
  // NO goes to the monitor at once; YES asks first ("Hide Monitor in Dock"), as a sheet
  // on window when one is given (announce wraps the sheet's work, for observers), else
  // modally.
  void setMonitorIsAccessoryApp(bool accessory, AlertWindow window = nullptr,
                                std::function<void(const std::function<void()>&)> announce = nullptr);
  int32_t monitorRegularAppMode();
  void setMonitorRegularAppMode(int32_t mode) { setPreference("KLMonitorRegularAppMode", PlistValue(int64_t(mode))); }
  bool showMonitorOnStart() { return boolPreference("KLShowMonitorOnStart"); }
  void setShowMonitorOnStart(bool show) { setPreference("KLShowMonitorOnStart", PlistValue(show)); }
  bool hideMonitorWhenComplete() { return boolPreference("KLHideMonitorWhenComplete"); }
  void setHideMonitorWhenComplete(bool hide) { setPreference("KLHideMonitorWhenComplete", PlistValue(hide)); }
  bool showMonitorInAllSpaces() { return boolPreference("KLMonitorSpacesJoinAll"); }
  void setShowMonitorInAllSpaces(bool show) { setPreference("KLMonitorSpacesJoinAll", PlistValue(show)); }
  bool showStatusItem() { return boolPreference("KLShowStatusMenu"); }
  void setShowStatusItem(bool show) { setPreference("KLShowStatusMenu", PlistValue(show)); }

  bool notificationEnabled(NotificationType type);
  void setNotificationEnabled(NotificationType type, bool enabled);

  // Whether the monitor shows commands of that name (a progress sheet's Stop then has its
  // Close form); NO when it does not answer.
  bool canMonitorCommandName(const std::string& commandName);

  // Whether the monitor connection is connected (menu items 1611 and 1620).
  bool canControlMonitorWindows() const;
  // Whether the monitor's status window has a status to show; NO when it does not answer.
  bool statusWindowHasStatus();
  // Window requests, not waited for.
  void orderMonitorWindowFront();
  void orderMonitorWindowFrontIfVisible();
  void orderStatusWindowFront();

  // The question asked before the monitor leaves the dock.
  static AlertRequest hideInDockAlert();

 private:
  PlistValue preference(const std::string& key);
  bool boolPreference(const std::string& key) { return preference(key).boolValue(); }
  void setPreference(const std::string& key, const PlistValue& value);
  void send(const char* request);

  std::shared_ptr<KLConnection> connection_;
};

}  // namespace kavrell
