// ClientDelegate: the client application's delegate without a window system. It runs
// the launch sequence in the background (icon cache, component installation, the
// authorization prompt, upgrades, "What's New", the client service, the scheduler and
// monitor connections, the 30-second service check), holds back one archive command
// until installation has finished, answers open requests and the application menu's
// items, and tears everything down at quit (also on SIGTERM and SIGINT).
//
// Made and used on the main thread; the launch sequence runs where its scheduling says
// and reaches the main thread for prompts and upgrades. Prompts go through the
// AlertRequest port. Collaborators come as hooks (ClientLaunchHooks.h); the delegate
// shares the connections and service objects it is handed. Keep it alive (shared_ptr)
// while the launch sequence and its delayed blocks may run: they hold it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app/model/ClientLaunchHooks.h"
#include "foundation/LogLineIdent.h"
#include "foundation/WBUserPreferences.h"
#include "platform/PlistValue.h"

namespace kavrell {

class AlertRequest;
class ClientMenuCommands;

class ClientDelegate : public std::enable_shared_from_this<ClientDelegate> {
 public:
  static constexpr int kWhatsNewShownValue = 3;
  static constexpr std::chrono::seconds kServiceCheckDelay{30};
  static constexpr std::chrono::seconds kInstallCompleteDelay{2};

  // Special opening codes of an archive.
  static constexpr int kSpecialOpenRevealItems = 1;
  static constexpr int kSpecialOpenSearch = 2;
  static constexpr int kSpecialOpenReindex = 4;
  static constexpr int kSpecialOpenRepair = 5;
  // Action codes an open request carries.
  static constexpr int kOpenActionRevealItems = 1;
  static constexpr int kOpenActionRepair = 3;
  static constexpr int kOpenActionReindex = 4;

  ClientDelegate(std::shared_ptr<WBUserPreferences> preferences, ClientLaunchHooks hooks,
                 std::shared_ptr<ClientConnections> connections, std::shared_ptr<ClientServiceVending> service,
                 ClientLaunchScheduling scheduling = ClientLaunchScheduling::dispatchQueues());
  ~ClientDelegate();
  ClientDelegate(const ClientDelegate&) = delete;
  ClientDelegate& operator=(const ClientDelegate&) = delete;

  // The serial queue "install" on which components are installed and removed.
  static DispatchQueue installQueue();
  // Runs block on the install queue and waits, unless quit has begun (then nothing runs
  // and false is answered). The block's exception is raised in the caller. Never from a
  // block of the install queue itself.
  bool runOnInstallQueue(const DispatchBlock& block);

  // The schedule hold (process-wide): until when schedules are held, or none.
  static std::optional<PlistDate> scheduleHoldDate();
  static void setScheduleHoldDate(std::optional<PlistDate> date);

  // ---- Application events ----
  // Logs the start of the process and starts the launch sequence in the background.
  void applicationDidFinishLaunching();
  bool applicationShouldOpenUntitledFile();
  // Opens the quick-start window.
  bool applicationOpenUntitledFile();
  // One open event for path with its parameters: a log file ("log") with the text of a
  // line identifier, an archive ("varnia") with search text, or an action code (and,
  // for revealing, item paths). False when the client did not take it.
  struct OpenParameters {
    std::optional<std::string> searchText;
    std::optional<int32_t> actionCode;
    std::vector<std::string> items;
    std::optional<std::string> lineText;
  };
  bool openFile(const std::string& path, const OpenParameters& parameters);
  // openFile, and the path goes to the document controller when it answers false.
  void handleOpen(const std::string& path, const OpenParameters& parameters);
  // The quit path (application will terminate, SIGTERM, SIGINT); runs once.
  void applicationWillTerminate();

  // ---- Menu ----
  // "Quit and Uninstall": quit removes every component.
  void terminateAndUninstall();
  // Quits through the application (its will-terminate runs the quit path).
  void terminate();
  void orderMonitorWindowFront();
  void orderMonitorWindowFrontIfVisible();
  void orderStatusWindowFront();
  // The menu's commands that work (none until set: every item is then disabled).
  void setMenuCommands(std::shared_ptr<const ClientMenuCommands> commands) { menuCommands_ = std::move(commands); }
  // An item is enabled only when its command has a working handler and, for the
  // monitor, status and schedule items, when its tag's rule allows it.
  bool validateMenuItem(const std::string& command, int tag);

  // ---- Archive commands waiting for the installation ----
  // False when installation is complete (the caller runs the command itself). Otherwise
  // shows "Installation in progress…" until the installation completes (block then runs
  // on the main queue) or the user cancels (block dropped), and answers true.
  bool waitForInstallationWithBlock(DispatchBlock block);
  void giveUpOnInstall();
  bool installComplete() const { return installComplete_; }
  void setInstallComplete(bool complete) { installComplete_ = complete; }
  bool uninstallOnExit() const { return uninstallOnExit_; }

  bool useAdminPrivileges();
  // The log line component installation reports under ("InstallComponentLogLine").
  static LogLine installLogLine();
  static void setInstallLogLine(const LogLine& line);

  // The launch sequence (on the background it is handed to).
  void lazyApplicationSetup();

 private:
  bool runLaunchSteps();
  bool authorizationPrompt();
  void runUpgrades();
  void showWhatsNew(bool installed);
  void publishClientService();
  void connectServices();
  void checkServicesLater();
  void checkServices();
  void completeInstallationLater();
  void completeInstallation();
  void connectionLost(const std::string& identifier);
  void openLogFile(const OpenParameters& parameters);
  bool openArchive(const std::string& path, const OpenParameters& parameters);

  std::shared_ptr<WBUserPreferences> preferences_;
  ClientLaunchHooks hooks_;
  std::shared_ptr<ClientConnections> connections_;
  std::shared_ptr<ClientServiceVending> service_;
  ClientLaunchScheduling scheduling_;

  std::atomic<bool> installComplete_{false};
  std::atomic<bool> uninstallOnExit_{false};
  std::atomic<bool> terminated_{false};
  std::mutex waitingMutex_;
  DispatchBlock deferredCommandBlock_;
  std::shared_ptr<const ClientMenuCommands> menuCommands_;
  bool waitingForInstallation_ = false;
};

// The name the application's design gives the delegate.
using VarnixRecallApplicationDelegate = ClientDelegate;

}  // namespace kavrell
