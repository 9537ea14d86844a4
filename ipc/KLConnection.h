// KLConnection: a caller's link to one peer. It connects lazily on first use, checks the
// server (SO_PEERCRED: the user that must serve at that address) and verifies the link
// with a barrier round trip before trusting it, notices when the link is lost and makes a
// new one at the next use, and offers synchronous calls on top of the asynchronous proxy.
// Every wait is bounded: reaching and verifying a peer by the connect limit, a
// synchronous call by the call limit unless the caller gives its own; a time-out tears
// the link down, so a late reply never answers a later call.
//
// Kinds differ in how the peer is found (makeConnections): KLServiceConnection by service
// name (system or per-user socket), KLEndpointConnection by an endpoint handed over.
// Any thread may use a connection; one connect runs at a time, one synchronous call waits
// at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

class KLConnection {
 public:
  // Posted on the main queue with the connection (its address) as object: once after
  // every new link, at its first use; and when the current link was torn down.
  static constexpr const char* kDidConnectNotification = "KLConnectionDidConnect";
  static constexpr const char* kWasDisconnectedNotification = "KLConnectionWasDisconnected";

  // The process's connection to the switchboard, installed at start-up by the switchboard
  // client; none until then (publishing and published-name lookups then reach nobody).
  static void setSharedSwitchboardConnection(std::shared_ptr<KLConnection> connection);
  static std::shared_ptr<KLConnection> sharedSwitchboardConnection();

  // protocol: the peer's (it includes the barrier of KLComponentMessaging).
  explicit KLConnection(const ProtocolDeclaration& protocol);
  virtual ~KLConnection();
  KLConnection(const KLConnection&) = delete;
  KLConnection& operator=(const KLConnection&) = delete;

  // The peer's object 0, connecting first when needed; none when no peer was reached.
  std::optional<RemoteProxy> serviceProxy();
  // The current link (may already be broken; that shows at the next message).
  std::shared_ptr<MessageConnection> currentConnection() const;
  bool connected() const;
  void connect();
  // A barrier round trip; false (with the failure in error) when it did not come back.
  bool syncReturningError(std::optional<KLException>* error = nullptr,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);
  bool ping() { return syncReturningError(); }
  // Runs block with the proxy, then waits for a barrier sent after its messages, so the
  // replies to them have been handled when it returns. False without calling block when
  // no peer is reached.
  bool performSynchronousBlock(const std::function<void(const RemoteProxy&)>& block,
                               std::optional<KLException>* error = nullptr,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Tears down the current link (or only which, when it is still current); true when it did.
  bool disconnect(const std::shared_ptr<MessageConnection>& which = nullptr);

  // Called (on a thread of the lost link) after the current link was lost.
  void setInvalidationHandler(std::function<void()> handler);
  void setVerifyConnection(bool verify);
  // An object this side serves on every new link (the peer calls it as object 0).
  void setExportedObject(ExportedObject object);
  void setLimits(const ConnectionLimits& limits);
  // A root process reaching a user's peer connects with that user's effective id.
  void setConnectAsUser(std::optional<uid_t> user);
  virtual std::string identifier() const = 0;

 protected:
  // Where a peer may be reached, in the order to try.
  virtual std::vector<ServiceAddress> makeConnections() = 0;
  // Called with each new link before it is used; the base posts kDidConnectNotification
  // (overrides call it).
  virtual void setupProxy(const RemoteProxy& proxy);

 private:
  std::shared_ptr<MessageConnection> tryCandidate(const ServiceAddress& address, size_t candidates,
                                                  std::optional<KLException>& failure);
  void lost(const std::shared_ptr<MessageConnection>& connection);

  const ProtocolDeclaration* protocol_;
  mutable std::recursive_mutex connectionLock_;
  std::shared_ptr<MessageConnection> connection_;
  bool proxyMade_ = false;
  std::mutex barrierLock_;
  std::function<void()> invalidationHandler_;
  std::optional<ExportedObject> exported_;
  bool verifyConnection_ = true;
  bool loggedConnectionError_ = false;
  bool loggedBarrierError_ = false;
  ConnectionLimits limits_ = ConnectionLimits::defaults();
  std::optional<uid_t> connectAsUser_;
  // What a lost link's close handler reaches; the owner is cleared when this goes, so a
  // late handler finds nobody.
  struct Owner {
    std::mutex mutex;
    KLConnection* connection;
  };
  std::shared_ptr<Owner> owner_;
};

// A named service: the per-user socket of the service for user (when given), else the
// system one.
class KLServiceConnection : public KLConnection {
 public:
  KLServiceConnection(std::string serviceName, std::optional<uid_t> user, const ProtocolDeclaration& protocol);
  std::string identifier() const override { return serviceName_; }

 protected:
  std::vector<ServiceAddress> makeConnections() override;

 private:
  std::string serviceName_;
  std::optional<uid_t> user_;
};

// Finds the endpoint published under a name; none when nothing is (or no registry answers).
using EndpointLookup = std::function<std::shared_ptr<SocketEndpoint>(const std::string& name)>;
// The lookup through a connection to the switchboard (its queryEndpointForIdentifier); with
// no connection it finds nothing.
EndpointLookup switchboardEndpointLookup(std::shared_ptr<KLConnection> switchboard);

// A name published in the switchboard: looked up afresh at every connect.
class KLPublishedConnection : public KLConnection {
 public:
  KLPublishedConnection(std::string publishedName, EndpointLookup lookup, const ProtocolDeclaration& protocol);
  const std::string& publishedName() const { return publishedName_; }
  std::string identifier() const override { return publishedName_; }

 protected:
  std::vector<ServiceAddress> makeConnections() override;

 private:
  std::string publishedName_;
  EndpointLookup lookup_;
};

// A published name whose endpoint the caller already holds: that endpoint is tried first,
// once; later connects look the name up.
class KLPublishedEndpointConnection : public KLPublishedConnection {
 public:
  KLPublishedEndpointConnection(std::shared_ptr<SocketEndpoint> knownEndpoint, std::string publishedName,
                                EndpointLookup lookup, const ProtocolDeclaration& protocol);

 protected:
  std::vector<ServiceAddress> makeConnections() override;

 private:
  std::shared_ptr<SocketEndpoint> knownEndpoint_;
};

// An endpoint handed over directly.
class KLEndpointConnection : public KLConnection {
 public:
  KLEndpointConnection(std::shared_ptr<SocketEndpoint> endpoint, const ProtocolDeclaration& protocol);
  std::string identifier() const override { return "anonymous<" + endpoint_->description() + ">"; }

 protected:
  std::vector<ServiceAddress> makeConnections() override { return {endpoint_->address()}; }

 private:
  std::shared_ptr<SocketEndpoint> endpoint_;
};

}  // namespace kavrell
