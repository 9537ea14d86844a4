// The serving side of the connections between programs.
//
// KLConnectionVendor owns one listening socket (a named service, or an anonymous endpoint:
// a randomly named socket in its owner's folder) and decides per accepted connection
// whether to serve it; the base serves none. Peers are checked (PeerAdmission) before
// the vendor sees them. KLConnectionServiceSingleton serves one object on every
// connection it accepts; KLConnectionServiceFactory asks a server class, named by text
// and looked up at every connection, for an object per connection.
//
// A vendor listens from construction; connections wait until resume() (the singleton and
// the factory resume at once). shutdown() (or destruction) stops accepting and removes
// the socket; accepted connections live on until either side closes them. The accept
// callback runs on the listener's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/ComponentProtocols.h"
#include "ipc/MessageConnection.h"
#include "ipc/ServiceListener.h"
#include "ipc/SocketEndpoint.h"

namespace kavrell {

class KLConnection;

class KLConnectionVendor {
 public:
  // A vendor of the service at address.
  KLConnectionVendor(const ServiceAddress& address, mode_t mode, PeerAdmission admission);
  // A vendor of the service whose listening socket was handed over (socket activation).
  KLConnectionVendor(const ServiceAddress& address, OwnedDescriptor listening, PeerAdmission admission);
  // The place of an anonymous vendor of this process: a random name in the per-user
  // folder of forUser (this process's effective user unless told: a root engine serves
  // in the folder of the user it works for).
  static ServiceAddress anonymousAddress(std::optional<uid_t> forUser = std::nullopt);
  virtual ~KLConnectionVendor();
  KLConnectionVendor(const KLConnectionVendor&) = delete;
  KLConnectionVendor& operator=(const KLConnectionVendor&) = delete;

  std::shared_ptr<SocketEndpoint> endpoint() const { return endpoint_; }
  void resume();
  // Publishes the endpoint under name through the shared switchboard connection and
  // keeps it published: every new link to the switchboard publishes it again, so a
  // vendor published before any switchboard ran, or across a switchboard restart, is
  // found once the process reaches one. A second name replaces the kept one (the first
  // is not withdrawn).
  void publishWithName(const std::string& name);
  // Withdraws the publication, if any.
  void redact();
  const std::optional<std::string>& publishedName() const { return publishedName_; }
  // Redacts and stops accepting.
  void shutdown();

 protected:
  // Serves the new connection (exporting its root object) and answers true, or answers
  // false to have it closed. The base refuses every connection.
  virtual bool shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>& connection);

 private:
  void accept(OwnedDescriptor socket, const PeerCredentials& peer);

  void sendToSwitchboard(const std::string& method, const std::string& name);

  std::shared_ptr<SocketEndpoint> endpoint_;
  ServiceListener listener_;
  std::optional<std::string> publishedName_;
  std::shared_ptr<KLConnection> switchboard_;
  uint64_t reconnectObserver_ = 0;
  // What the republishing block reaches; cleared under its lock when the vendor goes.
  struct Republisher {
    std::mutex mutex;
    KLConnectionVendor* vendor;
  };
  std::shared_ptr<Republisher> republisher_;
};

class KLConnectionServiceSingleton : public KLConnectionVendor {
 public:
  // Serves server (one object, safe for calls from several connections' queues) on every
  // accepted connection; accepts from the moment it exists.
  KLConnectionServiceSingleton(const ServiceAddress& address, mode_t mode, PeerAdmission admission,
                               ExportedObject server);
  // Stops accepting before the server goes (the accept thread must not reach it).
  ~KLConnectionServiceSingleton() override { shutdown(); }

 protected:
  bool shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>& connection) override;

 private:
  ExportedObject server_;
};

// A server class: the object that serves one new connection, or none to refuse it. It
// sees the connection (its peer's credentials among them) and the declaration of the
// factory's protocol, and may export another declaration that includes it.
using ServerClass = std::function<std::optional<ExportedObject>(const std::shared_ptr<MessageConnection>& connection,
                                                                const ProtocolDeclaration& protocol)>;
void registerServerClass(const std::string& name, ServerClass serverClass);

class KLConnectionServiceFactory : public KLConnectionVendor {
 public:
  KLConnectionServiceFactory(const ServiceAddress& address, mode_t mode, PeerAdmission admission,
                             std::string serverClass, const ProtocolDeclaration& serverProtocol);
  KLConnectionServiceFactory(const ServiceAddress& address, OwnedDescriptor listening, PeerAdmission admission,
                             std::string serverClass, const ProtocolDeclaration& serverProtocol);
  ~KLConnectionServiceFactory() override { shutdown(); }

  std::string serverClass() const;
  void setServerClass(std::string name);
  const ProtocolDeclaration& serverProtocol() const;
  void setServerProtocol(const ProtocolDeclaration& protocol);

 protected:
  bool shouldAcceptNewConnection(const std::shared_ptr<MessageConnection>& connection) override;

 private:
  mutable std::mutex mutex_;
  std::string serverClass_;
  const ProtocolDeclaration* serverProtocol_;
};

}  // namespace kavrell
