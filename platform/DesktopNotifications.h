// DesktopNotifications: notices in the desktop's notification list, through the
// notification service of the user's session bus (org.freedesktop.Notifications).
//
// Every bus exchange runs on a thread of the object's own, so no caller ever waits for
// the service: notify() and close() return at once, and what the service answers comes
// back on the settings' queue. Only notices this object delivered are reported as
// invoked or closed. Without a service (or a session bus) each notify() is answered
// with id 0 and the reason; the connection is tried again on the next one.
//
// Threads: any thread may call; the callbacks run on the queue. Requests still pending
// when the object goes get no answer; a callback queued before the destructor began
// runs only when it starts before (destroy the object on the queue's thread to be sure).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/Dispatch.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

inline constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// The action a click on the notice itself invokes.
inline constexpr const char* kNotificationDefaultAction = "default";

struct DesktopNotice {
  std::string appName;
  std::string summary;
  std::string body;
  // Action keys and their labels, in pairs; kNotificationDefaultAction for a click.
  std::vector<std::pair<std::string, std::string>> actions;
  // Hints with text values, such as "sound-name" or "desktop-entry".
  std::map<std::string, std::string> hints;
  // Milliseconds; -1 leaves it to the service, 0 keeps it until dismissed.
  int32_t expireTimeout = -1;
};

class DesktopNotifications {
 public:
  struct Settings {
    // The bus's address; empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS).
    std::string address;
    DispatchQueue queue = DispatchQueue::main();
    // A delivered notice's action (its key) was invoked.
    std::function<void(uint32_t id, const std::string& action)> actionInvoked;
    // A delivered notice left the list (expired, dismissed or closed).
    std::function<void(uint32_t id)> closed;
  };
  // id: the service's for the notice, or 0 with the reason it was not shown.
  using Delivered = std::function<void(uint32_t id, const std::string& error)>;

  explicit DesktopNotifications(Settings settings);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  void notify(DesktopNotice notice, Delivered delivered);
  // Removes a notice this object delivered; other ids are passed over.
  void close(uint32_t id);

 private:
  struct Request {
    DesktopNotice notice;
    Delivered delivered;
    uint32_t closeId = 0;  // a close when non-zero
  };
  // A Notify waiting for its reply, in pendingCalls_ until answered.
  struct PendingCall {
    DesktopNotifications* owner = nullptr;
    uint64_t key = 0;
    Delivered delivered;
  };

  void run();
  void wake();
  bool connect(std::string& error);
  void disconnect();
  void send(Request& request);
  void sendNotify(Request& request);
  void answer(const Delivered& delivered, uint32_t id, const std::string& error);
  void waitForWork();
  static int notifyReplied(sd_bus_message* reply, void* pending, sd_bus_error* error);
  static int actionInvokedSignal(sd_bus_message* message, void* self, sd_bus_error* error);
  static int closedSignal(sd_bus_message* message, void* self, sd_bus_error* error);

  const Settings settings_;
  OwnedDescriptor wakeSignal_;
  std::mutex lock_;
  std::deque<Request> requests_;
  bool stopping_ = false;
  // Owned by the thread alone.
  sd_bus* bus_ = nullptr;
  std::set<uint32_t> delivered_;
  std::map<uint64_t, PendingCall> pendingCalls_;
  uint64_t lastCall_ = 0;
  // Cleared first in the destructor: answers queued earlier then no longer run.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::thread thread_;
};

}  // namespace kavrell
