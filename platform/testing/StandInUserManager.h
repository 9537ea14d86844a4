// A stand-in user service manager (org.freedesktop.systemd1) on a private bus
// (PrivateBus.h), served on its own connection and thread: it lists the units the test
// gives it and, once someone has subscribed, emits UnitNew and UnitRemoved as the test
// adds and removes units.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/testing/PrivateBus.h"

namespace kavrell::testing {

// Shows a client a fixed list of units and announces changes the test makes up. ListUnits answers
// from units_, set once at construction, while addUnit and removeUnit put entries in pending_ that
// emitPendingSignals sends as signals. The two paths are separate: an announced change does not
// alter what ListUnits returns.
class StandInUserManager {
 public:
  // units: name and active state ("active", "inactive", ...).
  StandInUserManager(const std::string& address, std::vector<std::pair<std::string, std::string>> units)
      : units_(std::move(units)) {
    service_ = std::make_unique<StandInBusService>(
        address, "org.freedesktop.systemd1",
        [this](sd_bus* bus) {
          return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                          "org.freedesktop.systemd1.Manager", kVtable, this);
        },
        [this](sd_bus* bus) { emitPendingSignals(bus); });
  }
  StandInUserManager(const StandInUserManager&) = delete;
  StandInUserManager& operator=(const StandInUserManager&) = delete;

  bool ready() const { return service_->ready(); }
  // Counts Subscribe calls and never goes down. Sending signals does not depend on it, but a test
  // can watch it to learn that a client has subscribed.
  int subscriptions() const { return subscriptions_; }
  void addUnit(const std::string& name) { change(name, true); }
  void removeUnit(const std::string& name) { change(name, false); }

 private:
  void change(const std::string& name, bool added) {
    std::lock_guard guard(mutex_);
    pending_.emplace_back(name, added);
  }
  void emitPendingSignals(sd_bus* bus) {
    std::vector<std::pair<std::string, bool>> changes;
    {
      std::lock_guard guard(mutex_);
      // Taken as a whole under the lock and sent after it is released, in the order the test made
      // the changes.
      changes.swap(pending_);
    }
    for (const auto& [name, added] : changes) {
      // The same path stands for each unit here and in listUnits, so a client can tell units apart
      // by name alone.
      const std::string path = "/org/freedesktop/systemd1/unit/stand_2din";
      sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                         added ? "UnitNew" : "UnitRemoved", "so", name.c_str(), path.c_str());
    }
  }
  static int subscribe(sd_bus_message* message, void* self, sd_bus_error*) {
    ++static_cast<StandInUserManager*>(self)->subscriptions_;
    return sd_bus_reply_method_return(message, "");
  }
  static int listUnits(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* manager = static_cast<StandInUserManager*>(self);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(message, &reply);
    // From here on a negative r makes the later steps fall through to the unref, so the reply is
    // released on failure as on success and the error is returned to the bus library.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const auto& [name, state] : manager->units_) {
      if (r >= 0)
        r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), "", "loaded", state.c_str(), "running", "",
                                  "/org/freedesktop/systemd1/unit/stand_2din", uint32_t(0), "", "/");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With no bus given, the message goes out on the connection it was created for. The handler
    // sends its reply itself because the list's length is known just at run time.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Subscribe", "", "", subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", listUnits, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("UnitNew", "so", 0),
      SD_BUS_SIGNAL("UnitRemoved", "so", 0),
      SD_BUS_VTABLE_END};

  // Constant and filled before the service starts, so listUnits reads it without the mutex.
  const std::vector<std::pair<std::string, std::string>> units_;
  std::atomic<int> subscriptions_{0};
  // Guards pending_, which the test's thread fills and the service's thread empties.
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> pending_;
  std::unique_ptr<StandInBusService> service_;  // last: stops serving before the rest goes
};

}  // namespace kavrell::testing
