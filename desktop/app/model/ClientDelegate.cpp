/*
 * Carries the client from launch to quit. A background sequence prepares icons, installs and
 * upgrades components and connects the services, and a delayed main-queue block then marks the
 * installation complete. An archive command that arrives earlier parks its block under
 * waitingMutex_ behind a modal alert, which that delayed block ends. Once quit sets terminated_,
 * runOnInstallQueue refuses work and the service check stays silent. Hooks are tested before each
 * call, so an unset one skips its step or answers false.
 */
#include "desktop/app/model/ClientDelegate.h"

#include <unistd.h>

#include <cstdio>

#include "desktop/app/model/ClientMenuCommands.h"
#include "desktop/app/model/ClientPreferences.h"
#include "desktop/browser/model/ShowcaseCache.h"
#include "desktop/shell/model/AlertRequest.h"
#include "foundation/DispatchElastic.h"
#include "foundation/KLException.h"
#include "foundation/LogLineIdent.h"
#include "foundation/Logr.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "platform/NotificationCenter.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

constexpr const char* kDomain = ClientPreferences::kClientDomain;
constexpr const char* kLaunchMethod = "-[VarnixRecallApplicationDelegate lazyApplicationSetup]";

std::mutex& holdMutex() {
  static std::mutex mutex;
  return mutex;
}
// Both accessors of the hold date take holdMutex() before they touch this reference and copy the
// value out or in, since launch and observer blocks may run on different threads.
std::optional<PlistDate>& holdDate() {
  static std::optional<PlistDate> date;
  return date;
}

// The text after the last dot of the last path component, case kept. A dot before the last slash
// belongs to a folder: "/l/Kavrell.log" gives "log", "/a.b/file" gives an empty string.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// Digits, and full stops between them: the only texts taken as a line identifier.
bool isDottedNumber(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '.';
  for (char c : text) {
    // A stop is refused right after another stop, and any other character must be a digit:
    // "12.3.4" passes, "12..3" fails at its second stop.
    if (c == '.' ? previous == '.' : (c < '0' || c > '9')) return false;
    previous = c;
  }
  return true;
}

// An unset predicate counts as false, so a menu item whose rule is not supplied stays disabled.
bool call(const std::function<bool()>& predicate) { return predicate && predicate(); }

}  // namespace

ClientLaunchScheduling ClientLaunchScheduling::dispatchQueues() {
  ClientLaunchScheduling scheduling;
  scheduling.background = [](DispatchBlock block) { DispatchQueue::global().async(std::move(block)); };
  scheduling.onMain = [](DispatchBlock block) { DispatchQueue::main().async(std::move(block)); };
  scheduling.afterOnMain = [](std::chrono::seconds delay, DispatchBlock block) {
    DispatchQueue::main().after(delay, std::move(block));
  };
  return scheduling;
}

ClientDelegate::ClientDelegate(std::shared_ptr<WBUserPreferences> preferences, ClientLaunchHooks hooks,
                               std::shared_ptr<ClientConnections> connections,
                               std::shared_ptr<ClientServiceVending> service, ClientLaunchScheduling scheduling)
    : preferences_(std::move(preferences)),
      hooks_(std::move(hooks)),
      connections_(std::move(connections)),
      service_(std::move(service)),
      scheduling_(std::move(scheduling)) {}

ClientDelegate::~ClientDelegate() = default;

DispatchQueue ClientDelegate::installQueue() {
  // One queue for the whole process, so work from several delegates is serialized too.
  static const DispatchQueue queue = DispatchQueue::serial("install");
  return queue;
}

bool ClientDelegate::runOnInstallQueue(const DispatchBlock& block) {
  bool ran = false;
  installQueue().sync([&] {
    // Tested on the queue and not before sync: a block that waited behind a running one still sees
    // a quit that began meanwhile.
    if (terminated_) return;
    ran = true;
    block();
  });
  return ran;
}

std::optional<PlistDate> ClientDelegate::scheduleHoldDate() {
  std::lock_guard lock(holdMutex());
  return holdDate();
}

void ClientDelegate::setScheduleHoldDate(std::optional<PlistDate> date) {
  std::lock_guard lock(holdMutex());
  holdDate() = date;
}

bool ClientDelegate::useAdminPrivileges() {
  // The registered value answers when the user has stored nothing.
  return preferences_->valueForKey(ClientPreferences::kUseAdminPrivileges, kDomain,
                                   ClientPreferences::registeredValue(ClientPreferences::kUseAdminPrivileges))
      .boolValue();
}

LogLine ClientDelegate::installLogLine() { return Logr::logLineForKey("InstallComponentLogLine"); }

void ClientDelegate::setInstallLogLine(const LogLine& line) { Logr::setLogLine(line, "InstallComponentLogLine"); }

// ---- Application events ----

void ClientDelegate::applicationDidFinishLaunching() {
  Logr::logStartProcess(ClientPreferences::kProcessNameAndVersion);
  // shared_from_this needs a delegate already owned by a shared_ptr; on a plain object it throws
  // std::bad_weak_ptr.
  scheduling_.background([self = shared_from_this()] { self->lazyApplicationSetup(); });
}

bool ClientDelegate::applicationShouldOpenUntitledFile() {
  return preferences_->valueForKey(ClientPreferences::kAutoShowQuickStart, kDomain,
                                   ClientPreferences::registeredValue(ClientPreferences::kAutoShowQuickStart))
      .boolValue();
}

bool ClientDelegate::applicationOpenUntitledFile() {
  if (hooks_.openQuickStartWindow) hooks_.openQuickStartWindow();
  return true;
}

// ---- Launch sequence ----

void ClientDelegate::lazyApplicationSetup() {
  // An exception from a step skips the steps after it, is logged, and still leads to
  // completeInstallationLater; otherwise a waiting archive command would never be released.
  try {
    ShowcaseCache::removeLeftoverCacheFolders();
    // A restarted sequence schedules its own completion. Returning here keeps this run from adding
    // a second one.
    if (runLaunchSteps()) return;
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogWarning, nullptr,
                                         "Problem encountered while installing or upgrading components", &e);
  } catch (const std::exception& e) {
    const KLException wrapped("Exception", e.what());
    Logr::logMessageWithExceptionDetails(kLogWarning, nullptr,
                                         "Problem encountered while installing or upgrading components", &wrapped);
  }
  completeInstallationLater();
}

// Steps 1 to 11; true when the sequence was started over (it then completes itself).
bool ClientDelegate::runLaunchSteps() {
  if (hooks_.createIconWorkspace) hooks_.createIconWorkspace();
  if (hooks_.refreshIconCache) hooks_.refreshIconCache();
  // Stays false when quit has begun, when the hook is unset or when nothing was installed;
  // showWhatsNew then opens no page.
  bool installed = false;
  runOnInstallQueue([&] { installed = hooks_.installComponents && hooks_.installComponents(); });
  // Asked before the upgrades, so a sequence that starts over has not upgraded yet and does so
  // once, with the new setting in place.
  if (authorizationPrompt()) return true;
  runUpgrades();
  showWhatsNew(installed);
  publishClientService();
  connectServices();
  checkServicesLater();
  // No full-disk-access prompt: this system has no such permission to ask for.
  return false;
}

// True when the user chose to authorize: the sequence then starts over.
bool ClientDelegate::authorizationPrompt() {
  if (useAdminPrivileges()) {
    // Forgets the suppression while privileges are on, so that switching them off later brings the
    // prompt back.
    preferences_->setValue({}, ClientPreferences::kHideNoAdminPrompt, kDomain);
    return false;
  }
  if (preferences_->boolForKey(ClientPreferences::kHideNoAdminPrompt, kDomain)) return false;
  bool authorize = false;
  // The block writes authorize through a reference, so the test below relies on this call
  // returning only after the alert is answered.
  ExecuteOnMain([&] {
    AlertRequest alert;
    alert.messageText = "Kavrell Authorization";
    alert.informativeText =
        "Kavrell is not preauthorized to use administrative privileges. This may significantly reduce Kavrell’s "
        "functionality. To authorize now, choose Authorize. If this was intentional, choose Continue.";
    alert.showsSuppressionButton = true;
    alert.addButton("Authorize…").addButton("Continue");
    authorize = alert.runModal() == kAlertFirstButtonReturn;
    // Stored whichever button was pressed. After Authorize, the restarted run erases it again
    // because privileges are then on.
    if (alert.suppressionChecked) preferences_->setBool(true, ClientPreferences::kHideNoAdminPrompt, kDomain);
  });
  if (!authorize) return false;
  if (hooks_.willChangeUseAdminPrivileges) hooks_.willChangeUseAdminPrivileges();
  preferences_->setBool(true, ClientPreferences::kUseAdminPrivileges, kDomain);
  if (hooks_.didChangeUseAdminPrivileges) hooks_.didChangeUseAdminPrivileges();
  // The new run finds the privileges on and passes the prompt, so the sequence starts over once
  // and not in a loop.
  scheduling_.background([self = shared_from_this()] { self->lazyApplicationSetup(); });
  return true;
}

void ClientDelegate::runUpgrades() {
  if (hooks_.upgradeIfNeeded) hooks_.upgradeIfNeeded();
}

void ClientDelegate::showWhatsNew(bool installed) {
  const int64_t shown = preferences_->integerForKey(ClientPreferences::kWhatsNewShown, kDomain);
  // A stored 2 still opens the page after an installation, a stored 3 does not. The block copies
  // the hook and not the delegate, so it depends on nothing else here.
  if (shown <= 2 && installed && hooks_.openHelpPage) {
    scheduling_.onMain([open = hooks_.openHelpPage] {
      if (const int status = open("new.html"); status != 0)
        Logr::debugFormat("%s error loading \"What's New\" page: OSStatus=%d", kLaunchMethod, status);
    });
  }
  // Written even when no page opened: a first launch that installs nothing also uses up the page
  // for this value.
  preferences_->setInteger(kWhatsNewShownValue, ClientPreferences::kWhatsNewShown, kDomain);
}

void ClientDelegate::publishClientService() {
  if (service_) service_->make();
}

void ClientDelegate::connectServices() {
  if (service_) service_->publish();
  if (!connections_) return;
  // Observing starts before the query, so a change made after the query is not missed. The block
  // captures nothing because the hold date is static. A value that is neither a date nor a number
  // clears the hold.
  connections_->observeHoldDateChanges([](const PlistValue& hold) {
    if (const PlistDate* date = hold.date()) setScheduleHoldDate(*date);
    else if (hold.isNumber()) setScheduleHoldDate(dateFromReferenceInterval(hold.realValue()));
    else setScheduleHoldDate(std::nullopt);
  });
  const std::optional<double> hold = connections_->queryHoldTime();
  // No answer, zero and negative values all mean no hold; 1000 means 1000 seconds after the
  // reference date.
  setScheduleHoldDate(hold && *hold > 0 ? dateFromReferenceInterval(*hold) : std::nullopt);
  // Held weakly: the delegate owns connections_, which may keep this block, and a strong pointer
  // would close a cycle. It is registered before the connects below so that their loss can be
  // heard.
  connections_->observeConnectionLoss([weak = weak_from_this()](const std::string& identifier) {
    if (auto self = weak.lock()) self->connectionLost(identifier);
  });
  connections_->connect(ClientConnection::Scheduler);
  connections_->connect(ClientConnection::Monitor);
}

void ClientDelegate::connectionLost(const std::string& identifier) {
  // rfind with position 0 is a prefix test: "com.kavrell.switchboard.501" passes,
  // "com.kavrell.scheduler" does not.
  if (identifier.rfind("com.kavrell.switchboard", 0) != 0 || !service_) return;
  scheduling_.onMain([service = service_] { service->publish(); });
}

void ClientDelegate::checkServicesLater() {
  scheduling_.afterOnMain(kServiceCheckDelay, [self = shared_from_this()] { self->checkServices(); });
}

void ClientDelegate::checkServices() {
  // After quit has begun the connections are being closed, and their silence would raise a false
  // alert.
  if (!connections_ || terminated_) return;
  const std::pair<ClientConnection, const char*> services[] = {{ClientConnection::Switchboard, "Switchboard"},
                                                               {ClientConnection::Scheduler, "Scheduler"},
                                                               {ClientConnection::Monitor, "Activity Monitor"}};
  std::string failed;
  for (const auto& [which, name] : services) {
    // Names follow the array's order, with a comma only between them: scheduler and monitor silent
    // give "Scheduler, Activity Monitor".
    if (connections_->ping(which)) continue;
    if (!failed.empty()) failed += ", ";
    failed += name;
  }
  if (failed.empty()) return;
  AlertRequest alert;
  alert.style = kAlertStyleInformational;
  alert.messageText = "Some services (" + failed + ") are not responding.";
  alert.informativeText = "Quit and relaunch the Kavrell app. If that doesn't resolve it, try restarting the system.";
  alert.runModal();
}

void ClientDelegate::completeInstallationLater() {
  scheduling_.afterOnMain(kInstallCompleteDelay, [self = shared_from_this()] { self->completeInstallation(); });
}

void ClientDelegate::completeInstallation() {
  // The modal is ended after the lock is released, because the waiting command takes the same
  // mutex as soon as its alert returns.
  bool abort = false;
  {
    std::lock_guard lock(waitingMutex_);
    if (waitingForInstallation_) {
      // Queued and not called here, so the command runs after the alert has closed. A moved-from
      // block need not be empty, hence the explicit reset.
      if (deferredCommandBlock_) scheduling_.onMain(std::move(deferredCommandBlock_));
      deferredCommandBlock_ = nullptr;
      abort = true;
    }
  }
  if (abort) alertPresenter()->abortModal();
  installComplete_ = true;
}

// ---- Waiting archive commands ----

bool ClientDelegate::waitForInstallationWithBlock(DispatchBlock block) {
  if (installComplete_) return false;
  AlertRequest alert;
  alert.style = kAlertStyleInformational;
  alert.messageText = "Installation in progress…";
  alert.informativeText =
      "Components are still being installed, updated, or verified. Your command will start as soon as that has "
      "finished.";
  alert.addButton("Cancel");
  {
    std::lock_guard lock(waitingMutex_);
    // Block and flag are set before the alert appears, since completeInstallation runs while the
    // alert is up and looks for both.
    deferredCommandBlock_ = std::move(block);
    waitingForInstallation_ = true;
  }
  // "Cancel" is the alert's only button: pressing it gives up the command.
  if (alert.runModal() == kAlertFirstButtonReturn) {
    std::lock_guard lock(waitingMutex_);
    deferredCommandBlock_ = nullptr;
  }
  // Reached however the alert ended. A block already handed to the main queue is unaffected.
  // Clearing the flag keeps a later completeInstallation from aborting a modal that is not this
  // one.
  std::lock_guard lock(waitingMutex_);
  deferredCommandBlock_ = nullptr;
  waitingForInstallation_ = false;
  return true;
}

void ClientDelegate::giveUpOnInstall() {
  {
    std::lock_guard lock(waitingMutex_);
    // Dropped before the alert closes, so the waiting call returns true with its command never
    // run. installComplete_ is left as it was.
    deferredCommandBlock_ = nullptr;
  }
  alertPresenter()->abortModal();
}

// ---- Open events ----

bool ClientDelegate::openFile(const std::string& path, const OpenParameters& parameters) {
  // A log file is taken whatever its parameters. For an archive the answer comes from
  // performSpecialInstructions, so it can be flagged and still go on to openDocument.
  const std::string extension = extensionOf(path);
  if (extension == "log") {
    openLogFile(parameters);
    return true;
  }
  if (extension == "varnia") return openArchive(path, parameters);
  return false;
}

void ClientDelegate::handleOpen(const std::string& path, const OpenParameters& parameters) {
  if (!openFile(path, parameters) && hooks_.openDocument) hooks_.openDocument(path);
}

void ClientDelegate::openLogFile(const OpenParameters& parameters) {
  if (hooks_.openLogWindow) hooks_.openLogWindow();
  // The window is already open by now; text that is no line identifier only means that no line is
  // exposed.
  if (!parameters.lineText || !isDottedNumber(*parameters.lineText)) return;
  const LogLine line = LogLineIdent::logLineIdentifierFromString(*parameters.lineText);
  if (!line) return;
  NotificationCenter::defaultCenter().post("LogViewExposeLine", static_cast<const void*>(this),
                                           {{"line", line->description()}});
}

bool ClientDelegate::openArchive(const std::string& path, const OpenParameters& parameters) {
  auto flag = [&](int code, const PlistValue& value) {
    if (hooks_.flagSpecialOpen) hooks_.flagSpecialOpen(path, code, value);
  };
  // Search text and an action code may both be present, and are then flagged in that order. Action
  // codes and opening codes are separate numberings: action 3 becomes opening code 5.
  if (parameters.searchText) flag(kSpecialOpenSearch, *parameters.searchText);
  if (parameters.actionCode) {
    switch (*parameters.actionCode) {
      case kOpenActionReindex:
        flag(kSpecialOpenReindex, {});
        break;
      case kOpenActionRepair:
        flag(kSpecialOpenRepair, {});
        break;
      case kOpenActionRevealItems: {
        PlistArray items(parameters.items.begin(), parameters.items.end());
        flag(kSpecialOpenRevealItems, std::move(items));
        break;
      }
      default:
        break;
    }
  }
  // Comes after the flags, so they are raised before the hook decides whether it takes the
  // archive.
  return hooks_.performSpecialInstructions && hooks_.performSpecialInstructions(path);
}

// ---- Quit ----

void ClientDelegate::applicationWillTerminate() {
  // The exchange lets one caller through, even when a signal and the application's own quit both
  // arrive.
  if (terminated_.exchange(true)) return;
  // Windows store their state and old state files are pruned before anything is torn down.
  NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification, static_cast<const void*>(this));
  // Preview copies may be decrypted items: they do not outlive the client.
  ShowcaseCache::removeCacheFoldersAtQuit();
  // Observers go before the service and connections close; otherwise a loss caused by closing
  // could publish the service again.
  if (connections_) {
    connections_->stopObservingConnectionLoss();
    connections_->removeAllObservers();
  }
  // No installation starts from here on; one already running finishes first.
  if (uninstallOnExit_ && hooks_.uninstallComponents) hooks_.uninstallComponents();
  preferences_->synchronize();
  if (service_) service_->shutdown();
  if (connections_) {
    // The reverse of the order in connectServices, with the switchboard last.
    connections_->disconnect(ClientConnection::Monitor);
    connections_->disconnect(ClientConnection::Scheduler);
    connections_->disconnect(ClientConnection::Switchboard);
  }
  Logr::logStopProcess(ClientPreferences::kProcessNameAndVersion, 0);
}

// ---- Menu ----

void ClientDelegate::terminateAndUninstall() {
  // Set first, because the quit path reads it during the call below.
  uninstallOnExit_ = true;
  terminate();
}

void ClientDelegate::terminate() {
  // Runs the quit path before the application is told to end; a later call from the application
  // returns at once.
  applicationWillTerminate();
  if (hooks_.terminateApplication) hooks_.terminateApplication();
}

void ClientDelegate::orderMonitorWindowFront() {
  if (hooks_.sendToMonitor) hooks_.sendToMonitor("orderMonitorWindowFront");
}
void ClientDelegate::orderMonitorWindowFrontIfVisible() {
  if (hooks_.sendToMonitor) hooks_.sendToMonitor("orderMonitorWindowFrontIfVisible");
}
void ClientDelegate::orderStatusWindowFront() {
  if (hooks_.sendToMonitor) hooks_.sendToMonitor("orderStatusWindowFront");
}

bool ClientDelegate::validateMenuItem(const std::string& command, int tag) {
  // A working command comes first; the tag rules below can only narrow that. Tag 1620 needs both
  // predicates, and a tag from 1800 to 1899 is passed to the schedule hook.
  if (!menuCommands_ || !menuCommands_->handles(command, tag)) return false;
  if (tag == 1611) return call(hooks_.canControlMonitorWindows);
  if (tag == 1620) return call(hooks_.canControlMonitorWindows) && call(hooks_.statusWindowHasStatus);
  if (tag >= 1800 && tag <= 1899) return hooks_.validateScheduleItem && hooks_.validateScheduleItem(tag);
  return true;
}

}  // namespace kavrell
