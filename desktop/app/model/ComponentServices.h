// ComponentServices: the client's links to the switchboard, the scheduler and the
// activity monitor after installation: connects the scheduler, then the monitor, and
// says which of them do not answer; thirty seconds later it pings all three (a
// verified round trip each) and reports those that fail in one alert. Nothing here
// raises into the launch: an absent peer only shows up in the answers.
//
// The check's delay goes through the scheduling hook (the main queue's timer unless
// set), so tests run it on their own clock. Any thread; the alert runs on the thread
// the check runs on (the main thread in the program).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell {

class KLConnection;

class ComponentServices {
 public:
  static constexpr std::chrono::seconds kCheckDelay{30};

  struct Service {
    std::string name;  // as the alert names it
    std::shared_ptr<KLConnection> connection;
  };
  using Scheduler = std::function<void(std::chrono::seconds delay, std::function<void()> block)>;

  // The process's shared switchboard, scheduler and monitor connections, named
  // "Switchboard", "Scheduler" and "Activity Monitor".
  ComponentServices();
  explicit ComponentServices(std::vector<Service> services);

  void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }

  // Connects every service but the switchboard, in order; the names of those that did
  // not answer.
  std::vector<std::string> connect();
  // Pings every service in order; the names of those that failed.
  std::vector<std::string> notResponding();
  // Schedules the check: after the delay, notResponding, and the alert when any failed.
  void scheduleCheck();

  // The alert for failed services; its message names them joined by ", ".
  static AlertRequest notRespondingAlert(const std::vector<std::string>& names);

 private:
  static bool answers(KLConnection& connection);
  static std::vector<std::string> notResponding(const std::vector<Service>& services);

  std::vector<Service> services_;
  Scheduler scheduler_;
};

}  // namespace kavrell
