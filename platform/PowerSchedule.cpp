/*
 * Keeps a stored list of timed wake and shutdown events and hands the nearest future one of each
 * sort to the system: wakes to the real-time clock's alarm file, shutdowns and restarts to the
 * login manager over D-Bus. A change takes the store's lock if it has one, loads the list, applies
 * cancellations and then additions to a working copy, and saves once at the end if the list
 * differs. The facility is asked before the working copy is updated, so a refused event stays out
 * of the saved list.
 */
#include "platform/PowerSchedule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <systemd/sd-bus.h>

#include "platform/LoginManagerBus.h"
#include "platform/PropertyList.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

bool isWake(const std::string& type) { return type == "wake" || type == "wakepoweron"; }
bool isShutdown(const std::string& type) { return type == "shutdown" || type == "restart"; }

// Identity is all four fields, with the time compared exactly. The same type at the same time from
// another uid is a different event.
bool sameEvent(const ScheduledPowerEvent& a, const ScheduledPowerEvent& b) {
  return a.time == b.time && a.eventType == b.eventType && a.scheduledBy == b.scheduledBy && a.uid == b.uid;
}

// The alarm file takes whole seconds, so the fraction is dropped: 100.9 becomes 100.
int64_t epochSeconds(PlistDate time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// ---- Real-time clock ----

class RtcWakeAlarm : public WakeAlarm {
 public:
  // Adds a slash unless the root ends in one, so an empty root and a lone slash both give
  // /sys/class/rtc/rtc0/wakealarm.
  explicit RtcWakeAlarm(std::string root)
      : path_((root.empty() || root.back() != '/' ? root + "/" : root) + "sys/class/rtc/rtc0/wakealarm") {}

  bool available() const override { return ::access(path_.c_str(), W_OK) == 0; }

  int32_t set(std::optional<PlistDate> time, std::string& failure) override {
    // The clock keeps one alarm, and refuses a new one while another is set: clear first.
    if (!write("0", failure)) return kPowerReturnError;
    // Without a time, the clear above is the whole job. If this second write fails, the clock is
    // left with no alarm, and PowerSchedule::change tries to set the previous one again.
    if (time && !write(std::to_string(epochSeconds(*time)), failure)) return kPowerReturnError;
    return kPowerReturnSuccess;
  }

 private:
  bool write(const std::string& text, std::string& failure) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // Saved before close, which may overwrite errno.
    int error = errno;
    if (fd >= 0) ::close(fd);
    if (!written) failure = path_ + ": " + std::strerror(error);
    return written;
  }

  std::string path_;
};

// ---- Login manager ----

class LogindShutdownScheduler : public ShutdownScheduler {
 public:
  LogindShutdownScheduler(PowerCallerScope asCaller, std::string address)
      : asCaller_(std::move(asCaller)), address_(std::move(address)) {}

  bool available() const override { return !address_.empty() || ::access("/run/systemd/system", F_OK) == 0; }

  int32_t schedule(const std::string& type, PlistDate time, std::string& failure) override {
    // The login manager takes microseconds since the epoch. The variadic call below converts
    // nothing, so this must be a 64-bit unsigned to match the t in the signature.
    auto usec = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
    return call("ScheduleShutdown", failure, [&](sd_bus* bus, sd_bus_error* error) {
      return sd_bus_call_method(bus, kLoginManagerService, kLoginManagerPath, kLoginManagerInterface,
                                "ScheduleShutdown", error, nullptr, "st", type.c_str(), usec);
    });
  }

  int32_t cancel(std::string& failure) override {
    return call("CancelScheduledShutdown", failure, [&](sd_bus* bus, sd_bus_error* error) {
      return sd_bus_call_method(bus, kLoginManagerService, kLoginManagerPath, kLoginManagerInterface,
                                "CancelScheduledShutdown", error, nullptr, "");
    });
  }

 private:
  // Opens a connection, runs body on it and turns the result into a power code. Opening and
  // calling both happen inside run, so that asCaller_, when set, covers the two together.
  template <typename Call>
  int32_t call(const char* method, std::string& failure, Call&& body) {
    int r = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    auto run = [&]() {
      LoginManagerBusRef bus;
      r = openLoginManagerBus(address_, bus);
      if (r < 0) return;
      r = body(bus.get(), &error);
    };
    // The connection carries the ids it was opened with: the login manager judges them.
    asCaller_ ? asCaller_(run) : run();
    if (r >= 0) {
      sd_bus_error_free(&error);
      return kPowerReturnSuccess;
    }
    // A failure to open the bus fills in no error message, so the text of the negative errno is
    // used. This text and the denied test both read error and must come before it is freed.
    failure = std::string(method) + ": " + (error.message ? error.message : std::strerror(-r));
    bool denied = sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
                  sd_bus_error_has_name(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) || r == -EACCES ||
                  r == -EPERM;
    sd_bus_error_free(&error);
    return denied ? kPowerReturnNotPermitted : kPowerReturnError;
  }

  PowerCallerScope asCaller_;
  std::string address_;
};

}  // namespace

// ---- The events file ----

std::string encodePowerEvents(const std::vector<ScheduledPowerEvent>& events) {
  PlistArray entries;
  entries.reserve(events.size());
  for (const auto& event : events) {
    entries.emplace_back(PlistDictionary{{"time", PlistValue(referenceIntervalOfDate(event.time))},
                                         {"eventtype", PlistValue(event.eventType)},
                                         {"scheduledby", PlistValue(event.scheduledBy)},
                                         {"uid", PlistValue(uint64_t(event.uid))}});
  }
  PlistData bytes = dataFromPropertyList(PlistValue(std::move(entries)), PropertyListFormat::Binary);
  return std::string(bytes.begin(), bytes.end());
}

// No bytes, unreadable bytes and a root that is not an array all give an empty list, not an error.
std::vector<ScheduledPowerEvent> decodePowerEvents(const std::string& bytes) {
  std::vector<ScheduledPowerEvent> events;
  if (bytes.empty()) return events;
  PlistValue root;
  try {
    root = propertyListFromData(PlistData(bytes.begin(), bytes.end()));
  } catch (const std::exception&) {
    return events;
  }
  const PlistArray* entries = root.array();
  if (!entries) return events;
  for (const PlistValue& entry : *entries) {
    // Seconds since the reference date, as requests carry them: an event read back is
    // the same date as the request it was made for, to the last bit.
    std::optional<PlistDate> time;
    if (entry["time"].kind() == PlistValue::Kind::Real) time = dateFromReferenceInterval(entry["time"].realValue());
    const std::string* type = entry["eventtype"].string();
    const std::string* by = entry["scheduledby"].string();
    // An entry lacking a field or holding the wrong kind, such as an integer time, is skipped and
    // the rest are kept. An entry that is not a dictionary ends here too, since its lookups answer
    // None.
    if (!time || !type || !by || !entry["uid"].isNumber()) continue;
    events.push_back({*time, *type, *by, uid_t(entry["uid"].unsignedValue())});
  }
  return events;
}

std::unique_ptr<WakeAlarm> makeRtcWakeAlarm(const std::string& root) { return std::make_unique<RtcWakeAlarm>(root); }

std::unique_ptr<ShutdownScheduler> makeLogindShutdownScheduler(PowerCallerScope asCaller,
                                                               const std::string& busAddress) {
  return std::make_unique<LogindShutdownScheduler>(std::move(asCaller), busAddress);
}

// ---- The schedule ----

PowerSchedule::PowerSchedule(Store store, std::unique_ptr<WakeAlarm> alarm, std::unique_ptr<ShutdownScheduler> shutdown,
                             Clock now)
    : store_(std::move(store)), alarm_(std::move(alarm)), shutdown_(std::move(shutdown)), now_(std::move(now)) {}

std::vector<ScheduledPowerEvent> PowerSchedule::copyScheduledPowerEvents() {
  auto held = store_.lock ? store_.lock() : nullptr;
  return decodePowerEvents(store_.load());
}

int32_t PowerSchedule::schedulePowerEvent(const ScheduledPowerEvent& event) {
  return single(changeScheduledPowerEvents({}, {event}));
}

int32_t PowerSchedule::cancelScheduledPowerEvent(const ScheduledPowerEvent& event) {
  return single(changeScheduledPowerEvents({event}, {}));
}

// Needs at least one outcome; both callers pass exactly one event. The text goes to failure_
// because they return just the code.
int32_t PowerSchedule::single(const std::vector<Outcome>& outcomes) {
  failure_ = outcomes.front().failure;
  return outcomes.front().code;
}

std::vector<PowerSchedule::Outcome> PowerSchedule::changeScheduledPowerEvents(
    const std::vector<ScheduledPowerEvent>& cancellations, const std::vector<ScheduledPowerEvent>& additions) {
  auto held = store_.lock ? store_.lock() : nullptr;
  const std::vector<ScheduledPowerEvent> stored = decodePowerEvents(store_.load());
  std::vector<ScheduledPowerEvent> events = stored;
  std::vector<Outcome> outcomes;
  outcomes.reserve(cancellations.size() + additions.size());
  // Each step works on the list the previous one left, and a refused step does not stop the
  // others. Outcomes come cancellations first: moving a wake from 10:00 to 11:00 gives the
  // cancellation's outcome, then the addition's.
  for (const auto& event : cancellations) outcomes.push_back(cancelIn(events, event));
  for (const auto& event : additions) outcomes.push_back(addTo(events, event));
  if (events != stored) store_.save(encodePowerEvents(events));
  return outcomes;
}

PowerSchedule::Outcome PowerSchedule::addTo(std::vector<ScheduledPowerEvent>& events, const ScheduledPowerEvent& event) {
  // change reports failure_ as its text, so one left by an earlier event in the batch must go
  // first.
  failure_.clear();
  if (event.eventType == "sleep") return {kPowerReturnUnsupported, "this system cannot sleep at a set time"};
  bool wake = isWake(event.eventType);
  if (!wake && !isShutdown(event.eventType)) return {kPowerReturnUnsupported, "unknown event type " + event.eventType};
  if (wake ? !(alarm_ && alarm_->available()) : !(shutdown_ && shutdown_->available()))
    return {kPowerReturnUnsupported, wake ? "no real-time clock wake alarm" : "no login manager"};
  // Adding an event twice succeeds without a second entry, so one cancellation is enough to remove
  // it.
  for (const auto& existing : events) {
    if (sameEvent(existing, event)) return {kPowerReturnSuccess, ""};
  }
  std::vector<ScheduledPowerEvent> after = events;
  after.push_back(event);
  // Stable, so events at the same time stay in the order they were added; earliest then picks the
  // first of them.
  std::stable_sort(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return change(events, std::move(after));
}

// Availability is not checked here: applyWake and applyShutdown count a missing facility as
// success, so its events can still be taken off the list.
PowerSchedule::Outcome PowerSchedule::cancelIn(std::vector<ScheduledPowerEvent>& events,
                                               const ScheduledPowerEvent& event) {
  failure_.clear();
  std::vector<ScheduledPowerEvent> after = events;
  auto found = std::find_if(after.begin(), after.end(), [&](const auto& e) { return sameEvent(e, event); });
  if (found == after.end()) return {kPowerReturnNotFound, "no such scheduled event"};
  after.erase(found);
  return change(events, std::move(after));
}

// The facilities first: an event they refuse is never written down as scheduled.
PowerSchedule::Outcome PowerSchedule::change(std::vector<ScheduledPowerEvent>& events,
                                             std::vector<ScheduledPowerEvent> after) {
  // A facility is called only when its nearest future event differs. At 9:00 with wakes at 10:00
  // and 12:00, cancelling 12:00 leaves the clock alone, and cancelling 10:00 sets it to 12:00.
  int32_t result = applyWake(earliest(events, true), earliest(after, true));
  if (result == kPowerReturnSuccess) result = applyShutdown(earliest(events, false), earliest(after, false));
  if (result != kPowerReturnSuccess) {
    // Put the wake alarm back as the list still has it.
    std::string ignored;
    // A failed set may already have cleared the old alarm. The restore's own error goes to
    // ignored, so failure_ still tells why the change was refused.
    if (alarm_ && alarm_->available() && earliest(events, true) != earliest(after, true)) {
      auto wake = earliest(events, true);
      alarm_->set(wake ? std::optional<PlistDate>(wake->time) : std::nullopt, ignored);
    }
    return {result, failure_};
  }
  events = std::move(after);
  return {kPowerReturnSuccess, ""};
}

std::optional<ScheduledPowerEvent> PowerSchedule::earliest(const std::vector<ScheduledPowerEvent>& events,
                                                           bool wakes) const {
  PlistDate now = now_();
  std::optional<ScheduledPowerEvent> first;
  for (const auto& event : events) {
    // Events at or before now stay in the list but are not handed to a facility.
    if ((wakes ? !isWake(event.eventType) : !isShutdown(event.eventType)) || event.time <= now) continue;
    if (!first || event.time < first->time) first = event;
  }
  return first;
}

int32_t PowerSchedule::applyWake(const std::optional<ScheduledPowerEvent>& before,
                                 const std::optional<ScheduledPowerEvent>& after) {
  if (before == after || !alarm_ || !alarm_->available()) return kPowerReturnSuccess;
  return alarm_->set(after ? std::optional<PlistDate>(after->time) : std::nullopt, failure_);
}

int32_t PowerSchedule::applyShutdown(const std::optional<ScheduledPowerEvent>& before,
                                     const std::optional<ScheduledPowerEvent>& after) {
  if (before == after || !shutdown_ || !shutdown_->available()) return kPowerReturnSuccess;
  if (!after) return shutdown_->cancel(failure_);
  // earliest yields just shutdown and restart events here, so whatever is not a restart is a
  // power-off.
  return shutdown_->schedule(after->eventType == "restart" ? "reboot" : "poweroff", after->time, failure_);
}

}  // namespace kavrell
