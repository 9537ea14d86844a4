// SwitchboardSocketService: the switchboard's service on a socket. Each accepted
// connection gets the operator of its peer's user (by the kernel's word on the peer),
// the operator serves VarnixSwitchboarding(_private) calls, notifications go back through
// the subscriber object the client serves on the same connection, and the operator is
// unplugged when the connection closes.
//   system service: <local root>/run/kavrell/<name>, socket 0666, admits root and the
//                   users the switchboard has registries for;
//   per-user service: the runtime folder of this process's user, socket 0600, admits
//                   that user and root.
// A socket the service manager hands over at start (socket activation) is served in
// place of one of its own, and left in place when the switchboard ends; it must listen
// at the service's path.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "agents/SwitchboardClientConnection.h"
#include "agents/SwitchboardListening.h"
#include "ipc/MessageConnection.h"
#include "platform/Dispatch.h"

namespace kavrell {

// One accepted connection as the operator sees it. Notifications are written on a serial
// queue of their own, so a post never waits on a slow client.
class SocketSwitchboardClient : public SwitchboardClientConnection {
 public:
  explicit SocketSwitchboardClient(const std::shared_ptr<MessageConnection>& connection);
  uid_t peerUserID() const override { return peerUserID_; }
  pid_t peerProcessID() const override { return peerProcessID_; }
  void forwardToObserver(const std::string& observerID, const std::string& name,
                         const std::optional<std::string>& source, const PlistDictionary& userInfo) override;
  void close() override;

 private:
  // The reader thread keeps the connection alive while it is open.
  std::weak_ptr<MessageConnection> connection_;
  uid_t peerUserID_;
  pid_t peerProcessID_;
  DispatchQueue outgoing_;
};

// The listener factory the switchboard process uses.
SwitchboardListenerFactory socketSwitchboardListenerFactory();

}  // namespace kavrell
