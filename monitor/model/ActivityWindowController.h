// ActivityWindowController: the activity window's controller without its window: the
// delegate of the monitor's listener service. Every command the monitor follows gets a
// pane, kept here as its manager in display order; a later run of one action takes the
// place of its earlier pane rather than a new place at the end. The pane count goes to
// the application (dock badge, status-item bit 1), and the next scheduled action is
// kept for the idle line: asked of the scheduler when it appears and when the schedule
// changes ("Idle" when it goes).
//
// Until the window shows it, an ended command's pane stays for kEndedPaneLinger and
// then leaves; a new run of the same action replaces it at once.
//
// Main thread only; the shared application delegate outlives it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/CommandListenerService.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class ActivityProgressManager;
class KLSwitchboardConnection;
class MonitorApplicationDelegate;

class ActivityWindowController : public CommandListenerServiceDelegate,
                                 public std::enable_shared_from_this<ActivityWindowController> {
 public:
  static constexpr const char* kIdleTitle = "Idle";
  static constexpr const char* kScheduleObserverID = "MonitorWindow.schedule";
  static constexpr const char* kScheduleDidChange = "ActionScheduleDidChange";
  static constexpr std::chrono::seconds kEndedPaneLinger{60};
  // The idle line shows beside panes only when the next action is this close.
  static constexpr double kNearActionSeconds = 600;

  explicit ActivityWindowController(std::weak_ptr<MonitorApplicationDelegate> application);
  ~ActivityWindowController() override;

  // Registers as the listener service's delegate and observes the scheduler link's
  // notices and (through switchboard, when given) the schedule's changes.
  void start(const std::shared_ptr<CommandListenerService>& service,
             const std::shared_ptr<KLSwitchboardConnection>& switchboard);
  void stop();

  // ---- Listener service delegate ----
  std::shared_ptr<CommandListener> listenerForCommandIdentifier(const std::string& commandIdentifier,
                                                                const PlistDictionary& info) override;
  void willAddListener(const std::shared_ptr<CommandListener>& listener) override;

  // The managers of the panes in display order.
  const std::vector<std::shared_ptr<ActivityProgressManager>>& activeManagers() const { return active_; }
  // The managers whose commands run now.
  std::vector<std::shared_ptr<ActivityProgressManager>> runningManagers();
  size_t paneCount() const { return active_.size(); }

  // ---- Next scheduled action ----
  void nextActionDidChange();
  void activityCountDidChange();
  // Asks the scheduler again (bounded by its connection's reply limit).
  void refreshNextAction();
  void schedulerDidDisconnect();
  const std::string& nextActionTitle() const { return nextActionTitle_; }
  std::optional<PlistDate> nextActionTime() const { return nextActionTime_; }
  // Whether the idle line shows.
  bool nextActionLineShown() const { return nextActionLineShown_; }

  // Tests shorten the linger of ended panes.
  void setEndedPaneLinger(DispatchClock::duration linger) { linger_ = linger; }
  void setClock(std::function<PlistDate()> now) { now_ = std::move(now); }

 private:
  void paneDidResign(ActivityProgressManager& manager);
  void managerDidEnd(const std::shared_ptr<ActivityProgressManager>& manager);
  PlistDate now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  std::weak_ptr<MonitorApplicationDelegate> application_;
  std::vector<std::shared_ptr<ActivityProgressManager>> active_;
  std::string nextActionTitle_ = kIdleTitle;
  std::optional<PlistDate> nextActionTime_;
  bool nextActionLineShown_ = true;
  DispatchClock::duration linger_ = kEndedPaneLinger;
  std::function<PlistDate()> now_;
  std::vector<NotificationCenter::Observer> observers_;
  std::weak_ptr<KLSwitchboardConnection> switchboard_;
  std::weak_ptr<CommandListenerService> service_;
};

}  // namespace kavrell
