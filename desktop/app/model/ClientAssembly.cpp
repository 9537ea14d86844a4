/*
 * Builds the client's objects and joins them through callbacks. The constructor follows their
 * dependencies: launcher and environment, then installer and monitor, then the hooks that capture
 * these, then the delegate that receives the hooks. The links back from the installer and the
 * shared document controller to the delegate come last and hold it weakly. The hooks copy the
 * values and shared pointers they need instead of capturing the assembly. Helpers that catch an
 * exception log it and return a status, false or whatever result they have.
 */
#include "desktop/app/model/ClientAssembly.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/app/model/ClientService.h"
#include "desktop/app/model/ClientSharedConnections.h"
#include "desktop/app/model/ClientUpgrades.h"
#include "desktop/app/model/ComponentInstaller.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/MonitorComponent.h"
#include "desktop/app/model/SchedulerComponent.h"
#include "desktop/app/model/SynchronousScheduling.h"
#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/IconCache.h"
#include "foundation/FileLogr.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "platform/AdminAuthorization.h"
#include "platform/ChildProcess.h"
#include "platform/RecentDocuments.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

// Root's setup for this user only: the authorization passes the user id and nothing else.
bool runSetupForThisUser(const InstalledLayout& layout, const std::vector<std::string>& arguments) {
  // The whole list is compared, so length and order count. For user id 1000, {"--users", "1000"}
  // passes, while {"--remove", "--users", "1000"} is refused before any authorization is made.
  const std::vector<std::string> expected = {"--users", std::to_string(::getuid())};
  if (arguments != expected) {
    Logr::log(kLogWarning, nullptr, "Administrator authorization is only available to install this user's setup");
    return false;
  }
  try {
    // The id comes from the process again, not from the argument text. A failure here becomes a
    // logged warning and false, so callers need not catch.
    AdminAuthorization(layout).runSetupForUser(::getuid());
    return true;
  } catch (const std::exception& e) {
    Logr::log(kLogWarning, e);
    return false;
  }
}

}  // namespace

// Both callbacks hold their own copy of the layout, so the environment stays usable after the
// caller's layout is gone. Only these two hooks are set; the constructor completes the rest.
ComponentEnvironment ClientAssembly::layoutEnvironment(const InstalledLayout& layout) {
  ComponentEnvironment environment;
  environment.locateResource = [layout](std::string_view name) { return layout.find(name); };
  environment.runAdminSetup = [layout](const std::vector<std::string>& arguments) {
    return runSetupForThisUser(layout, arguments);
  };
  return environment;
}

// An unreadable list is not an error for the caller: the exception is logged at debug level and
// the paths gathered so far, possibly none, are returned.
std::vector<std::string> ClientAssembly::recentArchivePaths() {
  std::vector<std::string> paths;
  try {
    for (const RecentDocument& document : RecentDocuments().archives()) paths.push_back(document.path);
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return paths;
}

int ClientAssembly::launchDetached(const std::string& program, const std::vector<std::string>& arguments) {
  ChildLaunch launch;
  launch.program = program;
  launch.arguments = arguments;
  launch.environment = ChildProcess::currentEnvironment();
  try {
    // The child is shared so that the waiting thread still owns it after this function has
    // returned. The 0 below therefore says only that the program started; a bad exit status is
    // merely logged later.
    auto child = std::make_shared<ChildProcess>(launch);
    // The opener may outlive the page's opening (a browser it started); it is reaped
    // on a thread of its own so that nothing waits for it.
    std::thread([child] {
      const ChildExit exit = child->wait();
      if (!exit.succeeded()) Logr::debugFormat("opener ended with status %d", exit.code);
    }).detach();
    return 0;
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
    return kNoOpener;
  }
}

int ClientAssembly::openHelpPage(const InstalledLayout& layout, const std::string& page, const Launcher& launcher) {
  // The page is looked up before the opener, so a missing page answers -43 even on a system
  // without xdg-open. In neither failure is the launcher called.
  const std::optional<std::string> path = layout.findHelpPage(page);
  if (!path) return kHelpPageMissing;
  const std::optional<std::string> opener = ChildProcess::findStandardProgram("xdg-open");
  if (!opener) return kNoOpener;
  return launcher(*opener, {*path});
}

std::optional<std::string> ClientAssembly::sharedLogFilePath() {
  // The cast gives null both when there is no shared logger and when it is not a file logger;
  // either way there is no path to open.
  auto logger = std::dynamic_pointer_cast<FileLogr>(Logr::shared());
  if (!logger) return std::nullopt;
  try {
    return logger->currentLogFilePath();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
    return std::nullopt;
  }
}

int ClientAssembly::openSharedLogFile(const Launcher& launcher) {
  const std::optional<std::string> path = sharedLogFilePath();
  const std::optional<std::string> opener = ChildProcess::findStandardProgram("xdg-open");
  if (!path || !opener) return kNoOpener;
  return launcher(*opener, {*path});
}

ClientAssembly::ClientAssembly(Windows windows, InstalledLayout layout, std::shared_ptr<WBUserPreferences> preferences)
    : ClientAssembly(std::move(windows), std::move(layout), std::move(preferences), Parts()) {}

ClientAssembly::ClientAssembly(Windows windows, InstalledLayout layout, std::shared_ptr<WBUserPreferences> preferences,
                               Parts parts)
    : layout_(std::move(layout)), preferences_(std::move(preferences)), launcher_(std::move(parts.launcher)) {
  // Must be settled before makeHooks runs, because the help and log hooks copy launcher_ at that
  // point.
  if (!launcher_) launcher_ = launchDetached;
  ComponentEnvironment environment = std::move(parts.environment);
  const ComponentEnvironment fromLayout = layoutEnvironment(layout_);
  // Hooks given by the caller win; the layout's only fill the empty ones. fillMissing comes last
  // so that it finds these and the preferences already in place.
  if (!environment.locateResource) environment.locateResource = fromLayout.locateResource;
  if (!environment.runAdminSetup) environment.runAdminSetup = fromLayout.runAdminSetup;
  if (!environment.preferences) environment.preferences = preferences_;
  environment.fillMissing();
  // The installer and the monitor must exist before makeHooks, which copies both pointers into the
  // hooks; copied earlier, they would be null when a hook runs.
  installer_ = std::make_shared<ComponentInstaller>(std::move(environment));
  installer_->setInstallQueue(ClientDelegate::installQueue());
  monitor_ = std::make_shared<MonitorComponent>();

  auto connections = parts.connections ? parts.connections : std::make_shared<ClientSharedConnections>();
  std::shared_ptr<ClientServiceVending> service = parts.service;
  if (!service) service = std::make_shared<ClientService>();
  // Kept as a member and passed to the delegate without a move, so that hooks() still returns
  // filled callbacks afterwards.
  hooks_ = makeHooks(std::move(windows));
  delegate_ = std::make_shared<ClientDelegate>(preferences_, hooks_, std::move(connections), std::move(service),
                                               std::move(parts.scheduling));
  // The delegate is given hooks that own the installer. A strong pointer back from the installer
  // could close a cycle and keep both alive for good.
  installer_->setQuitHandler([weak = std::weak_ptr<ClientDelegate>(delegate_)] {
    if (auto delegate = weak.lock()) delegate->terminate();
  });
  // "Open Log" of the documents' and the progress sheets' alerts takes the road of a
  // request to open the log at a line.
  DocumentController::shared()->hooks().openLog = [weak = std::weak_ptr<ClientDelegate>(delegate_)](
                                                      const std::optional<LogLine>& line) {
    // The shared controller can outlive this assembly and keep the callback. Once the delegate is
    // gone, the request is dropped.
    auto delegate = weak.lock();
    if (!delegate) return;
    ClientDelegate::OpenParameters parameters;
    // Two checks are needed: the optional may be empty, and the line inside it may be null. In
    // both cases the log opens without a line to look for.
    if (line && *line) parameters.lineText = (*line)->description();
    delegate->openFile(sharedLogFilePath().value_or("Kavrell.log"), parameters);
  };
}

ClientAssembly::~ClientAssembly() = default;

// Runs before the delegate exists, so no hook here may rely on it. Everything captured is a copy
// or a shared pointer, which lets a hook still in use at quit outlive the members it came from.
ClientLaunchHooks ClientAssembly::makeHooks(Windows windows) {
  ClientLaunchHooks hooks;
  hooks.createIconWorkspace = [] { IconCache::workspaceFolder(); };
  hooks.refreshIconCache = [] { IconCache::refresh(); };
  std::shared_ptr<ComponentInstaller> installer = installer_;
  hooks.installComponents = [installer] { return installer->installComponents(); };
  hooks.uninstallComponents = [installer] { installer->uninstallComponents(); };
  hooks.upgradeIfNeeded = [preferences = preferences_] {
    ClientUpgrades::Environment environment;
    environment.preferences = preferences;
    environment.scheduler = std::make_shared<SynchronousScheduling>();
    ClientUpgrades(std::move(environment)).upgradeIfNeeded();
  };
  hooks.openHelpPage = [layout = layout_, launcher = launcher_](const std::string& page) {
    return openHelpPage(layout, page, launcher);
  };
  hooks.openQuickStartWindow = std::move(windows.openQuickStartWindow);
  hooks.openLogWindow = std::move(windows.openLogWindow);
  // Tested after the move above, so this sees what the views supplied. The fallback drops the
  // launch status because the hook returns nothing.
  if (!hooks.openLogWindow) hooks.openLogWindow = [launcher = launcher_] { openSharedLogFile(launcher); };
  // A quit first ends the alert in its modal run (a failed open's, say): the event loop
  // cannot end beneath it.
  hooks.terminateApplication = [terminate = std::move(windows.terminateApplication)] {
    // Runs even when the views gave no way to terminate. The presenter is looked up at quit time,
    // so one installed after this hook was made is still the one aborted.
    alertPresenter()->abortModal();
    if (terminate) terminate();
  };
  // Archives: the special-opening flags, the open documents' instructions and the
  // paths the delegate did not take go to the shared document controller.
  DocumentController::shared()->installInto(hooks);

  std::shared_ptr<MonitorComponent> monitor = monitor_;
  hooks.canControlMonitorWindows = [monitor] { return monitor->canControlMonitorWindows(); };
  hooks.statusWindowHasStatus = [monitor] { return monitor->statusWindowHasStatus(); };
  hooks.sendToMonitor = [monitor](const std::string& message) {
    // Messages are matched by their exact text; an unknown one falls through and does nothing.
    if (message == "orderMonitorWindowFront") monitor->orderMonitorWindowFront();
    else if (message == "orderMonitorWindowFrontIfVisible") monitor->orderMonitorWindowFrontIfVisible();
    else if (message == "orderStatusWindowFront") monitor->orderStatusWindowFront();
  };
  hooks.validateScheduleItem = [](int tag) {
    // Without a hold date this stays empty instead of 0, since 0 would itself read as a point in
    // time.
    std::optional<double> held;
    if (auto date = ClientDelegate::scheduleHoldDate()) held = referenceIntervalOfDate(*date);
    return SchedulerComponent::validateHoldItem(tag, held);
  };
  return hooks;
}

}  // namespace kavrell
