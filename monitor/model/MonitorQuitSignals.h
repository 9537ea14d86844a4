// MonitorQuitSignals: the signals that end the monitor. SIGTERM and SIGHUP (the service
// manager stopping the unit, the session going away) end it as a session end; SIGINT
// as a plain quit. The signals are blocked in the constructing thread (make it on the
// main thread before any other thread starts, so every later thread inherits the mask)
// and read from a signalfd on a thread of the object's own; the first one runs onQuit on
// the main queue, later ones are ignored. Destroying it stops the thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "monitor/model/MonitorApplicationDelegate.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

class MonitorQuitSignals {
 public:
  using Handler = std::function<void(MonitorApplicationDelegate::Termination how)>;

  static MonitorApplicationDelegate::Termination terminationFor(int signal);

  explicit MonitorQuitSignals(Handler onQuit);
  ~MonitorQuitSignals();
  MonitorQuitSignals(const MonitorQuitSignals&) = delete;
  MonitorQuitSignals& operator=(const MonitorQuitSignals&) = delete;

 private:
  void watch();

  Handler onQuit_;
  sigset_t signals_;
  OwnedDescriptor signalDescriptor_;
  OwnedDescriptor wake_;
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace kavrell
