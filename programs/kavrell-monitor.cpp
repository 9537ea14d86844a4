// kavrell-monitor: the activity monitor of the user's session, run by the unit the
// client installs. It follows the engine commands that ask for it, and serves the client
// and the scheduler. SIGTERM and SIGHUP (the service manager, the session's end), a
// shutdown and the X session's end end it with status 0; any other quit (SIGINT) with 75,
// after which the service manager starts it again.
#include <QApplication>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "ipc/CommandListenerService.h"
#include "ipc/ComponentConnections.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SocketSwitchboardLink.h"
#include "monitor/model/MonitorApplicationDelegate.h"
#include "monitor/model/MonitorAssembly.h"
#include "monitor/model/MonitorDefaults.h"
#include "monitor/model/MonitorQuitSignals.h"
#include "monitor/model/MonitorRegistration.h"
#include "monitor/model/MonitorService.h"
#include "monitor/views/MonitorApplication.h"
#include "platform/Dispatch.h"
#include "platform/SystemShutdownWatch.h"

namespace kavrell {
namespace {

// Only the main thread touches it: every ending arrives on the main queue.
std::weak_ptr<MonitorApplicationDelegate>& runningDelegate() {
  static std::weak_ptr<MonitorApplicationDelegate> delegate;
  return delegate;
}

void terminate(MonitorApplicationDelegate::Termination how) {
  if (auto delegate = runningDelegate().lock()) delegate->terminationStatus(how);
  MonitorApplication::quit();
}

int runMonitor(int argc, char** argv) {
  // First, before any thread starts: every later thread inherits the blocked signals.
  MonitorQuitSignals quitSignals(terminate);
  registerMonitorClasses();

  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  (void)argc;
  MonitorApplication application(qtArgc, qtArgv);
  application.setSessionEndHandler([] { terminate(MonitorApplicationDelegate::Termination::SessionEnded); });

  InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
  auto preferences = WBUserPreferences::sharedPreferences();
  // A damaged defaults file never stops the monitor: its settings read as defaults.
  preferences->setReadsUnreadableDomainsAsDefaults(true);
  // One preferences object for the settings and the monitor's own values.
  auto defaults = std::make_shared<MonitorDefaults>(preferences);
  MonitorAssembly assembly(preferences);

  auto delegate = std::make_shared<MonitorApplicationDelegate>(defaults, CommandListenerService::sharedService(),
                                                               schedulerConnection(), assembly.services());
  runningDelegate() = delegate;
  delegate->applicationDidFinishLaunching(switchboard.connection);
  assembly.start();

  // A shutdown or restart the login manager announces ends the monitor as the session does.
  std::string failure;
  auto shutdownWatch = SystemShutdownWatch::make(
      DispatchQueue::main(), [] { terminate(MonitorApplicationDelegate::Termination::SessionEnded); }, failure);
  if (!shutdownWatch) Logr::log(kLogCurious, "A shutdown is not heard: " + failure);

  auto service = std::make_shared<MonitorService>(delegate);
  service->make();
  // Published one turn later, once the launch has settled.
  DispatchQueue::main().async([service] { service->publish(); });

  application.exec();
  const int status = delegate->applicationWillTerminate();
  assembly.stop();
  service->shutdown();
  Logr::shared()->flush();
  std::fflush(nullptr);
  // The threads of the links may still be at work; the process ends here rather than
  // tear down what they use.
  ::_exit(status);
}

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) { return kavrell::runMonitor(argc, argv); }
