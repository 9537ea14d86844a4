// SystemShutdownWatch: hears the login manager announce that the machine is about to
// shut down or restart (PrepareForShutdown(true)) and calls the handler on a queue.
// It takes no inhibitor lock: the shutdown does not wait for the handler.
//
// Threads: the bus is served on a thread of its own; the handler runs on the queue and
// may run after this object is gone (it must hold only weak references to its taker).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/LoginManagerBus.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

class SystemShutdownWatch {
 public:
  // Watches on the system bus, or on the bus at that address; nullptr with the reason
  // in `failure` when there is no bus.
  static std::unique_ptr<SystemShutdownWatch> make(DispatchQueue queue, std::function<void()> shuttingDown,
                                                   std::string& failure, const std::string& busAddress = "");
  ~SystemShutdownWatch();
  SystemShutdownWatch(const SystemShutdownWatch&) = delete;
  SystemShutdownWatch& operator=(const SystemShutdownWatch&) = delete;

 private:
  SystemShutdownWatch(DispatchQueue queue, std::function<void()> shuttingDown);
  bool start(const std::string& busAddress, std::string& failure);
  void serve();
  static int onPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error* error);

  DispatchQueue queue_;
  std::function<void()> shuttingDown_;
  LoginManagerBusRef bus_;
  sd_bus_slot* match_ = nullptr;
  OwnedDescriptor stopEvent_;
  std::thread thread_;
};

}  // namespace kavrell
