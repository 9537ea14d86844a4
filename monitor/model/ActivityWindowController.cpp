/*
 * Keeps the list of panes for followed commands and the text of the idle line. The listener
 * service asks it for a listener and then announces that listener; announced managers enter
 * active_, and an end notice later takes them out through a delayed resign. Scheduler notices and
 * schedule changes refresh the next action's title and time. The dock count, the status bit and
 * the idle line's visibility are derived from active_, so each change to that list is followed by
 * activityCountDidChange() and nextActionDidChange(). Callbacks hold the controller weakly and do
 * nothing once it is gone.
 */
#include "monitor/model/ActivityWindowController.h"

#include <algorithm>

#include "foundation/Logr.h"
#include "ipc/KLSwitchboardConnection.h"
#include "monitor/model/ActivityProgressManager.h"
#include "monitor/model/MonitorApplicationDelegate.h"
#include "monitor/model/MonitorSchedulerLink.h"

namespace kavrell {

ActivityWindowController::ActivityWindowController(std::weak_ptr<MonitorApplicationDelegate> application)
    : application_(std::move(application)) {}

ActivityWindowController::~ActivityWindowController() { stop(); }

// The controller must already be owned by a shared_ptr, because shared_from_this() throws
// otherwise; start() therefore cannot run from the constructor.
void ActivityWindowController::start(const std::shared_ptr<CommandListenerService>& service,
                                     const std::shared_ptr<KLSwitchboardConnection>& switchboard) {
  service_ = service;
  service->setDelegate(shared_from_this());
  std::weak_ptr<ActivityWindowController> weak = weak_from_this();
  auto& center = NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(MonitorSchedulerLink::kDidConnectNotification, {}, [weak](const Notification&) {
    if (auto self = weak.lock()) self->refreshNextAction();
  }));
  observers_.push_back(
      center.addObserver(MonitorSchedulerLink::kDidDisconnectNotification, {}, [weak](const Notification&) {
        if (auto self = weak.lock()) self->schedulerDidDisconnect();
      }));
  observers_.push_back(center.addObserver(
      ActivityProgressManager::kProgressDidEndNotification, {}, [weak](const Notification& note) {
        auto self = weak.lock();
        const auto* object = std::get_if<const void*>(&note.object);
        if (!self || !object) return;
        // The notice carries only an address, so it is compared with the held managers and never
        // dereferenced. An end notice from a manager that has no pane here matches nothing and is
        // ignored.
        for (const auto& manager : self->active_) {
          if (manager.get() == *object) {
            self->managerDidEnd(manager);
            break;
          }
        }
      }));
  if (!switchboard) return;
  // Stored before registering, so stop() also attempts the removal when addObserver() threw. A
  // failed registration is only logged, and the scheduler link's notices still refresh the next
  // action.
  switchboard_ = switchboard;
  try {
    switchboard->addObserver(kScheduleObserverID, kScheduleDidChange, std::nullopt,
                             [weak](const std::optional<std::string>&, const PlistDictionary&) {
                               // State here belongs to the main thread, so the refresh is queued
                               // there whatever thread the switchboard calls on. The weak pointer
                               // is locked only when the queued block runs.
                               DispatchQueue::main().async([weak] {
                                 if (auto self = weak.lock()) self->refreshNextAction();
                               });
                             });
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

// Can be called repeatedly, as the destructor does after an explicit stop(): the observer list is
// emptied and the switchboard pointer reset, so a second call finds nothing to remove.
void ActivityWindowController::stop() {
  for (auto observer : observers_) NotificationCenter::defaultCenter().removeObserver(observer);
  observers_.clear();
  if (auto switchboard = switchboard_.lock()) {
    try {
      switchboard->removeObserver(kScheduleObserverID);
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
  }
  switchboard_.reset();
}

std::shared_ptr<CommandListener> ActivityWindowController::listenerForCommandIdentifier(
    const std::string& commandIdentifier, const PlistDictionary& info) {
  auto application = application_.lock();
  return application ? application->monitorRunningCommandWithIdentifier(commandIdentifier, info) : nullptr;
}

void ActivityWindowController::willAddListener(const std::shared_ptr<CommandListener>& listener) {
  auto manager = std::dynamic_pointer_cast<ActivityProgressManager>(listener);
  // Only progress managers get panes; other kinds of listener pass without effect.
  if (!manager) return;
  // A manager may be added twice (by its connection, then by the service's request).
  if (std::find(active_.begin(), active_.end(), manager) != active_.end()) return;
  const std::optional<std::string> action = manager->actionUUID();
  auto place = active_.end();
  // Managers without an action skip the search. Two absent identifiers would compare equal, and
  // unrelated commands would then replace each other.
  if (action) {
    place = std::find_if(active_.begin(), active_.end(), [&](const auto& other) {
      return other->actionUUIDReturningCachedValue(true) == action;
    });
  }
  std::weak_ptr<ActivityWindowController> weak = weak_from_this();
  manager->setResignHandler([weak](ActivityProgressManager& resigning) {
    if (auto self = weak.lock()) self->paneDidResign(resigning);
  });
  if (place != active_.end()) {
    // A new run of the same action: its pane takes the earlier one's place.
    std::shared_ptr<ActivityProgressManager> earlier = *place;
    *place = manager;
    // Cleared before resign(), so the replacement does not also run paneDidResign(); the count and
    // idle line are updated once, below.
    earlier->setResignHandler(nullptr);
    earlier->resign();
  } else {
    active_.push_back(manager);
  }
  activityCountDidChange();
  nextActionDidChange();
  auto application = application_.lock();
  if (application && application->defaults()->showMonitorOnStart()) application->orderMonitorWindowFront();
}

// Only schedules the removal: resign() reaches paneDidResign() through the handler set in
// willAddListener(). The linger is read now, so a later setEndedPaneLinger() does not move this
// timer. The weak pointer lets a manager replaced in the meantime be freed early.
void ActivityWindowController::managerDidEnd(const std::shared_ptr<ActivityProgressManager>& manager) {
  std::weak_ptr<ActivityProgressManager> weak = manager;
  DispatchQueue::main().after(linger_, [weak] {
    if (auto ended = weak.lock()) ended->resign();
  });
}

void ActivityWindowController::paneDidResign(ActivityProgressManager& manager) {
  std::erase_if(active_, [&](const auto& held) { return held.get() == &manager; });
  activityCountDidChange();
  nextActionDidChange();
}

// Asks each manager for its live status, so panes that linger after their command ended are left
// out although paneCount() still includes them.
std::vector<std::shared_ptr<ActivityProgressManager>> ActivityWindowController::runningManagers() {
  std::vector<std::shared_ptr<ActivityProgressManager>> running;
  for (const auto& manager : active_) {
    if (manager->liveStatus().isRunning) running.push_back(manager);
  }
  return running;
}

void ActivityWindowController::activityCountDidChange() {
  auto application = application_.lock();
  if (!application) return;
  application->setDockActivityPaneCount(active_.size());
  // The bit follows the panes rather than the running commands, so it stays set while an ended
  // pane lingers.
  application->show(!active_.empty(), MonitorApplicationDelegate::kCommandsActive);
}

void ActivityWindowController::nextActionDidChange() {
  // No time counts as far, and a time already past gives a negative difference and counts as near.
  // Beside a pane, 601 seconds ahead hides the line and exactly 600 shows it.
  const bool far = !nextActionTime_ ||
                   std::chrono::duration<double>(*nextActionTime_ - now()).count() > kNearActionSeconds;
  nextActionLineShown_ = active_.empty() || !far;
}

void ActivityWindowController::refreshNextAction() {
  auto application = application_.lock();
  if (!application) return;
  const PlistDictionary info = application->schedulerLink().queryNextScheduledActionInfo();
  auto title = info.find("title");
  auto time = info.find("time");
  // Title and time are taken independently: a missing or non-text title gives the idle title even
  // when a time is present.
  if (title != info.end() && title->second.isString()) {
    nextActionTitle_ = "Next Action: " + title->second.stringValue();
  } else {
    nextActionTitle_ = kIdleTitle;
  }
  const PlistDate* date = time != info.end() ? time->second.date() : nullptr;
  // Copied, because date points into the local dictionary.
  nextActionTime_ = date ? std::optional<PlistDate>(*date) : std::nullopt;
  nextActionDidChange();
}

void ActivityWindowController::schedulerDidDisconnect() {
  nextActionTitle_ = kIdleTitle;
  // Without a time the action counts as far, so the line then shows only when there are no panes.
  nextActionTime_.reset();
  nextActionDidChange();
}

}  // namespace kavrell
