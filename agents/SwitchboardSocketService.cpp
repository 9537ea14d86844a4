/*
 * Puts the switchboard on a Unix socket, either one it makes or one the service manager hands
 * over. Making the factory registers serveOperator under the server class name; calling the
 * factory picks address, socket mode and admitted users from the service name and builds the
 * listener. For an accepted connection, serveOperator wraps it in a SocketSwitchboardClient, gets
 * an operator for it and exports that operator's methods. Notifications travel the other way,
 * through the client's own queue.
 */
#include "agents/SwitchboardSocketService.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <optional>

#include "agents/SwitchboardArguments.h"
#include "agents/UserSwitchboard.h"
#include "agents/VarnixOperator.h"
#include "foundation/KLException.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/SocketEndpoint.h"
#include "ipc/SwitchboardProtocolDeclarations.h"

namespace kavrell {
namespace {

constexpr const char* kServerClassName = "VarnixOperator";

// The method table is the same for all operators, so it is built once, on the first call, and only
// the operator differs in what is returned. Initialization of a function's static is thread-safe,
// so connections arriving together share one table.
ExportedObject exportOperator(std::shared_ptr<VarnixOperator> op) {
  static const ProtocolDispatcher<VarnixOperator> dispatcher = [] {
    ProtocolDispatcher<VarnixOperator> d(switchboardingPrivateProtocol());
    d.on("barrierWithCompletion", &VarnixOperator::barrierWithCompletion)
        .on("queryComponentVersionWithReply", &VarnixOperator::queryComponentVersionWithReply)
        .on("queryBuildNumberWithReply", &VarnixOperator::queryBuildNumberWithReply)
        .on("didInstallComponent", &VarnixOperator::didInstallComponent)
        .on("willUninstallComponent", &VarnixOperator::willUninstallComponent)
        .on("publishEndpoint", &VarnixOperator::publishEndpoint)
        .on("redactEndpointForIdentifier", &VarnixOperator::redactEndpointForIdentifier)
        .on("queryEndpointForIdentifier", &VarnixOperator::queryEndpointForIdentifier)
        .on("postNotificationName", &VarnixOperator::postNotificationName)
        .on("setUser", &VarnixOperator::setUser)
        .on("addProxyObserver", &VarnixOperator::addProxyObserver)
        .on("removeObserver", &VarnixOperator::removeObserver)
        .on("removeAllObservers", &VarnixOperator::removeAllObservers);
    return d;
  }();
  return dispatcher.exported(std::move(op));
}

std::optional<ExportedObject> serveOperator(const std::shared_ptr<MessageConnection>& connection,
                                            const ProtocolDeclaration&) {
  // The client's constructor dereferences the peer, so a connection without one is turned away
  // first.
  if (!connection->peer()) return std::nullopt;
  auto op = VarnixOperator::serverObjectForConnection(std::make_shared<SocketSwitchboardClient>(connection));
  if (!op) return std::nullopt;
  // The operator goes with its connection; the close handler holds it weakly so an
  // operator the registries already dropped is not kept alive.
  std::weak_ptr<VarnixOperator> weak = op;
  connection->setCloseHandler([weak] {
    if (auto gone = weak.lock()) gone->unplug();
  });
  return exportOperator(std::move(op));
}

class SocketSwitchboardListener : public SwitchboardListening {
 public:
  SocketSwitchboardListener(const ServiceAddress& address, mode_t mode, PeerAdmission admission)
      : folder_(address.folder),
        vendor_(address, mode, std::move(admission), kServerClassName, switchboardingPrivateProtocol()) {}
  // Takes over a socket that already listens, so there is no mode to pass: the permissions are
  // those it was made with.
  SocketSwitchboardListener(const ServiceAddress& address, OwnedDescriptor listening, PeerAdmission admission)
      : folder_(address.folder),
        vendor_(address, std::move(listening), std::move(admission), kServerClassName,
                switchboardingPrivateProtocol()) {}
  std::string folder() const override { return folder_; }
  void shutdown() override { vendor_.shutdown(); }

 private:
  std::string folder_;
  KLConnectionServiceFactory vendor_;
};

// Root and the users that have registries (made before the switchboard listens).
PeerAdmission registeredUsers() {
  // The set is filled once, when the listener is made; a registry created later does not add its
  // user to it.
  PeerAdmission admission;
  for (const auto& registry : UserSwitchboard::allSwitchboards()) admission.users.insert(registry->userID());
  return admission;
}

// The listening socket the service manager handed over for the service (socket
// activation), if any. One listening at another place is refused rather than served
// under the wrong name.
std::optional<OwnedDescriptor> activationSocket(const ServiceAddress& address) {
  // The argument 1 removes the LISTEN_ variables from the environment, so child processes do not
  // take the descriptors for theirs. Any count but one, errors included, means that the
  // switchboard makes its own socket.
  if (sd_listen_fds(1) != 1) return std::nullopt;
  OwnedDescriptor handed(SD_LISTEN_FDS_START);
  // The call answers 0 for a mismatch and a negative number for an error, and both are refused.
  // The 1 demands a socket in listening state, and length 0 has the path compared as a whole
  // string.
  if (sd_is_socket_unix(handed.get(), SOCK_STREAM, 1, address.path().c_str(), 0) <= 0) {
    throw KLException(KLException::IPC, "the socket handed over does not listen at " + address.path());
  }
  return handed;
}

std::unique_ptr<SwitchboardListening> listenAt(const ServiceAddress& address, mode_t mode, PeerAdmission admission) {
  if (auto handed = activationSocket(address)) {
    return std::make_unique<SocketSwitchboardListener>(address, std::move(*handed), std::move(admission));
  }
  return std::make_unique<SocketSwitchboardListener>(address, mode, std::move(admission));
}

}  // namespace

// The peer's IDs are copied here, so they can still be answered after the connection is gone. The
// connection must have a peer.
SocketSwitchboardClient::SocketSwitchboardClient(const std::shared_ptr<MessageConnection>& connection)
    : connection_(connection),
      peerUserID_(connection->peer()->uid),
      peerProcessID_(connection->peer()->pid),
      outgoing_(DispatchQueue::serial("switchboard client " + connection->label())) {}

void SocketSwitchboardClient::forwardToObserver(const std::string& observerID, const std::string& name,
                                                const std::optional<std::string>& source,
                                                const PlistDictionary& userInfo) {
  // The task runs after the caller has returned, so it holds copies of the arguments and only a
  // weak reference to the connection. The serial queue keeps notifications in the order they were
  // posted.
  outgoing_.async([weak = connection_, observerID, name, source, userInfo] {
    auto connection = weak.lock();
    if (!connection || connection->isClosed()) return;
    RemoteProxy(connection, switchboardSubscribingProtocol()).send("forwardToObserver", observerID, name, source,
                                                                   userInfo);
  });
}

void SocketSwitchboardClient::close() {
  if (auto connection = connection_.lock()) connection->close();
}

SwitchboardListenerFactory socketSwitchboardListenerFactory() {
  // Done when the factory is made, so the class name is known before a listener can accept its
  // first connection.
  registerServerClass(kServerClassName, serveOperator);
  return [](const std::string& serviceName) -> std::unique_ptr<SwitchboardListening> {
    if (serviceName == SwitchboardArguments::kSystemServiceName) {
      // Mode 0666 lets any local user open the socket; who is served is decided by the admission
      // set, read from the registries at this moment. They must therefore exist before the factory
      // is called.
      return listenAt(ServiceAddress::system(serviceName), 0666, registeredUsers());
    }
    return listenAt(ServiceAddress::user(serviceName, ::geteuid()), 0600, PeerAdmission::user(::geteuid()));
  };
}

}  // namespace kavrell
