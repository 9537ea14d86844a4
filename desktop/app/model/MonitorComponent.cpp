/*
 * Describes the monitor's launch service and turns each client question or setting into a call on
 * the monitor's connection. Reads and settings run in a synchronous block on a MonitoringProxy,
 * with the reply stored in a shared answer that starts as none or false; window requests are sent
 * by name through the service proxy instead. Exceptions from these calls end as debug log entries,
 * so a caller gets the starting answer and cannot tell a failure from a real NO. Only hiding the
 * monitor from the dock involves a question to the user.
 */
#include "desktop/app/model/MonitorComponent.h"

#include "foundation/Logr.h"
#include "ipc/ComponentConnections.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/MonitorProtocolDeclarations.h"

namespace kavrell {

InstallComponentRef monitorInstallComponent(const std::string& folder) {
  auto monitor = std::make_shared<InstallLaunchService>("com.kavrell.monitor");
  monitor->setDisplayName("Monitor");
  monitor->setProgramPath(folder + "/kavrell-monitor");
  monitor->setSwitchboardName(kMonitorPublishedName);
  monitor->setDomain("gui");
  monitor->setInstallVersion(kMonitorComponentVersion);
  // In launchd's terms: start when loaded, and start again only after an unsuccessful exit, so a
  // monitor that quits normally stays quit.
  monitor->setInstallProperties({{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
                                 {"RunAtLoad", PlistValue(true)}});
  return monitor;
}

// A null connection selects the shared monitor connection; tests pass their own.
MonitorComponent::MonitorComponent(std::shared_ptr<KLConnection> connection)
    : connection_(connection ? std::move(connection) : monitorConnection()) {}

PlistValue MonitorComponent::preference(const std::string& key) {
  // The answer lives on the heap and the reply holds a share of it, so a reply that came after
  // this method had returned would still write to live memory. The other queries do the same.
  auto answer = std::make_shared<PlistValue>();
  try {
    connection_->performSynchronousBlock([answer, key](const RemoteProxy& proxy) {
      MonitoringProxy(proxy).queryComponentPreferenceForKey(key, [answer](PlistValue value) { *answer = value; });
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return *answer;
}

void MonitorComponent::setPreference(const std::string& key, const PlistValue& value) {
  try {
    connection_->performSynchronousBlock([key, value](const RemoteProxy& proxy) {
      // The monitor's reply is dropped, so a refused setting looks the same to the caller as an
      // accepted one.
      MonitoringProxy(proxy).setComponentPreferenceValue(value, key, [](bool) {});
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

bool MonitorComponent::canMonitorCommandName(const std::string& commandName) {
  auto answer = std::make_shared<bool>(false);
  try {
    connection_->performSynchronousBlock([answer, commandName](const RemoteProxy& proxy) {
      MonitoringProxy(proxy).queryCanMonitorCommandName(commandName, [answer](bool can) { *answer = can; });
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return *answer;
}

int32_t MonitorComponent::monitorRegularAppMode() {
  return static_cast<int32_t>(preference("KLMonitorRegularAppMode").intValue());
}

AlertRequest MonitorComponent::hideInDockAlert() {
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = "Hide Monitor in Dock";
  alert.informativeText =
      "Hiding the Kavrell Monitor app in the dock may also prevent the monitor from detecting a log out, restart, or "
      "shutdown while actions are running.";
  // The order matters: setMonitorIsAccessoryApp takes the first button as consent, so "Hide" must
  // stay first.
  alert.addButton("Hide").addButton("Leave in Dock");
  return alert;
}

void MonitorComponent::setMonitorIsAccessoryApp(bool accessory, AlertWindow window,
                                                std::function<void(const std::function<void()>&)> announce) {
  if (!accessory) {
    setPreference("KLMonitorAccessoryApp", PlistValue(false));
    return;
  }
  if (window) {
    // The handler holds a bare this, so the component must live until the sheet is answered.
    hideInDockAlert().beginSheet(window, [this, announce](long response) {
      // The response is copied into work, so announce may run it after the handler has returned.
      // If announce never runs it, nothing is set.
      auto work = [this, response] {
        if (response == kAlertFirstButtonReturn) setPreference("KLMonitorAccessoryApp", PlistValue(true));
      };
      if (announce) {
        announce(work);
      } else {
        work();
      }
    });
    // Without this return the modal question would follow the sheet.
    return;
  }
  if (hideInDockAlert().runModal() == kAlertFirstButtonReturn) setPreference("KLMonitorAccessoryApp", PlistValue(true));
}

bool MonitorComponent::notificationEnabled(NotificationType type) {
  auto answer = std::make_shared<bool>(false);
  try {
    connection_->performSynchronousBlock([answer, type](const RemoteProxy& proxy) {
      MonitoringProxy(proxy).queryEnabledUserNotificationForType(type, [answer](bool enabled) { *answer = enabled; });
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return *answer;
}

void MonitorComponent::setNotificationEnabled(NotificationType type, bool enabled) {
  try {
    connection_->performSynchronousBlock(
        [type, enabled](const RemoteProxy& proxy) { MonitoringProxy(proxy).setUserNotificationForType(type, enabled); });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

// Reads only the connection's state; no message goes to the monitor.
bool MonitorComponent::canControlMonitorWindows() const { return connection_->connected(); }

bool MonitorComponent::statusWindowHasStatus() {
  auto answer = std::make_shared<bool>(false);
  try {
    connection_->performSynchronousBlock([answer](const RemoteProxy& proxy) {
      MonitoringProxy(proxy).queryStatusWindowHasStatus([answer](bool has) { *answer = has; });
    });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return *answer;
}

void MonitorComponent::send(const char* request) {
  try {
    // The request is the name of the protocol method to call. With no proxy it is dropped without
    // even a log entry, and with one there is no reply to wait for.
    if (auto proxy = connection_->serviceProxy()) proxy->send(request);
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

void MonitorComponent::orderMonitorWindowFront() { send("orderMonitorWindowFront"); }
void MonitorComponent::orderMonitorWindowFrontIfVisible() { send("orderMonitorWindowFrontIfVisible"); }
void MonitorComponent::orderStatusWindowFront() { send("orderStatusWindowFront"); }

}  // namespace kavrell
