// ClientAssembly: the client's model put together for the program. It makes the
// component installer over the installed layout (programs beside the running client
// first, then their installed place; root's setup through the administrator's
// authorization), the client's shared connections and service, and the delegate with
// every launch hook filled: icon workspace and cache, installation and removal of the
// components, the upgrade steps, help pages (xdg-open), the monitor's windows and the
// schedule-hold menu items. Windows and the end of the event loop come from the views
// through Windows.
//
// Made on the main thread before the launch sequence starts; it owns the installer the
// hooks reach, so keep it alive until the process ends.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/model/ClientDelegate.h"
#include "desktop/app/model/ComponentEnvironment.h"
#include "platform/InstalledLayout.h"

namespace kavrell {

class ComponentInstaller;
class MonitorComponent;
class WBUserPreferences;

class ClientAssembly {
 public:
  // What the views do for the delegate; an unset one does nothing.
  struct Windows {
    std::function<void()> openQuickStartWindow;
    // Unset: the shared log file opens with xdg-open (openSharedLogFile).
    std::function<void()> openLogWindow;
    std::function<void()> terminateApplication;
  };
  // Runs a program with arguments (the session's environment) without waiting for its
  // end; 0 once it started, else a failure status. Tests replace it.
  using Launcher = std::function<int(const std::string& program, const std::vector<std::string>& arguments)>;

  struct Parts {
    std::shared_ptr<ClientConnections> connections;  // default: ClientSharedConnections
    std::shared_ptr<ClientServiceVending> service;   // default: ClientService
    ClientLaunchScheduling scheduling = ClientLaunchScheduling::dispatchQueues();
    ComponentEnvironment environment;                // missing hooks: the layout's and the process's
    Launcher launcher;                               // default: a detached child process
  };

  ClientAssembly(Windows windows, InstalledLayout layout, std::shared_ptr<WBUserPreferences> preferences);
  ClientAssembly(Windows windows, InstalledLayout layout, std::shared_ptr<WBUserPreferences> preferences, Parts parts);
  ~ClientAssembly();
  ClientAssembly(const ClientAssembly&) = delete;
  ClientAssembly& operator=(const ClientAssembly&) = delete;

  const std::shared_ptr<ClientDelegate>& delegate() const { return delegate_; }
  ComponentInstaller& installer() const { return *installer_; }
  const ClientLaunchHooks& hooks() const { return hooks_; }

  // The component environment over a layout: resources found through it, root's setup
  // ("--users UID" of this user only) through the administrator's authorization.
  static ComponentEnvironment layoutEnvironment(const InstalledLayout& layout);
  // The recent archives for the quick-start window, newest first.
  static std::vector<std::string> recentArchivePaths();
  // Opens a help page of the layout with xdg-open; 0, or a failure status (-43 when the
  // page is not there, -1 without xdg-open, else what the launcher answered).
  static int openHelpPage(const InstalledLayout& layout, const std::string& page, const Launcher& launcher);
  // Opens the shared log file (the current Kavrell.log of the shared file logger) with
  // xdg-open: the log window's stand-in. 0, or a failure status (-1 without xdg-open or
  // without a log file, else what the launcher answered).
  static int openSharedLogFile(const Launcher& launcher);
  // The path of the shared log file, none when the process logs elsewhere.
  static std::optional<std::string> sharedLogFilePath();
  // The launcher the program uses: the program with this process's environment, reaped
  // on a thread of its own.
  static int launchDetached(const std::string& program, const std::vector<std::string>& arguments);

  static constexpr int kHelpPageMissing = -43;
  static constexpr int kNoOpener = -1;

 private:
  ClientLaunchHooks makeHooks(Windows windows);

  InstalledLayout layout_;
  std::shared_ptr<WBUserPreferences> preferences_;
  Launcher launcher_;
  // Shared with the hooks: the launch sequence may still be using them at quit.
  std::shared_ptr<ComponentInstaller> installer_;
  std::shared_ptr<MonitorComponent> monitor_;
  ClientLaunchHooks hooks_;
  std::shared_ptr<ClientDelegate> delegate_;
};

}  // namespace kavrell
