/*
 * Builds the monitor's long-lived parts in the constructor, each after the parts it is handed, and
 * then lends them out. services() wraps the notifications, the history and the agent in callbacks
 * for the application delegate, while start() sets the session services, the volume watch and two
 * delayed jobs going on the main queue. The value store is shared by the notifications, the agent
 * and the impermanent values. Callbacks given to the delegate own their parts; callbacks between
 * the parts and those left on the queue hold weak pointers, so they prolong no lifetime.
 */
#include "monitor/model/MonitorAssembly.h"

#include <unistd.h>

#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "monitor/model/CommandPeerVerifier.h"
#include "monitor/model/MonitorSessionPorts.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// One clock for the history and the impermanent values, passed as a function so that each reads
// the time when it needs it.
PlistDate now() { return std::chrono::system_clock::now(); }

}  // namespace

// The value store and the client opening come first because the body hands both to the
// notifications.
MonitorAssembly::MonitorAssembly(std::shared_ptr<WBUserPreferences> preferences)
    : values_(std::make_shared<MonitorValueStore>(std::move(preferences))),
      opening_(std::make_shared<MonitorClientOpening>(MonitorClientOpening::userLogFile())) {
  notifications_ = std::make_shared<MonitorNotifications>(values_, DesktopNoticeCenter::make(opening_));
  history_ = std::make_shared<CaptureHistory>(CaptureHistory::standardFolder(), CaptureHistoryResolver::standard(), now);

  // The agent hears the applications it is given; they report to it once it exists.
  auto agent = std::make_shared<std::weak_ptr<EventAgent>>();
  // The applications and the agent need each other: the callbacks are wanted here, before the
  // agent exists, and the agent takes the applications as a port. The shared slot breaks the
  // circle. Until it is filled below, lock() gives nothing and a reported launch or end is
  // dropped. The slot is weak, so the callbacks do not keep the agent alive.
  applications_ = std::make_shared<SessionApplications>(
      [agent](const std::string& id) {
        if (auto running = agent->lock()) running->applicationLaunched(id);
      },
      [agent](const std::string& id) {
        if (auto running = agent->lock()) running->applicationTerminated(id);
      });
  EventAgent::Ports ports;
  ports.switchboard = SwitchboardNotifications::shared();
  ports.values = values_;
  ports.applications = applications_;
  ports.notifications = notifications_;
  // The agent's mount callback must not own the history; a mount that comes after the history is
  // gone does nothing.
  std::weak_ptr<CaptureHistory> history = history_;
  ports.volumeDidMount = [history] {
    if (auto held = history.lock()) held->updateHistoryNotification(CaptureHistory::Trigger::VolumeMount);
  };
  // The ports are moved away here and must not be used afterwards. The slot has to be filled right
  // after this, or the application callbacks would stay without effect.
  agent_ = EventAgent::make(std::move(ports));
  *agent = agent_;

  SessionServices::Ports session;
  session.switchboard = SwitchboardNotifications::shared();
  // The verifier gets the same effective user as the session services below; keep the two alike.
  session.verification = std::make_shared<CommandPeerVerifier>(
      CommandPeerVerifier::switchboardLookup(), ::geteuid(), CommandPeerVerifier::installedEnginePaths());
  session.keychain = Keychain::defaultKeychain();
  session.timers = SessionTimers::onMainQueue();
  session.resolveBookmark = SessionServices::standardResolver(std::make_shared<UDisksVolumeMounting>());
  session.user = ::geteuid();
  sessions_ = SessionServices::make(std::move(session));
  impermanent_ = std::make_unique<ImpermanentValues>(values_, now);
}

// Runs stop() even if the program has called it already, so what stop() calls must bear being
// repeated.
MonitorAssembly::~MonitorAssembly() { stop(); }

// Each callback captures a shared pointer of its own, so the notifications, history and agent live
// as long as the delegate keeps its services, even past this object. The window and command
// connection callbacks stay empty here, and the history refresh delay keeps its default of 1 s.
MonitorApplicationDelegate::Services MonitorAssembly::services() {
  MonitorApplicationDelegate::Services services;
  std::shared_ptr<MonitorNotifications> notifications = notifications_;
  std::shared_ptr<CaptureHistory> history = history_;
  std::shared_ptr<EventAgent> agent = agent_;
  services.notifyUser = [notifications](int32_t kind, const std::string& title, const std::string& details,
                                        const std::optional<std::string>& identifier, const PlistDictionary& info) {
    notifications->notifyUser(kind, title, details, identifier, info);
  };
  services.deliversNotificationType = [notifications](int32_t kind) {
    return notifications->deliversLocalNotificationType(kind);
  };
  services.setNotificationType = [notifications](int32_t kind, bool enabled) {
    notifications->setLocalNotificationType(kind, enabled);
  };
  services.updateHistory = [history] { history->updateHistoryNotification(CaptureHistory::Trigger::None); };
  services.recentlyCapturedRepositories = [history] { return history->recentlyCapturedRepositories(); };
  services.repositoriesForItems = [history](const PlistArray& itemPaths) {
    std::vector<std::string> paths;
    for (const PlistValue& path : itemPaths) {
      // Entries that are not strings are skipped rather than refused: "/a", 5, "/b" asks the
      // history for two paths.
      if (const std::string* text = path.string()) paths.push_back(*text);
    }
    return history->findRepositoriesForItems(paths);
  };
  services.agentDidStart = [agent] { agent->agentDidStart(); };
  services.agentDidStop = [agent] { agent->agentDidStop(); };
  services.refreshRunningApplications = [agent] { agent->refreshRunningApplications(); };
  return services;
}

void MonitorAssembly::start() {
  sessions_->start();
  // A failed watch costs only the volume events; the rest of the start goes on.
  if (!agent_->watchVolumes()) Logr::log(kLogCurious, "The mount table cannot be watched: no volume events");
  std::weak_ptr<EventAgent> agent = agent_;
  // The wait holds the agent weakly: if its last owner has let go before the time is up, the block
  // does nothing.
  DispatchQueue::main().after(std::chrono::milliseconds(3500), [agent] {
    if (auto held = agent.lock()) held->beginMonitoringStatusChangeEvents();
  });
  std::weak_ptr<CaptureHistory> history = history_;
  // Queued second but due first, half a second ahead of the agent's status events.
  DispatchQueue::main().after(std::chrono::seconds(3), [history] {
    if (auto held = history.lock()) held->updateRecentRepositoryCache();
  });
  impermanent_->cullOrphanedImpermanentValuesInNameSpace();
}

void MonitorAssembly::stop() {
  if (sessions_) sessions_->stop();
  if (agent_) agent_->stop();
}

}  // namespace kavrell
