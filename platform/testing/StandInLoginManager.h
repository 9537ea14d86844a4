// A stand-in org.freedesktop.login1 on a private bus (PrivateBus.h), served on its own
// connection and thread. It records each call with the effective uid of its caller,
// refuses when told, hands out inhibitor locks as the writing ends of pipes (so the
// test sees whether a lock is still held), and emits PrepareForSleep and
// PrepareForShutdown on request.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/testing/PrivateBus.h"

namespace kavrell::testing {

// Lets a test watch and steer what a client asks of the login manager. Bus calls reach the static
// handlers, which get this object back through the user data registered with kVtable and store
// what they see; the test's methods read that from their own thread. Signals go the other way: the
// test queues them and emitPendingSignals sends them when the service runs it. The two threads
// share calls_, locks_ and pendingSignals_ under mutex_.
class StandInLoginManager {
 public:
  explicit StandInLoginManager(const std::string& address) {
    service_ = std::make_unique<StandInBusService>(
        address, "org.freedesktop.login1",
        [this](sd_bus* bus) {
          return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", kVtable, this);
        },
        [this](sd_bus* bus) { emitPendingSignals(bus); });
  }
  ~StandInLoginManager() {
    // The service goes first because the loop below walks locks_ without the mutex, and a handler
    // still running could add to it.
    service_.reset();
    for (const Lock& lock : locks_) ::close(lock.readEnd);
  }
  // The callbacks and the registered table hold this object's address, so it must stay where it
  // was built.
  StandInLoginManager(const StandInLoginManager&) = delete;
  StandInLoginManager& operator=(const StandInLoginManager&) = delete;

  bool ready() const { return service_->ready(); }
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // Inhibitor locks of that kind ("idle", "sleep") and mode ("block", "delay") whose
  // descriptor someone still holds.
  size_t heldLocks(const std::string& what, const std::string& mode) {
    std::lock_guard guard(mutex_);
    size_t held = 0;
    for (const Lock& lock : locks_) {
      pollfd fd{lock.readEnd, POLLIN, 0};
      // Nothing is written to the pipe here, so the poll finds no event while a writing end is
      // open. Once the last copy is closed it reports POLLHUP, which poll gives without being
      // asked. The zero timeout makes this a look, not a wait. With two "sleep"/"delay" locks
      // handed out and one closed, the count is 1.
      bool released = ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP);
      if (lock.what == what && lock.mode == mode && !released) ++held;
    }
    return held;
  }
  // Emits PrepareForSleep(start) / PrepareForShutdown(start) from the service's thread.
  void prepareForSleep(bool start) {
    std::lock_guard guard(mutex_);
    pendingSignals_.emplace_back("PrepareForSleep", start);
  }
  void prepareForShutdown(bool start) {
    std::lock_guard guard(mutex_);
    pendingSignals_.emplace_back("PrepareForShutdown", start);
  }
  // Atomic because the test sets it while handlers read it. It affects ScheduleShutdown and
  // Inhibit; CancelScheduledShutdown succeeds regardless.
  std::atomic<bool> refuse{false};

 private:
  // Entries stay until the destructor, which closes readEnd; a released lock is recognised by its
  // pipe, not by its absence.
  struct Lock {
    std::string what, mode;
    int readEnd;
  };

  void emitPendingSignals(sd_bus* bus) {
    std::vector<std::pair<std::string, bool>> signals;
    {
      std::lock_guard guard(mutex_);
      // Taking the whole queue under the lock sends each signal once, in the order queued, and
      // leaves the mutex free during the bus calls.
      signals.swap(pendingSignals_);
    }
    for (const auto& [member, start] : signals) {
      sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member.c_str(), "b",
                         int(start));
    }
  }
  void note(sd_bus_message* message, const std::string& text) {
    sd_bus_creds* creds = nullptr;
    // Stays when the caller's uid cannot be learned; the call is then recorded as "by 4294967295".
    uid_t uid = uid_t(-1);
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID, &creds) >= 0) sd_bus_creds_get_euid(creds, &uid);
    sd_bus_creds_unref(creds);
    std::lock_guard guard(mutex_);
    calls_.push_back(text + " by " + std::to_string(uid));
  }
  static int scheduleShutdown(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto* manager = static_cast<StandInLoginManager*>(self);
    const char* type = nullptr;
    uint64_t usec = 0;
    sd_bus_message_read(message, "st", &type, &usec);
    // Microseconds become whole seconds, rounded down: "poweroff" with 90500000 from uid 1000 is
    // recorded as "schedule poweroff 90 by 1000". Noting comes before the refusal, so refused
    // calls are recorded too.
    manager->note(message, std::string("schedule ") + type + " " + std::to_string(usec / 1000000));
    if (manager->refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    return sd_bus_reply_method_return(message, "");
  }
  static int cancelShutdown(sd_bus_message* message, void* self, sd_bus_error*) {
    static_cast<StandInLoginManager*>(self)->note(message, "cancel");
    return sd_bus_reply_method_return(message, "b", 1);
  }
  static int inhibit(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto* manager = static_cast<StandInLoginManager*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    manager->note(message, std::string("inhibit ") + what + " " + mode + " for " + who + ": " + why);
    if (manager->refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    int ends[2];
    // Close-on-exec keeps a program started meanwhile from inheriting the writing end, which would
    // make the lock look held.
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard guard(manager->mutex_);
      // Stored before the reply goes out, so a client that has its descriptor is already counted
      // by heldLocks.
      manager->locks_.push_back({what, mode, ends[0]});
    }
    int r = sd_bus_reply_method_return(message, "h", ends[1]);  // the reply sends its own copy
    ::close(ends[1]);
    return r;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ScheduleShutdown", "st", "", scheduleShutdown, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CancelScheduledShutdown", "", "b", cancelShutdown, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
      SD_BUS_VTABLE_END};

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Lock> locks_;
  std::vector<std::pair<std::string, bool>> pendingSignals_;
  std::unique_ptr<StandInBusService> service_;  // last: stops serving before the rest goes
};

}  // namespace kavrell::testing
