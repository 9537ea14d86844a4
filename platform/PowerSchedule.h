// PowerSchedule: the machine's scheduled power events that this system made, and the
// facilities that carry them out. The events are kept in a property-list file (one
// dictionary per event: "time" in seconds since 1 January 2001 UTC, "eventtype",
// "scheduledby" and the "uid" that asked);
// after each change the earliest future "wake"/"wakepoweron" becomes the wake alarm
// and the earliest future "shutdown"/"restart" the login manager's one scheduled
// shutdown. "sleep" at a time has no counterpart on this system and is refused, as is
// a wake without a wake alarm or a shutdown without a login manager.
//
// The file is read and written through the caller's store (which writes under a
// temporary name, syncs and renames, so a crash leaves the old file or the new one)
// and under its lock, so that engines of several users never lose each other's events.
//
// Failures answer an error code in the power manager's style (never 0); texts of
// the facilities' refusals are kept for the caller's log. Not thread-safe: one per
// command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

inline constexpr int32_t kPowerReturnSuccess = 0;
inline constexpr int32_t kPowerReturnError = int32_t(0xe00002bc);
inline constexpr int32_t kPowerReturnNotPermitted = int32_t(0xe00002e2);
inline constexpr int32_t kPowerReturnUnsupported = int32_t(0xe00002c7);
inline constexpr int32_t kPowerReturnNotFound = int32_t(0xe00002f0);

struct ScheduledPowerEvent {
  PlistDate time;
  std::string eventType;    // "wake", "wakepoweron", "sleep", "restart", "shutdown"
  std::string scheduledBy;  // the identifier of who scheduled it
  uid_t uid = 0;            // the user who asked

  bool operator==(const ScheduledPowerEvent&) const = default;
};

std::string encodePowerEvents(const std::vector<ScheduledPowerEvent>& events);
// Entries that do not read are left out: they were never this system's events.
std::vector<ScheduledPowerEvent> decodePowerEvents(const std::string& bytes);

// The wake alarm of the real-time clock.
class WakeAlarm {
 public:
  virtual ~WakeAlarm() = default;
  virtual bool available() const = 0;
  // Sets the alarm, or clears it (none). Answers 0 or an error code with `failure` set.
  virtual int32_t set(std::optional<PlistDate> time, std::string& failure) = 0;
};

// The login manager's one scheduled shutdown ("poweroff" or "reboot").
class ShutdownScheduler {
 public:
  virtual ~ShutdownScheduler() = default;
  virtual bool available() const = 0;
  virtual int32_t schedule(const std::string& type, PlistDate time, std::string& failure) = 0;
  virtual int32_t cancel(std::string& failure) = 0;
};

// /sys/class/rtc/rtc0/wakealarm under a root folder ("/" on a real machine): "0" to
// clear, then the epoch seconds.
std::unique_ptr<WakeAlarm> makeRtcWakeAlarm(const std::string& root = "/");

// logind's ScheduleShutdown and CancelScheduledShutdown over sd-bus, 5 s per call, on
// the system bus or a bus address. Each call opens its connection inside `asCaller`,
// which runs it with the ids the login manager is to judge (the member's).
using PowerCallerScope = std::function<void(const std::function<void()>&)>;
std::unique_ptr<ShutdownScheduler> makeLogindShutdownScheduler(PowerCallerScope asCaller,
                                                               const std::string& busAddress = "");

class PowerSchedule {
 public:
  struct Store {
    std::function<std::string()> load;  // "" when there is no file
    std::function<void(const std::string&)> save;
    std::function<std::shared_ptr<void>()> lock;  // held while it lives
  };
  using Clock = std::function<PlistDate()>;

  PowerSchedule(Store store, std::unique_ptr<WakeAlarm> alarm, std::unique_ptr<ShutdownScheduler> shutdown,
                Clock now);

  std::vector<ScheduledPowerEvent> copyScheduledPowerEvents();
  int32_t schedulePowerEvent(const ScheduledPowerEvent& event);
  // Cancels the event with that time, identifier and type (of any uid).
  int32_t cancelScheduledPowerEvent(const ScheduledPowerEvent& event);
  // The refusal text of the last failed call.
  const std::string& lastFailure() const { return failure_; }

  // What one change came to: its code and, when refused, the refusal text.
  struct Outcome {
    int32_t code = kPowerReturnSuccess;
    std::string failure;
  };
  // Cancels, then schedules, many events under one lock, with one write of the file (a
  // request may carry hundreds, and every write is synced): each gets the outcome it
  // would have got alone, in the order given.
  std::vector<Outcome> changeScheduledPowerEvents(const std::vector<ScheduledPowerEvent>& cancellations,
                                                  const std::vector<ScheduledPowerEvent>& additions);

 private:
  int32_t single(const std::vector<Outcome>& outcomes);
  Outcome addTo(std::vector<ScheduledPowerEvent>& events, const ScheduledPowerEvent& event);
  Outcome cancelIn(std::vector<ScheduledPowerEvent>& events, const ScheduledPowerEvent& event);
  // Makes after the list of events when the facilities take its earliest events.
  Outcome change(std::vector<ScheduledPowerEvent>& events, std::vector<ScheduledPowerEvent> after);
  std::optional<ScheduledPowerEvent> earliest(const std::vector<ScheduledPowerEvent>& events, bool wakes) const;
  int32_t applyWake(const std::optional<ScheduledPowerEvent>& before, const std::optional<ScheduledPowerEvent>& after);
  int32_t applyShutdown(const std::optional<ScheduledPowerEvent>& before,
                        const std::optional<ScheduledPowerEvent>& after);

  Store store_;
  std::unique_ptr<WakeAlarm> alarm_;
  std::unique_ptr<ShutdownScheduler> shutdown_;
  Clock now_;
  std::string failure_;
};

}  // namespace kavrell
