/*
 * Ties the monitor's parts together from launch to exit and passes requests on to optional
 * services. Launching connects the scheduler link, the command listeners and the activity window
 * to the switchboard; terminating takes them down again and settles the exit status. In between,
 * announced commands get a progress manager unless they are already followed or have ended. A
 * service that is not bound leaves its request without effect or with an empty or false answer,
 * except the agent notices, which then go to the switchboard.
 */
#include "monitor/model/MonitorApplicationDelegate.h"

#include <algorithm>
#include <mutex>

#include "foundation/Logr.h"
#include "ipc/CommandListenerService.h"
#include "ipc/CommandOnXPCConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "monitor/model/ActivityProgressManager.h"
#include "monitor/model/ActivityWindowController.h"
#include "monitor/model/MonitorIdentity.h"
#include "monitor/model/MonitorSchedulerLink.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Guards the shared pointer below, which is set at launch and may be read from another thread.
std::mutex sharedLock;
// Held weakly, so the shared access does not keep the delegate alive; shared() returns null before
// launch and after destruction.
std::weak_ptr<MonitorApplicationDelegate>& sharedDelegate() {
  static std::weak_ptr<MonitorApplicationDelegate> delegate;
  return delegate;
}

// Valid kinds run from 0 to 3.
constexpr int32_t kNoticeKinds = 4;

}  // namespace

std::shared_ptr<MonitorApplicationDelegate> MonitorApplicationDelegate::shared() {
  std::lock_guard lock(sharedLock);
  return sharedDelegate().lock();
}

MonitorApplicationDelegate::MonitorApplicationDelegate(std::shared_ptr<MonitorDefaults> defaults,
                                                       std::shared_ptr<CommandListenerService> listeners,
                                                       std::shared_ptr<KLConnection> scheduler, Services services)
    : defaults_(std::move(defaults)), listeners_(std::move(listeners)), services_(std::move(services)) {
  // The hooks capture this without owning it, which is why the destructor stops the link before
  // the members go.
  MonitorSchedulerLink::Hooks hooks;
  hooks.showHeld = [this](bool held) { show(held, kSchedulesHeld); };
  hooks.schedulerAppeared = [this] {
    postAgentNotice(kAgentDidStart);
    // The start notice goes out at once and the list of applications a second later, so the list
    // follows the notice.
    if (services_.refreshRunningApplications) {
      DispatchQueue::main().after(std::chrono::seconds(1), services_.refreshRunningApplications);
    }
  };
  schedulerLink_ = std::make_unique<MonitorSchedulerLink>(std::move(scheduler), std::move(hooks));
}

// Only stops the parts that can call back into this object. Notices, listeners and preferences are
// handled by applicationWillTerminate, after which both stops run a second time here.
MonitorApplicationDelegate::~MonitorApplicationDelegate() {
  if (activity_) activity_->stop();
  schedulerLink_->stop();
}

void MonitorApplicationDelegate::applicationDidFinishLaunching(
    const std::shared_ptr<KLSwitchboardConnection>& switchboard) {
  {
    std::lock_guard lock(sharedLock);
    // weak_from_this gives an empty pointer unless a shared_ptr already owns the delegate, so it
    // must be created through one.
    sharedDelegate() = weak_from_this();
  }
  // Only a weak reference is kept, so the caller must keep the switchboard alive. It is set before
  // the start notice, which may need it.
  switchboard_ = switchboard;
  schedulerLink_->initializeScheduler(switchboard);
  Logr::logStartProcess(kMonitorComponentVersion);
  listeners_->setSwitchboardName(kMonitorPublishedName);
  activity_ = std::make_shared<ActivityWindowController>(weak_from_this());
  activity_->start(listeners_, switchboard);
  postAgentNotice(kAgentDidStart);
  defaults_->prepareAtLaunch();
  // Set last: if a step above throws, termination posts no stop notice.
  launched_ = true;
}

// The first reason given wins. After SessionEnded, the Quit passed in by applicationWillTerminate
// changes nothing and the session's exit status stands.
int MonitorApplicationDelegate::terminationStatus(Termination how) {
  if (!termination_) termination_ = how;
  return *termination_ == Termination::SessionEnded ? monitor_identity::kExitSessionEnded
                                                    : monitor_identity::kExitQuit;
}

int MonitorApplicationDelegate::applicationWillTerminate() {
  const int status = terminationStatus(Termination::Quit);
  // A repeated call returns the same status without taking anything down twice.
  if (terminated_) return status;
  terminated_ = true;
  if (*termination_ != Termination::SessionEnded) Logr::debugMessage("will exit abnormally");
  if (auto switchboard = switchboard_.lock()) {
    // A failure here is only logged, so the stop notice, the listeners and the preferences below
    // still get their turn.
    try {
      switchboard->removeAllObservers();
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
  }
  if (launched_) postAgentNotice(kAgentDidStop);
  if (activity_) activity_->stop();
  schedulerLink_->stop();
  listeners_->removeAllListeners();
  defaults_->synchronize();
  Logr::logStopProcess(kMonitorComponentVersion, status);
  return status;
}

const std::vector<std::string>& MonitorApplicationDelegate::monitorableCommandNames() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* names = new std::vector<std::string>{"capture", "cascade",    "recall",      "restore", "merge",
                                                          "combine", "delete",     "erase",       "compact", "verify",
                                                          "auditstack", "deleteslice", "reindex", "repair"};
  return *names;
}

bool MonitorApplicationDelegate::canMonitorCommandName(const std::string& name) {
  const auto& names = monitorableCommandNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns null when the command is already listened to, has ended, gets no manager for its name,
// or fails to connect. The name is not checked against canMonitorCommandName here, and a missing
// name is passed on as an empty one.
std::shared_ptr<ActivityProgressManager> MonitorApplicationDelegate::monitorRunningCommandWithIdentifier(
    const std::string& identifier, const PlistDictionary& info) {
  if (listeners_->hasListenerForCommandIdentifier(identifier)) return nullptr;
  // A late announcement can arrive after the command's end; without this check it would get a new
  // manager for a command that is gone.
  if (std::find(endedCommands_.begin(), endedCommands_.end(), identifier) != endedCommands_.end()) {
    Logr::debugFormat("command %s ended already; not followed again", identifier.c_str());
    return nullptr;
  }
  auto found = info.find("name");
  const std::string name = found != info.end() ? found->second.stringValue() : std::string();
  try {
    auto manager = ActivityProgressManager::make(name, weak_from_this());
    if (!manager) return nullptr;
    // The manager gets its identifier before the connection, so it is known once the command
    // starts to report.
    manager->setCommandIdentifier(identifier);
    std::shared_ptr<CommandTaskConnection> connection =
        services_.connectToCommand ? services_.connectToCommand(name, identifier)
                                   : CommandOnXPCConnection::make(name, nullptr, identifier);
    manager->connectToCommand(std::move(connection));
    Logr::logFormat(kLogDetails, LogLine(), "Following the %s command %s", name.c_str(), identifier.c_str());
    return manager;
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogDebug, LogLine(), "failed to create monitor for command '%s' on port %s",
                                   name.c_str(), identifier.c_str());
    Logr::log(kLogDebug, line, e);
    return nullptr;
  }
}

void MonitorApplicationDelegate::commandDidEnd(const std::string& identifier) {
  constexpr size_t kEndedCommandsKept = 256;
  if (identifier.empty()) return;
  endedCommands_.push_back(identifier);
  // Bounds the memory and the linear search above: the 257th entry pushes out the oldest, whose
  // command could then be followed again. An identifier reported twice takes two places.
  if (endedCommands_.size() > kEndedCommandsKept) endedCommands_.pop_front();
}

bool MonitorApplicationDelegate::setComponentPreference(const PlistValue& value, const std::string& key) {
  return defaults_->setComponentPreference(value, key);
}

void MonitorApplicationDelegate::show(bool on, uint64_t statusItemStates) {
  // States are bits and only the given ones change: from binary 01, showing 10 gives 11, and
  // hiding 01 then leaves 10.
  statusImageState_ = on ? (statusImageState_ | statusItemStates) : (statusImageState_ & ~statusItemStates);
}

void MonitorApplicationDelegate::notifyUser(int32_t kind, const std::string& title, const std::string& details,
                                            const std::optional<std::string>& identifier, const PlistDictionary& info) {
  if (services_.notifyUser) services_.notifyUser(kind, title, details, identifier, info);
}

void MonitorApplicationDelegate::updateHistoryNotification() {
  if (!services_.updateHistory) return;
  // The delayed block owns a copy of the function, so it does not depend on this object still
  // existing when it runs.
  auto update = services_.updateHistory;
  DispatchQueue::main().after(
      std::chrono::duration_cast<DispatchClock::duration>(std::chrono::duration<double>(services_.historyRefreshDelaySeconds)),
      [update] { update(); });
}

PlistArray MonitorApplicationDelegate::recentlyCapturedRepositories() {
  return services_.recentlyCapturedRepositories ? services_.recentlyCapturedRepositories() : PlistArray();
}

PlistArray MonitorApplicationDelegate::findRepositoriesForItems(const PlistArray& itemPaths) {
  return services_.repositoriesForItems ? services_.repositoriesForItems(itemPaths) : PlistArray();
}

void MonitorApplicationDelegate::orderMonitorWindowFront() {
  if (services_.orderMonitorWindowFront) services_.orderMonitorWindowFront();
  // Sent even when no window service is bound.
  ActivityProgressManager::fireWakeUpNotification();
}

bool MonitorApplicationDelegate::setUserNotificationForType(int32_t kind, bool enabled) {
  if (kind < 0 || kind >= kNoticeKinds) {
    Logr::logFormat(kLogCaution, LogLine(), "A notice kind %d that does not exist was refused", kind);
    return false;
  }
  if (services_.setNotificationType) services_.setNotificationType(kind, enabled);
  // True says that the kind exists, not that a service stored the setting.
  return true;
}

bool MonitorApplicationDelegate::deliversUserNotificationType(int32_t kind) {
  if (kind < 0 || kind >= kNoticeKinds) return false;
  return services_.deliversNotificationType ? services_.deliversNotificationType(kind) : false;
}

void MonitorApplicationDelegate::postAgentNotice(const char* name) {
  // The conversion to std::string makes this compare the text; two const char pointers would
  // compare addresses. A bound service replaces the switchboard post entirely.
  if (name == std::string(kAgentDidStart) && services_.agentDidStart) {
    services_.agentDidStart();
    return;
  }
  if (name == std::string(kAgentDidStop) && services_.agentDidStop) {
    services_.agentDidStop();
    return;
  }
  auto switchboard = switchboard_.lock();
  // Before launch or once the switchboard is gone, the notice is dropped silently.
  if (!switchboard) return;
  try {
    switchboard->postNotification(name, std::string(kEventAgentSource), {});
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

}  // namespace kavrell
