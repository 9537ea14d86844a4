// ClientListenerService: makes the client's command listeners reachable by the engines it
// starts. The progress sheets attach to their commands through the process's
// CommandListenerService; an engine reports to that service by its published name, so
// without this the engine never reaches the sheet and the sheet waits for an end that
// never comes. Made once at start, after the switchboard connection is installed, and
// kept for the process's life (destroying it withdraws the name). Main thread.
#pragma once

#include <memory>
#include <string>

namespace kavrell {

class CommandListenerServiceVendor;

class ClientListenerService {
 public:
  // "com.kavrell.client.<pid>": the name is this process's own.
  static std::string serviceName();

  ClientListenerService();
  ~ClientListenerService();
  ClientListenerService(const ClientListenerService&) = delete;
  ClientListenerService& operator=(const ClientListenerService&) = delete;

 private:
  std::unique_ptr<CommandListenerServiceVendor> vendor_;
};

}  // namespace kavrell
