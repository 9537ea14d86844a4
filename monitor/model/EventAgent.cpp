/*
 * Turns volume, application and archive status changes into switchboard notifications. Volume
 * changes come from a mount watcher and are handed to the main queue; application changes come
 * through direct calls. Archive status is compared with the states saved in the values store: once
 * for the listed archives when monitoring begins, then for a single archive when a status notice
 * arrives. Only keys that differ are posted, and the new state is saved afterwards. Callbacks hold
 * the agent weakly, so a late one does nothing once the agent is gone.
 */
#include "monitor/model/EventAgent.h"

#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"
#include "platform/Volumes.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {

namespace {

constexpr const char* kClientIdentifier = "com.kavrell.client";
constexpr const char* kRepairKey = "repair";

// A status without a UUID is dropped, because saved states and user notifications are both keyed
// by it.
std::optional<ArchiveEventStatus> eventStatusOf(const RepositoryStatus::Ref& status) {
  if (!status || !status->repositoryUUID()) return std::nullopt;
  return ArchiveEventStatus{*status->repositoryUUID(), status->repositoryPath().value_or(""), status->displayName(),
                            status->eventState()};
}

}  // namespace

// Fills in the main queue and the two status sources when the caller gave none, so a caller can
// replace them one by one. The switchboard and the values store get no default here.
EventAgent::EventAgent(Ports ports) : ports_(std::move(ports)) {
  if (!ports_.main) ports_.main = [](std::function<void()> block) { DispatchQueue::main().async(std::move(block)); };
  if (!ports_.allStatuses) {
    ports_.allStatuses = []() -> std::optional<std::vector<ArchiveEventStatus>> {
      auto all = RepositoryStatus::all();
      if (!all) return std::nullopt;
      std::vector<ArchiveEventStatus> statuses;
      for (const auto& status : *all)
        if (auto event = eventStatusOf(status)) statuses.push_back(std::move(*event));
      return statuses;
    };
  }
  if (!ports_.statusFromMirror) {
    ports_.statusFromMirror = [](const std::string& mirror) {
      return eventStatusOf(RepositoryStatus::statusFromMirrorPath(mirror));
    };
  }
}

// The agent must be owned by a shared_ptr, since the callbacks are built from weak_from_this().
std::shared_ptr<EventAgent> EventAgent::make(Ports ports) {
  return std::shared_ptr<EventAgent>(new EventAgent(std::move(ports)));
}

EventAgent::~EventAgent() { stop(); }

void EventAgent::agentDidStart() { ports_.switchboard->postNotification(kDidStart, kAgentSource, {}); }

void EventAgent::agentDidStop() { ports_.switchboard->postNotification(kDidStop, kAgentSource, {}); }

// A repeated call keeps the running watcher and answers true. After a failed start nothing is
// kept, so a later call tries again.
bool EventAgent::watchVolumes() {
  if (mountWatcher_) return true;
  auto watcher = std::make_unique<MountWatcher>();
  std::weak_ptr<EventAgent> weak = weak_from_this();
  const Queue main = ports_.main;
  const bool started = watcher->start([weak, main](const std::vector<MountEntry>& appeared,
                                                   const std::vector<MountEntry>& disappeared) {
    // Copies both lists into the block, since it may run after the watcher's callback has
    // returned. The agent is locked only there, on the main queue.
    main([weak, appeared, disappeared] {
      auto self = weak.lock();
      if (!self) return;
      // Unmounts go first, so a mount point that was replaced within one change is announced last
      // as mounted.
      for (const auto& mount : disappeared) self->volumeUnmounted(mount.mountPoint);
      for (const auto& mount : appeared) self->volumeMounted(mount.mountPoint);
    });
  });
  if (started) mountWatcher_ = std::move(watcher);
  return started;
}

// Can be called more than once; the destructor calls it again. The watcher is stopped before it is
// released.
void EventAgent::stop() {
  if (mountWatcher_) {
    mountWatcher_->stop();
    mountWatcher_.reset();
  }
  if (ports_.switchboard) ports_.switchboard->removeObserver(kStatusObserver);
}

// ---- Volumes ----

PlistDictionary EventAgent::volumeUserInfo(const std::string& mountPoint) {
  const size_t slash = mountPoint.find_last_of('/');
  // The name is the last path component: "/media/disk" gives "disk". For "/", or a path ending in
  // a slash, nothing follows the last slash, so the whole path is used instead of an empty name.
  const std::string name = slash == std::string::npos || slash + 1 == mountPoint.size() ? mountPoint
                                                                                        : mountPoint.substr(slash + 1);
  return {{"NSDevicePath", PlistValue(mountPoint)},
          {"NSWorkspaceVolumeURLKey", PlistValue(WBPath::pathWithPath(mountPoint)->url())},
          {"NSWorkspaceVolumeLocalizedNameKey", PlistValue(name)}};
}

void EventAgent::volumeMounted(const std::string& mountPoint) {
  Logr::debugFormat("posting volume %s mount notification", mountPoint.c_str());
  ports_.switchboard->postNotification(kVolumeDidMount, kAgentSource, volumeUserInfo(mountPoint));
  // Called after the notification is posted. volumeUnmounted() has no such call, so this port
  // hears of mounts alone.
  if (ports_.volumeDidMount) ports_.volumeDidMount();
}

void EventAgent::volumeUnmounted(const std::string& mountPoint) {
  Logr::debugFormat("posting volume %s unmount notification", mountPoint.c_str());
  ports_.switchboard->postNotification(kVolumeWasUnmounted, kAgentSource, volumeUserInfo(mountPoint));
}

// ---- Applications ----

void EventAgent::refreshRunningApplications() {
  // Without an applications port the list is empty. It is still posted, and the client is reported
  // as not running.
  const auto identifiers =
      ports_.applications ? ports_.applications->runningApplicationIdentifiers() : std::vector<std::string>();
  PlistArray list;
  bool clientRuns = false;
  for (const auto& identifier : identifiers) {
    // Applications without an identifier are left out here and ignored by the launch and
    // termination methods too.
    if (identifier.empty()) continue;
    list.emplace_back(identifier);
    clientRuns = clientRuns || identifier == kClientIdentifier;
  }
  ports_.switchboard->postNotification(kOpenApplications, kMonitorSource, {{"id", PlistValue(list)}});
  if (ports_.clientRunning) ports_.clientRunning(clientRuns);
}

void EventAgent::applicationLaunched(const std::string& identifier) {
  if (identifier.empty()) return;
  ports_.switchboard->postNotification(kApplicationDidLaunch, kMonitorSource, {{"id", PlistValue(identifier)}});
  // Other applications are posted but leave the clientRunning port alone.
  if (identifier == kClientIdentifier && ports_.clientRunning) ports_.clientRunning(true);
}

void EventAgent::applicationTerminated(const std::string& identifier) {
  if (identifier.empty()) return;
  ports_.switchboard->postNotification(kApplicationDidTerminate, kMonitorSource, {{"id", PlistValue(identifier)}});
  if (identifier == kClientIdentifier && ports_.clientRunning) ports_.clientRunning(false);
}

// ---- Archive status events ----

std::vector<std::string> EventAgent::eventChanges(const PlistDictionary& current, const PlistValue& previous) {
  // Null when nothing usable was saved, and then all current keys count as changed. Otherwise a
  // key is listed when it is new or its value differs: {repair: false, a: 1} followed by {repair:
  // true, a: 1} gives just repair. A key that is missing from the current state is not reported.
  const PlistDictionary* earlier = previous.dictionary();
  std::vector<std::string> changed;
  for (const auto& [key, value] : current) {
    const PlistValue before = earlier ? (*earlier).count(key) ? earlier->at(key) : PlistValue() : PlistValue();
    if (!earlier || !(before == value)) changed.push_back(key);
  }
  return changed;
}

// A missing value or one of another type reads as no saved states, so the next comparison reports
// the archives in full.
PlistDictionary EventAgent::savedStates() const {
  const PlistValue saved = ports_.values->valueForKey(kSavedStatesKey);
  if (const PlistDictionary* states = saved.dictionary()) return *states;
  return {};
}

void EventAgent::beginMonitoringStatusChangeEvents() {
  std::weak_ptr<EventAgent> weak = weak_from_this();
  const Queue main = ports_.main;
  // Registered before the statuses are read below, so a change that arrives during that reading
  // still brings its own notice.
  ports_.switchboard->addObserver(
      kStatusObserver, RepositoryStatus::kDidChangeNotification, RepositoryStatus::kNotificationSource,
      [weak, main](const PlistDictionary& userInfo) {
        auto uuid = userInfo.find(RepositoryStatus::kStatusUUIDInfoKey);
        auto mirror = userInfo.find(RepositoryStatus::kStatusMirrorInfoKey);
        // A notice needs both strings, since the UUID and the mirror path are passed on together;
        // any other is dropped.
        if (uuid == userInfo.end() || mirror == userInfo.end() || !uuid->second.string() || !mirror->second.string())
          return;
        // The strings are copied because userInfo is a reference that the queued block may
        // outlive.
        main([weak, id = *uuid->second.string(), path = *mirror->second.string()] {
          if (auto self = weak.lock()) self->didChangeStatusForRepository(id, path);
        });
      });
  const PlistDictionary saved = savedStates();
  PlistDictionary current;
  if (auto statuses = ports_.allStatuses()) {
    for (const auto& status : *statuses) {
      current[status.uuid] = PlistValue(status.eventState);
      auto earlier = saved.find(status.uuid);
      // Compares with what an earlier run saved, so changes made while no agent was running are
      // posted now.
      const auto changes = eventChanges(status.eventState, earlier == saved.end() ? PlistValue() : earlier->second);
      if (!changes.empty()) fireStatusEvents(changes, status);
    }
  }
  // Written only when something differs. The map is replaced as a whole, so an archive that is no
  // longer listed loses its saved state.
  if (!(current == saved)) ports_.values->setValue(PlistValue(current), kSavedStatesKey);
}

void EventAgent::didChangeStatusForRepository(const std::string& uuid, const std::string& mirrorPath) {
  if (uuid.empty()) return;
  PlistDictionary saved = savedStates();
  // The state is read again from the mirror, because the notice carries only identifiers. From
  // here on the status's own UUID is the key, not the one passed in.
  const auto status = ports_.statusFromMirror(mirrorPath);
  if (!status) return;
  auto earlier = saved.find(status->uuid);
  const auto changes = eventChanges(status->eventState, earlier == saved.end() ? PlistValue() : earlier->second);
  // A repeated notice for an unchanged state ends here, with no event and no write.
  if (changes.empty()) return;
  fireStatusEvents(changes, *status);
  // Saved after the events are posted: if the process ends in between, the next comparison finds
  // the same changes and posts them again.
  saved[status->uuid] = PlistValue(status->eventState);
  ports_.values->setValue(PlistValue(saved), kSavedStatesKey);
}

void EventAgent::fireStatusEvents(const std::vector<std::string>& keys, const ArchiveEventStatus& status) {
  for (const auto& key : keys) {
    // at() throws on an unknown key, so keys must come from this same status's eventState, as
    // those from eventChanges() do.
    const PlistValue value = status.eventState.at(key);
    ports_.switchboard->postNotification(kRepositoryStatusChanged, kMonitorSource,
                                         {{"status", PlistValue(key)},
                                          {"event.value", value},
                                          {"rep.path", PlistValue(status.path)},
                                          {"rep.id", PlistValue(status.uuid)}});
    // The repair key alone also reaches the user, and only when a notifications port was given.
    if (key != kRepairKey || !ports_.notifications) continue;
    if (value.boolValue()) {
      // The archive's UUID serves as the notification's identifier, which lets the other branch
      // withdraw it once repair turns false.
      ports_.notifications->notifyUser(MonitorNotifications::kNeedsRepair, kRepairTitle, status.displayName,
                                       status.uuid);
    } else {
      ports_.notifications->unnotifyUserWithIdentifier(status.uuid);
    }
  }
}

}  // namespace kavrell
