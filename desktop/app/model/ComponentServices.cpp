/*
 * Connects to the services, finds the ones that stay silent and turns their names into an alert.
 * connect() and notResponding() report names instead of throwing, with exceptions logged at debug
 * level. scheduleCheck() hands a block to the scheduler hook, and that block pings the services
 * again and shows the alert.
 */
#include "desktop/app/model/ComponentServices.h"

#include "foundation/Logr.h"
#include "ipc/ComponentConnections.h"
#include "ipc/KLConnection.h"
#include "platform/Dispatch.h"

namespace kavrell {

ComponentServices::ComponentServices()
    : ComponentServices({{"Switchboard", KLConnection::sharedSwitchboardConnection()},
                         {"Scheduler", schedulerConnection()},
                         {"Activity Monitor", monitorConnection()}}) {}

ComponentServices::ComponentServices(std::vector<Service> services) : services_(std::move(services)) {
  scheduler_ = [](std::chrono::seconds delay, std::function<void()> block) {
    DispatchQueue::main().after(delay, std::move(block));
  };
}

bool ComponentServices::answers(KLConnection& connection) {
  try {
    return connection.ping();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
    return false;
  }
}

std::vector<std::string> ComponentServices::connect() {
  std::vector<std::string> silent;
  // Starts at 1 because the switchboard is recognized by its position, not its name: it must be
  // first in the list. An empty list gives an empty answer.
  for (size_t i = 1; i < services_.size(); ++i) {
    const Service& service = services_[i];
    if (!service.connection) {
      silent.push_back(service.name);
      continue;
    }
    try {
      service.connection->connect();
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
    }
    // The state after the attempt decides, so a connect that throws and one that fails quietly are
    // reported alike.
    if (!service.connection->connected()) silent.push_back(service.name);
  }
  return silent;
}

std::vector<std::string> ComponentServices::notResponding() { return notResponding(services_); }

std::vector<std::string> ComponentServices::notResponding(const std::vector<Service>& services) {
  std::vector<std::string> failed;
  for (const Service& service : services) {
    // The null test comes first, since answers() takes a reference; a service without a connection
    // counts as failed.
    if (!service.connection || !answers(*service.connection)) failed.push_back(service.name);
  }
  return failed;
}

AlertRequest ComponentServices::notRespondingAlert(const std::vector<std::string>& names) {
  std::string joined;
  // The separator is left out before the first name: "A", then "A, B".
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  AlertRequest alert;
  alert.style = kAlertStyleInformational;
  alert.messageText = "Some services (" + joined + ") are not responding.";
  alert.informativeText =
      "Quit and relaunch the Kavrell app. If that doesn't resolve it, try restarting the system.";
  return alert;
}

void ComponentServices::scheduleCheck() {
  // The check keeps its own list: it may run after this object is gone.
  scheduler_(kCheckDelay, [services = services_] {
    std::vector<std::string> failed = notResponding(services);
    if (!failed.empty()) notRespondingAlert(failed).runModal();
  });
}

}  // namespace kavrell
