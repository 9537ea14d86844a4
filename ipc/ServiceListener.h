// ServiceListener: accepts connections on a listening socket on a thread of its own and
// hands each one whose peer it admits to its owner. The peer check (SO_PEERCRED) comes
// first: a peer that is not admitted is closed before a byte is read.
//
// The owner keeps the listener and resumes it; invalidate() (or destruction) stops accepting and removes
// the socket file. Connections handed over live on their own.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ipc/ServiceSockets.h"
#include "platform/OwnedDescriptor.h"
#include "platform/UnixSocket.h"

namespace kavrell {

// Who a listener serves: root always, and the users listed.
struct PeerAdmission {
  std::set<uid_t> users;
  bool admits(uid_t user) const { return user == 0 || users.count(user) != 0; }
  static PeerAdmission user(uid_t user) { return {{user}}; }
};

class ServiceListener {
 public:
  using Handler = std::function<void(OwnedDescriptor socket, const PeerCredentials& peer)>;

  // Listens at address (mode as the socket's place asks: 0666 system, 0600 per user);
  // connections wait in the backlog until resume().
  ServiceListener(const ServiceAddress& address, mode_t mode, PeerAdmission admission);
  // Accepts on a socket already listening at address, handed over at start (socket
  // activation); its file is the service manager's and stays when the listener goes.
  ServiceListener(const ServiceAddress& address, OwnedDescriptor listening, PeerAdmission admission);
  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  const ServiceAddress& address() const { return address_; }
  // Starts accepting (once), handing admitted connections to handler on the listener's thread.
  void resume(Handler handler);
  void invalidate();

 private:
  void acceptLoop();

  ServiceAddress address_;
  PeerAdmission admission_;
  Handler handler_;
  OwnedDescriptor socket_;
  OwnedDescriptor wake_;
  ino_t socketInode_ = 0;
  std::thread thread_;
};

}  // namespace kavrell
