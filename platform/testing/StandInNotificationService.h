// A stand-in org.freedesktop.Notifications on a private bus (PrivateBus.h), served on
// its own connection and thread: it keeps every notice it is given (with its text
// hints and actions), closes notices on request and says so, and emits ActionInvoked
// for a click the test makes. A program under test reaches it through
// DBUS_SESSION_BUS_ADDRESS set to the bus's address.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/testing/PrivateBus.h"

namespace kavrell::testing {

// Lets a test inspect the notices a client sends and act as the user answering them. Notify calls
// are parsed by notify and appended to notices_, where waitFor and notices() find them; clicks,
// dismissals and close requests become entries in pending_, which emitPendingSignals turns into
// bus signals. The service's thread and the test's thread share both lists under mutex_, and
// changed_ wakes waiting tests when a notice is added or closed. markClosed and queueSignal take
// the mutex themselves, so neither may be called with it held.
class StandInNotificationService {
 public:
  struct Notice {
    uint32_t id = 0;
    std::string appName;
    // Kept as sent and not acted on: notify adds a new entry with a new id whatever this holds.
    uint32_t replacesId = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // keys and labels in turn
    std::map<std::string, std::string> hints;  // those with text values
    int32_t expireTimeout = 0;
    bool closed = false;
    // Keeps this value when the bus cannot tell the caller's uid.
    uid_t senderUid = uid_t(-1);
  };

  explicit StandInNotificationService(const std::string& address) {
    service_ = std::make_unique<StandInBusService>(
        address, "org.freedesktop.Notifications",
        [this](sd_bus* bus) {
          return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", kVtable, this);
        },
        [this](sd_bus* bus) { emitPendingSignals(bus); });
  }
  StandInNotificationService(const StandInNotificationService&) = delete;
  StandInNotificationService& operator=(const StandInNotificationService&) = delete;

  bool ready() const { return service_->ready(); }
  std::vector<Notice> notices() {
    std::lock_guard guard(mutex_);
    return notices_;
  }
  // Waits (at most the limit) until the condition on the notices holds.
  bool waitFor(const std::function<bool(const std::vector<Notice>&)>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(mutex_);
    // The condition runs with mutex_ held, so it must look at the vector it is given; calling
    // notices() from it would lock the same mutex twice. It is checked before the first wait, so a
    // state already reached returns at once, and its result at the time limit is the answer.
    return changed_.wait_for(guard, limit, [&] { return condition(notices_); });
  }
  bool waitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Closed notices count too, since entries are never removed.
    return waitFor([count](const std::vector<Notice>& all) { return all.size() >= count; }, limit);
  }
  // The user clicks the notice's action (the key "default" is a click on the notice).
  void invokeAction(uint32_t id, const std::string& action) { queueSignal({"ActionInvoked", id, 0, action}); }
  // The user dismisses the notice.
  void dismiss(uint32_t id) {
    // Marked before the signal is queued, so whoever receives the signal finds the notice already
    // closed. The result is not looked at: the signal goes out for an unknown id as well.
    markClosed(id);
    queueSignal({"NotificationClosed", id, 2, {}});
  }
  // Makes Notify fail with an error.
  std::atomic<bool> refuse{false};

 private:
  // Serves both signals: reason is sent with NotificationClosed, action with ActionInvoked, and
  // the other field is left unused.
  struct Signal {
    std::string member;
    uint32_t id;
    uint32_t reason;
    std::string action;
  };

  void queueSignal(Signal signal) {
    std::lock_guard guard(mutex_);
    pending_.push_back(std::move(signal));
  }
  void emitPendingSignals(sd_bus* bus) {
    std::vector<Signal> signals;
    {
      std::lock_guard guard(mutex_);
      // Swapping empties the queue in one step, so the sending below holds no lock and a signal
      // queued meanwhile waits for the next run.
      signals.swap(pending_);
    }
    for (const Signal& signal : signals) {
      if (signal.member == "ActionInvoked")
        sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                           "us", signal.id, signal.action.c_str());
      else
        sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "NotificationClosed", "uu", signal.id, signal.reason);
    }
  }
  // True just for the call that closes an open notice; an unknown id or a second close gives false
  // and wakes nobody.
  bool markClosed(uint32_t id) {
    std::lock_guard guard(mutex_);
    for (Notice& notice : notices_)
      if (notice.id == id && !notice.closed) {
        notice.closed = true;
        changed_.notify_all();
        return true;
      }
    return false;
  }
  static int readStrings(sd_bus_message* message, std::vector<std::string>& into) {
    // The message must stand at the array. Reading gives a positive result per string, 0 at the
    // array's end and a negative one on error; for "default", "Open" the third read gives 0 and
    // ends the loop. The array must then be left before the next argument can be read.
    int r = sd_bus_message_enter_container(message, 'a', "s");
    const char* text = nullptr;
    while (r >= 0 && (r = sd_bus_message_read(message, "s", &text)) > 0) into.emplace_back(text);
    return r < 0 ? r : sd_bus_message_exit_container(message);
  }
  static int readHints(sd_bus_message* message, std::map<std::string, std::string>& into) {
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
      const char* name = nullptr;
      const char* contents = nullptr;
      char type = 0;
      if ((r = sd_bus_message_read(message, "s", &name)) < 0) break;
      // Looks at the variant's inner type without moving on, so that the value can be read or
      // skipped as a whole.
      if ((r = sd_bus_message_peek_type(message, &type, &contents)) < 0) break;
      if (contents && std::string(contents) == "s") {
        const char* value = nullptr;
        if ((r = sd_bus_message_read(message, "v", "s", &value)) < 0) break;
        into[name] = value;
      } else if ((r = sd_bus_message_skip(message, "v")) < 0) {
        break;
      }
      r = sd_bus_message_exit_container(message);
    }
    return r < 0 ? r : sd_bus_message_exit_container(message);
  }
  static int notify(sd_bus_message* message, void* self, sd_bus_error* error) {
    auto* service = static_cast<StandInNotificationService*>(self);
    Notice notice;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    // Arguments are read in the order of the Notify signature; icon is read just to get past it.
    // The pointers lead into the message, so the texts are copied below.
    int r = sd_bus_message_read(message, "susss", &app, &notice.replacesId, &icon, &summary, &body);
    if (r >= 0) r = readStrings(message, notice.actions);
    if (r >= 0) r = readHints(message, notice.hints);
    if (r >= 0) r = sd_bus_message_read(message, "i", &notice.expireTimeout);
    if (r < 0) return r;
    // Comes after parsing but before storing, so a refused notice leaves no entry and uses up no
    // id.
    if (service->refuse) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "refused by the test");
    notice.appName = app;
    notice.summary = summary;
    notice.body = body;
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID, &creds) >= 0) sd_bus_creds_get_euid(creds, &notice.senderUid);
    sd_bus_creds_unref(creds);
    {
      std::lock_guard guard(service->mutex_);
      // Counting up before use makes the first id 1. Number and entry are made under one lock, so
      // the notice at index n has id n + 1.
      notice.id = ++service->lastId_;
      service->notices_.push_back(notice);
      service->changed_.notify_all();
    }
    return sd_bus_reply_method_return(message, "u", notice.id);
  }
  static int closeNotification(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* service = static_cast<StandInNotificationService*>(self);
    uint32_t id = 0;
    int r = sd_bus_message_read(message, "u", &id);
    if (r < 0) return r;
    // The signal is queued for a notice this call really closed, so closing twice signals once;
    // the caller gets an empty reply either way.
    if (service->markClosed(id)) service->queueSignal({"NotificationClosed", id, 3, {}});
    return sd_bus_reply_method_return(message, "");
  }
  static int capabilities(sd_bus_message* message, void*, sd_bus_error*) {
    // An array is passed as its length followed by its items, so the 3 must change with the list.
    return sd_bus_reply_method_return(message, "as", 3, "actions", "body", "sound");
  }
  static int serverInformation(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "ssss", "stand-in", "kavrell tests", "1", "1.2");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", serverInformation, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;
  std::vector<Signal> pending_;
  uint32_t lastId_ = 0;
  std::unique_ptr<StandInBusService> service_;  // last: stops serving before the rest goes
};

}  // namespace kavrell::testing
