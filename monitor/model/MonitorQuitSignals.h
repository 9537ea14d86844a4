// MonitorQuitSignals: the signals that end the monitor. SIGTERM and SIGHUP (the service
// manager stopping the unit, the session going away) end it as a session end; SIGINT
// as a plain quit. Make it on the main thread before any other thread starts (see
// QuitSignals); the first signal runs onQuit on the main queue, later ones are ignored.
#pragma once

#include <functional>

#include "monitor/model/MonitorApplicationDelegate.h"
#include "platform/QuitSignals.h"

namespace kavrell {

class MonitorQuitSignals {
 public:
  using Handler = std::function<void(MonitorApplicationDelegate::Termination how)>;

  static MonitorApplicationDelegate::Termination terminationFor(int signal);

  explicit MonitorQuitSignals(Handler onQuit);

 private:
  QuitSignals signals_;
};

}  // namespace kavrell
