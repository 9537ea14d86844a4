// A stand-in user service manager (org.freedesktop.systemd1) on a private bus
// (PrivateBus.h), served on its own connection and thread: it lists the units the test
// gives it and, once someone has subscribed, emits UnitNew and UnitRemoved as the test
// adds and removes units.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

namespace kavrell::testing {

class StandInUserManager {
 public:
  // units: name and active state ("active", "inactive", ...).
  StandInUserManager(const std::string& address, std::vector<std::pair<std::string, std::string>> units)
      : units_(std::move(units)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ready_ = sd_bus_start(bus_) >= 0 &&
             sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                      kVtable, this) >= 0 &&
             sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) >= 0;
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  ~StandInUserManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  StandInUserManager(const StandInUserManager&) = delete;
  StandInUserManager& operator=(const StandInUserManager&) = delete;

  bool ready() const { return ready_; }
  int subscriptions() const { return subscriptions_; }
  void addUnit(const std::string& name) { change(name, true); }
  void removeUnit(const std::string& name) { change(name, false); }

 private:
  void change(const std::string& name, bool added) {
    std::lock_guard guard(mutex_);
    pending_.emplace_back(name, added);
  }
  void serve() {
    while (!stop_) {
      emitPendingSignals();
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 20'000);
    }
  }
  void emitPendingSignals() {
    std::vector<std::pair<std::string, bool>> changes;
    {
      std::lock_guard guard(mutex_);
      changes.swap(pending_);
    }
    for (const auto& [name, added] : changes) {
      const std::string path = "/org/freedesktop/systemd1/unit/stand_2din";
      sd_bus_emit_signal(bus_, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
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
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const auto& [name, state] : manager->units_) {
      if (r >= 0)
        r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), "", "loaded", state.c_str(), "running", "",
                                  "/org/freedesktop/systemd1/unit/stand_2din", uint32_t(0), "", "/");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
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

  const std::vector<std::pair<std::string, std::string>> units_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> subscriptions_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> pending_;
};

}  // namespace kavrell::testing
