// SwitchboardListening: the switchboard's listener on its service, as the agent sees it.
// The transport makes it (SwitchboardListenerFactory) for a service name: it accepts
// connections, gets each one's operator from VarnixOperator::serverObjectForConnection
// (closing the connection when that answers none) and calls the operator's unplug()
// when the connection ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kavrell {

class SwitchboardListening {
 public:
  virtual ~SwitchboardListening() = default;
  // The absolute path of the folder that holds the service's socket; the start notice
  // goes there.
  virtual std::string folder() const = 0;
  // Stops accepting connections (the operators are unplugged by the registries).
  virtual void shutdown() = 0;
};

// Starts listening on the service; raises a KLException when it cannot.
using SwitchboardListenerFactory = std::function<std::unique_ptr<SwitchboardListening>(const std::string& serviceName)>;

}  // namespace kavrell
