// SocketSwitchboardLink: the switchboard client's link over a socket connection. It tries
// the user's own switchboard first, then the system one, and remembers which one it
// reached. The connection serves this process's subscriber object (the switchboard
// calls it with forwarded notifications) and is the process's shared switchboard
// connection, through which published names are looked up.
// A root process working for a user reaches that user's switchboard with the user's
// effective id (the per-user switchboard only admits its user).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "ipc/KLConnection.h"
#include "ipc/SwitchboardConnectionNotifications.h"
#include "ipc/SwitchboardLink.h"

namespace kavrell {

class SocketSwitchboardLink : public SwitchboardLink {
 public:
  // user: the user this process works for; userServiceName: that user's switchboard.
  static std::shared_ptr<SocketSwitchboardLink> make(uid_t user, std::string userServiceName);
  ~SocketSwitchboardLink() override;

  void setHandlers(Handlers handlers) override;
  std::shared_ptr<SwitchboardCalls> proxy() override;
  bool connected() const override;
  std::string serviceName() const override;
  void disconnect() override;
  std::vector<std::string> startNoticeFolders() const override;

  // The connection underneath, for lookups of published names.
  std::shared_ptr<KLConnection> connection() const;
  void setLimits(const ConnectionLimits& limits);

  class ServiceConnection;
  struct State;

 private:
  SocketSwitchboardLink(uid_t user, std::string userServiceName);

  std::mutex proxyLock_;
  std::shared_ptr<State> state_;
  std::shared_ptr<ServiceConnection> connection_;
};

// Installs this process's switchboard connection over a socket link (see
// installSwitchboardConnection) and makes its connection the shared one of KLConnection.
InstalledSwitchboard installSocketSwitchboardConnection();
InstalledSwitchboard installSocketSwitchboardConnection(uid_t user, const std::string& userServiceName);

}  // namespace kavrell
