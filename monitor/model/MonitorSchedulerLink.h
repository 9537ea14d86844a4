// MonitorSchedulerLink: the monitor's link to the user's scheduler. It watches the
// scheduler's publication in the switchboard (a scheduler already running counts as
// published) and the scheduler's hold-date notices, keeps the hold date, and tells the
// rest of the monitor through the local notifications "SchedulerDidConnect" and
// "SchedulerDidDisconnect" (object: the link) and its hooks.
//
// Every question to the scheduler waits at most the scheduler connection's reply limit
// and then takes its default (no hold, no next action): a stopped scheduler never holds
// the main thread longer than that, and no failure reaches the event loop.
//
// Main queue: the switchboard's blocks move there; the questions are asked from there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class KLConnection;
class KLSwitchboardConnection;

class MonitorSchedulerLink {
 public:
  static constexpr const char* kSchedulerName = "com.kavrell.scheduler";
  static constexpr const char* kProcessObserverID = "Monitor.process";
  static constexpr const char* kHoldObserverID = "Monitor.hold";
  static constexpr const char* kHoldNotice = "ScheuleHoldDateDidChange";
  static constexpr const char* kDidConnectNotification = "SchedulerDidConnect";
  static constexpr const char* kDidDisconnectNotification = "SchedulerDidDisconnect";

  struct Hooks {
    // The held state changed: a hold date is known (status-item bit 2).
    std::function<void(bool held)> showHeld;
    // The scheduler appeared: the event agent announces itself to it.
    std::function<void()> schedulerAppeared;
    std::function<PlistDate()> now;
  };

  // scheduler: the connection its questions go over (the process's shared one).
  MonitorSchedulerLink(std::shared_ptr<KLConnection> scheduler, Hooks hooks);
  ~MonitorSchedulerLink();
  MonitorSchedulerLink(const MonitorSchedulerLink&) = delete;
  MonitorSchedulerLink& operator=(const MonitorSchedulerLink&) = delete;

  // Starts watching the scheduler through switchboard (none: no watch, nothing raises).
  void initializeScheduler(const std::shared_ptr<KLSwitchboardConnection>& switchboard);
  // Ends the watches.
  void stop();

  void schedulerWasPublished();
  void schedulerWasRedacted();
  // A hold-date notice's "hold" value (a date, or none).
  void holdDateDidChange(const PlistValue& hold);

  std::optional<PlistDate> holdDate() const { return holdDate_; }
  bool connected() const;

  // The scheduler's hold time in seconds since the reference date; none on no answer.
  std::optional<double> queryHoldTime();
  // The next scheduled action ("title", "time"); empty on no answer or none scheduled.
  PlistDictionary queryNextScheduledActionInfo();

 private:
  void setHoldDate(std::optional<PlistDate> date);
  PlistDate now() const { return hooks_.now ? hooks_.now() : std::chrono::system_clock::now(); }

  std::shared_ptr<KLConnection> scheduler_;
  Hooks hooks_;
  std::weak_ptr<KLSwitchboardConnection> switchboard_;
  std::optional<PlistDate> holdDate_;
  // What the switchboard's blocks reach; cleared when the link stops.
  struct Alive {
    MonitorSchedulerLink* link;
  };
  std::shared_ptr<Alive> alive_;
};

}  // namespace kavrell
