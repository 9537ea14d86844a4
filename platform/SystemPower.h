// SystemPower: the login manager's sleep and wake messages, registered for by one
// taker. While registered it holds a "sleep" inhibitor lock in mode "delay", so that a
// sleep waits until the taker has heard of it: at PrepareForSleep(true) it hands
// "will sleep" with a ticket to the handler and releases the lock when allowSleep() is
// given that ticket (the login manager goes on by itself at its own time limit); at
// PrepareForSleep(false) it hands "has powered on" and takes the lock again for the
// next sleep. A wake drops the sleep still pending: a late allowSleep() of its ticket
// leaves the lock taken after the wake alone.
//
// Threads: the bus is served on a thread of its own; messages reach the handler as
// blocks on the given queue, in the order they came, and may run after this object is
// gone (the handler must hold only weak references to its taker). allowSleep() may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/IdleSleepInhibitor.h"
#include "platform/LoginManagerBus.h"

namespace kavrell {

class SystemPower {
 public:
  enum class Message { WillSleep, HasPoweredOn };
  // The ticket names a "will sleep" message; it is 0 for "has powered on".
  using Handler = std::function<void(Message message, uint64_t ticket)>;

  static constexpr const char* kDelayWhat = "sleep";
  static constexpr const char* kDelayMode = "delay";
  static constexpr const char* kDelayWhy = "Scheduled actions take note of the sleep";

  // Registers with the login manager on the system bus, or on the bus at that address;
  // nullptr with the reason in `failure` when it does not answer or refuses the lock.
  static std::unique_ptr<SystemPower> make(DispatchQueue queue, Handler handler, std::string& failure,
                                           const std::string& busAddress = "");
  ~SystemPower();
  SystemPower(const SystemPower&) = delete;
  SystemPower& operator=(const SystemPower&) = delete;

  // Lets the sleep of that ticket go ahead, unless a wake came since.
  void allowSleep(uint64_t ticket);
  bool holdsSleepDelay() const;

 private:
  SystemPower(DispatchQueue queue, Handler handler, const std::string& busAddress);
  bool start(const std::string& busAddress, std::string& failure);
  bool takeDelay(std::string& failure);
  void serve();
  bool waitForBus();
  static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
  void prepareForSleep(bool starting);
  void deliver(Message message, uint64_t ticket);

  DispatchQueue queue_;
  Handler handler_;
  IdleSleepInhibitor::InhibitCall inhibit_;
  LoginManagerBusRef bus_;
  sd_bus_slot* match_ = nullptr;
  int stopEvent_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  int delayLock_ = -1;
  uint64_t lastTicket_ = 0;
  uint64_t pendingTicket_ = 0;  // the sleep not yet allowed; 0 for none
};

}  // namespace kavrell
