// CommandStatusMonitor: a command's side of all progress reporting. It knows the
// command's current status object, the values sent with every report (permanent
// values) and with the next report only (event values), the run time and pauses, and
// the listener connections. While listeners are attached, a report cycle runs every
// 0.15 seconds on the monitor's serial queue "status.broadcast": it works out what
// changed since the last report and hands only that, as one dictionary, to every
// connection. Late listeners are caught up; the start and the end are announced; after
// the end no further report goes out.
//
// Report keys of the monitor itself: "start" (permanent: start of run-time counting,
// seconds since 2001-01-01), "wake" (event: counting began or a pause ended), "time"
// (run time in seconds), "paws" (seconds left of the current pause), "idle" (event:
// 600 ticks in a row had nothing to send). A key that an earlier report carried and
// the current one lacks is sent once as None so listeners drop it; event values,
// "time" and "paws" are never cleared that way.
//
// When the OR of the listeners' roles changes, the notification
// "CommandStatusListenerCategoriesChanged" (object: the monitor's address, user
// information "roles" and "changed", unsigned numbers) is posted to the default
// NotificationCenter on the monitor's queue.
//
// Made with make() (shared_ptr; status objects hold it). Every operation may be called
// from any thread; dropping the monitor stops its timer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "status/CommandStatusMonitoring.h"
#include "foundation/KLException.h"
#include "ipc/ListenerConnection.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

class CommandStatus;

class CommandStatusMonitor : public CommandStatusMonitoring {
 public:
  // Seconds since the reference date (2001-01-01 00:00:00 UTC).
  using Clock = std::function<double()>;

  static constexpr const char* kListenerCategoriesChangedNotification = "CommandStatusListenerCategoriesChanged";
  static constexpr double kBroadcastInterval = 0.15;
  static constexpr uint64_t kIdleTicks = 600;

  struct Options {
    Clock clock;                     // none: the system clock
    bool broadcastTimer = true;      // false: report cycles run only when called (tests)
  };

  static std::shared_ptr<CommandStatusMonitor> make();
  static std::shared_ptr<CommandStatusMonitor> make(Options options);
  explicit CommandStatusMonitor(Options options);
  ~CommandStatusMonitor() override;
  CommandStatusMonitor(const CommandStatusMonitor&) = delete;
  CommandStatusMonitor& operator=(const CommandStatusMonitor&) = delete;

  static double secondsSinceReferenceDate();

  // Status objects.
  void makeActiveStatus(const std::shared_ptr<CommandStatus>& status) override;
  std::shared_ptr<CommandStatus> currentStatus() override;
  // setStatusWithDescription (inherited) makes a plain status that becomes current.

  // Start and end.
  void commandStarting();
  // A last report cycle, then the end to every connection (each is removed once it
  // confirms); kept for connections that join later.
  void commandStoppedWithException(const std::optional<KLException>& exception);
  bool started() const;
  bool stopped() const;
  // Whether someone took the command's end: a listener confirmed it, or whoever runs the
  // command read it (noteEndTaken). Until then an engine keeps its command for a reader.
  bool endTaken() const;
  void noteEndTaken();

  // Run time and pauses (seconds).
  void startRunTimeBroadcasting();
  double runTime() const;
  void beginPauseFor(double seconds);
  void endPause();
  double pauseTime() const;

  // Values.
  PlistDictionary permanentValues() const;
  void setPermanentValue(const std::string& key, const PlistValue& value) override;
  void setPermanentValues(const std::optional<PlistDictionary>& values);
  void setEventValue(const std::string& key, const PlistValue& value) override;

  // Listener connections.
  bool hasListeners() const;
  std::shared_ptr<ListenerConnection> listenerConnectionForIdentifier(const std::string& identifier) const;
  // Adds the connection and catches it up: it gets the start and the end it missed
  // exactly once, also when it joins while the command starts or stops.
  void addListenerConnection(const std::shared_ptr<ListenerConnection>& connection);
  // Sends a connection in the table the start, the current report and the end, as far
  // as the command got (again, for a listener that asks to be caught up).
  void catchUpConnection(const std::shared_ptr<ListenerConnection>& connection);
  void removeListenerConnectionForIdentifier(const std::string& identifier);
  void updateListenerRoles();
  uint32_t listenerRoles() const;
  // Whether the report timer runs.
  bool broadcasting() const;

  // One report cycle (nothing once the command has stopped).
  void broadcastUpdateTime();

 private:
  // How far the command got, as a joining connection must be told.
  struct Milestones {
    bool started = false;
    bool stopped = false;
    std::optional<KLException> exception;
  };
  void catchUp(const std::shared_ptr<ListenerConnection>& connection, const Milestones& milestones);
  double now() const;
  double runTimeLocked(double now) const;
  std::optional<PlistDictionary> buildUpdateLocked();
  void setEventValueLocked(const std::string& key, const PlistValue& value);
  void runCycle();  // with cycleLock_ held
  void handOut(const PlistDictionary& update);
  // The end notice; the connection is removed once it confirms.
  void sendStop(const std::shared_ptr<ListenerConnection>& connection, const std::optional<KLException>& exception);
  void startTimerIfNeeded();
  void stopTimer();
  void postRolesChanged(uint32_t roles, uint32_t changed);
  std::weak_ptr<CommandStatusMonitor> weakMonitor();

  const Clock clock_;
  const bool useTimer_;
  DispatchQueue queue_;

  std::mutex cycleLock_;     // one report cycle at a time, so reports leave in order
  mutable std::mutex lock_;  // status, values, key sets, run-time fields
  std::shared_ptr<CommandStatus> currentStatus_;
  PlistDictionary permanentValues_;
  std::optional<PlistDictionary> eventValues_;
  bool changedGlobalValues_ = false;
  bool statusReplaced_ = false;
  std::optional<PlistDictionary> lastStatus_;
  std::set<std::string> lastActiveKeys_;
  std::set<std::string> usedKeys_;
  double startTime_ = 0;
  double nextRunTime_ = 1;
  double pauseStartTime_ = 0;
  double pauseDuration_ = 0;
  uint64_t emptyUpdateCount_ = 0;

  mutable std::mutex listenersLock_;  // connections, roles, timer, started/stopped
  std::map<std::string, std::shared_ptr<ListenerConnection>> listenerConnections_;
  uint32_t listenerRoles_ = 0;
  DispatchTimer broadcastTimer_;
  bool started_ = false;
  bool stopped_ = false;
  bool endTaken_ = false;
  std::optional<KLException> stoppedException_;
};

}  // namespace kavrell
