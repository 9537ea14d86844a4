// kavrell-client: the desktop client.
//   kavrell-client [--search TEXT] [--action N [--item PATH]...] [--line ID] [PATH...]
// The first invocation of a user becomes the client; a later one hands its request to
// it and ends. SIGTERM and SIGINT quit as the menu's Quit does, with status 0.
#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/app/model/ClientAssembly.h"
#include "desktop/app/model/ClientDelegate.h"
#include "desktop/app/model/ClientLaunchInstance.h"
#include "desktop/app/model/ClientListenerService.h"
#include "desktop/app/model/ClientLaunchSignals.h"
#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/OpenRequest.h"
#include "desktop/app/model/QuickStartModel.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/ClientDocumentWindows.h"
#include "desktop/app/views/ClientMenuWiring.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/QuickStartWindow.h"
#include "desktop/app/views/RepositoryProgressWindowController.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "ipc/SocketSwitchboardLink.h"
#include "platform/SingleInstanceChannel.h"

namespace kavrell {
namespace {

// Only the main thread touches it: the signal's quit arrives on the main queue.
std::weak_ptr<ClientDelegate>& runningDelegate() {
  static std::weak_ptr<ClientDelegate> delegate;
  return delegate;
}

void quitRequested(int) {
  if (auto delegate = runningDelegate().lock()) delegate->terminate();
}

// Ends the event loop from any thread (the component installer may ask for it).
void quitEventLoop() {
  if (auto* application = QCoreApplication::instance())
    QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
}

QuickStartActions quickStartActions(const std::shared_ptr<WBUserPreferences>& preferences,
                                    const std::weak_ptr<ClientDelegate>& delegate) {
  QuickStartActions actions;
  actions.openArchive = [delegate](const std::string& path) {
    auto running = delegate.lock();
    if (running) running->handleOpen(path, {});
    return running != nullptr;
  };
  actions.newArchive = [] { ClientDocumentWindows::perform("newDocument", *DocumentController::shared()); };
  actions.openArchivePanel = [] { ClientDocumentWindows::perform("openDocument", *DocumentController::shared()); };
  actions.autoShow = [preferences] {
    return preferences
        ->valueForKey(ClientPreferences::kAutoShowQuickStart, ClientPreferences::kClientDomain,
                      ClientPreferences::registeredValue(ClientPreferences::kAutoShowQuickStart))
        .boolValue();
  };
  actions.setAutoShow = [preferences](bool show) {
    preferences->setBool(show, ClientPreferences::kAutoShowQuickStart, ClientPreferences::kClientDomain);
  };
  return actions;
}

// The windows a user sees: top-level windows shown on screen, menus and tool tips aside.
bool anyWindowShown() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = window->windowType();
    if (window->isVisible() && type != Qt::Popup && type != Qt::ToolTip) return true;
  }
  return false;
}

// Without a menu bar an application with no window is out of reach: the client ends
// once its last window has closed, no archive is open and installation has finished
// (checked again a second later while it runs).
void endWhenNoWindowRemains(const std::weak_ptr<ClientDelegate>& weak) {
  QTimer::singleShot(0, [weak] {
    auto delegate = weak.lock();
    if (!delegate || anyWindowShown() || !DocumentController::shared()->documents().empty()) return;
    if (!delegate->installComplete()) {
      QTimer::singleShot(1000, [weak] { endWhenNoWindowRemains(weak); });
      return;
    }
    Logr::log(kLogDetails, nullptr, "The last window closed; quitting");
    delegate->terminate();
  });
}

// Runs the end check whenever a window goes out of sight: closed, or hidden as a dialog
// is when it ends.
class WindowHideWatch : public QObject {
 public:
  explicit WindowHideWatch(std::weak_ptr<ClientDelegate> delegate) : delegate_(std::move(delegate)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
      endWhenNoWindowRemains(delegate_);
    return false;
  }

 private:
  std::weak_ptr<ClientDelegate> delegate_;
};

// A progress sheet about to show keeps the task bar entry from flashing for it.
void installProgressSheetHooks(ClientApplication& application) {
  RepositoryProgressWindowController::ProcessHooks hooks = RepositoryProgressWindowController::processHooks();
  hooks.ignoreNextUserAttentionRequest = [&application] {
    application.attention().setIgnoreNextUserAttentionRequest(true);
  };
  RepositoryProgressWindowController::setProcessHooks(std::move(hooks));
}

int runClient(int argc, char** argv) {
  // First, before any thread starts: every later thread inherits the blocked signals.
  ClientLaunchSignals quitSignals(quitRequested);

  OpenRequest request;
  try {
    request = OpenRequest::fromArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const OpenRequestUsageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return OpenRequestUsageError::kExitStatus;
  }

  ClientLaunchInstance::Outcome outcome;
  try {
    outcome = ClientLaunchInstance::claimOrForward(request, SingleInstanceChannel::defaultFolder());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "kavrell-client: %s\n", e.what());
    return 1;
  }
  if (!outcome.channel) return outcome.exitStatus;
  registerClientClasses();

  // Qt sees the program's name only: the arguments were the request's.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  ClientApplication application(qtArgc, qtArgv);
  application.application().setQuitOnLastWindowClosed(false);

  InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
  ClientListenerService listeners;
  auto preferences = WBUserPreferences::sharedPreferences();
  // A damaged preferences file never stops the client: its settings read as defaults.
  preferences->setReadsUnreadableDomainsAsDefaults(true);

  std::unique_ptr<QuickStartModel> quickStartModel;
  std::unique_ptr<QuickStartWindow> quickStartWindow;
  ClientAssembly::Windows windows;
  windows.openQuickStartWindow = [&] {
    if (!quickStartWindow) quickStartWindow = std::make_unique<QuickStartWindow>(*quickStartModel, &application.menu());
    quickStartWindow->openQuickStartWindow();
  };
  windows.terminateApplication = quitEventLoop;
  ClientAssembly assembly(std::move(windows), InstalledLayout::current(), preferences);
  const std::shared_ptr<ClientDelegate>& delegate = assembly.delegate();
  runningDelegate() = delegate;
  quickStartModel = std::make_unique<QuickStartModel>(ClientAssembly::recentArchivePaths,
                                                      quickStartActions(preferences, delegate));
  ClientMenuWiring::wire(application.menu(), delegate, ClientMenuWiring::commands(delegate));
  ClientDocumentWindows::install(application.menu(), *DocumentController::shared());
  installProgressSheetHooks(application);

  delegate->applicationDidFinishLaunching();
  if (request.paths.empty()) {
    // With the quick-start window switched off the open panel stands in for it: a
    // client started without a window would have no way in.
    if (delegate->applicationShouldOpenUntitledFile()) delegate->applicationOpenUntitledFile();
    else ClientDocumentWindows::perform("openDocument", *DocumentController::shared());
  } else {
    request.deliver(*delegate);
  }
  // Starting the client again without a path brings the quick-start window forward.
  auto reopen = [weak = std::weak_ptr<ClientDelegate>(delegate)] {
    if (auto running = weak.lock()) running->applicationOpenUntitledFile();
  };
  outcome.channel->resume(ClientLaunchInstance::openHandler(delegate, reopen));
  WindowHideWatch hideWatch(delegate);
  application.application().installEventFilter(&hideWatch);

  application.exec();
  // Quit by any road (menu, signal, session end) runs the quit path once.
  delegate->applicationWillTerminate();
  // The quit path has written everything out. The launch sequence may still be at work
  // on other threads; the process ends here rather than tear down what they use.
  outcome.channel.reset();
  Logr::shared()->flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) { return kavrell::runClient(argc, argv); }
