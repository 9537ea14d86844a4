// ClientLaunchSignals: SIGTERM and SIGINT as requests to quit. The signals are blocked
// in the constructing thread (make it on the main thread before any other thread
// starts, so every later thread inherits the mask) and read from a signalfd on a
// thread of the object's own; the first one runs onQuit on the main queue, later ones
// are ignored. Destroying it stops the thread and unblocks the signals again.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

class ClientLaunchSignals {
 public:
  explicit ClientLaunchSignals(std::function<void(int signal)> onQuit);
  ~ClientLaunchSignals();
  ClientLaunchSignals(const ClientLaunchSignals&) = delete;
  ClientLaunchSignals& operator=(const ClientLaunchSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> onQuit_;
  sigset_t signals_;
  OwnedDescriptor signalDescriptor_;
  OwnedDescriptor wake_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace kavrell
