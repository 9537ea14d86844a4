// CommandListenerServiceVendor: makes a process's CommandListenerService reachable by
// commands in other processes. It serves the service (ListenerConnectionMessaging) at
// the per-user socket of its name, admitting only this process's user and root,
// publishes that endpoint under the name through the switchboard (when one is
// installed; the vendor keeps it published across switchboard restarts), and gives the
// service the name, which the process then hands to the commands it follows.
//
// A command reaches the service by the published name, or by the socket of that name
// when no switchboard answers. The name must be this process's own (a pid in it): a
// second process serving the same name is refused ("IPC" "service already running").
// Destroying the vendor withdraws the publication and stops accepting; links already
// made live on until the command ends them.
#pragma once

#include <memory>
#include <string>

#include "ipc/CommandListenerService.h"
#include "ipc/KLConnectionVendor.h"

namespace kavrell {

class CommandListenerServiceVendor {
 public:
  CommandListenerServiceVendor(std::shared_ptr<CommandListenerService> service, const std::string& name);
  // Serves served in place of the plain listener service: a component's own protocol that
  // answers the listener questions too (the scheduler's).
  CommandListenerServiceVendor(std::shared_ptr<CommandListenerService> service, const std::string& name,
                               ExportedObject served);
  ~CommandListenerServiceVendor();
  CommandListenerServiceVendor(const CommandListenerServiceVendor&) = delete;
  CommandListenerServiceVendor& operator=(const CommandListenerServiceVendor&) = delete;

  const std::string& name() const { return name_; }
  std::shared_ptr<SocketEndpoint> endpoint() const { return vendor_->endpoint(); }

 private:
  std::shared_ptr<CommandListenerService> service_;
  std::string name_;
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
};

}  // namespace kavrell
