// VarnixOperator: serves one client connection of the switchboard. It holds the
// endpoints the client published and the client's subscriptions, and is attached to the
// registry of the client's user. The transport dispatches the client's messages to the
// operations below and calls unplug() when the connection ends; after unplugging the
// operator holds nothing and answers nothing.
//
// Ownership: the registry's list owns the operator while it is attached; the operator
// owns its connection, endpoints and subscriptions and knows its registry weakly.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ComponentProtocols.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ProxyObserver;
class SwitchboardClientConnection;
class UserSwitchboard;

class VarnixOperator : public KLComponentServing, public std::enable_shared_from_this<VarnixOperator> {
 public:
  static constexpr const char* kKeychainPasswordResponse = "KeychainPasswordResponse";

  using EndpointReply = std::function<void(std::shared_ptr<ComponentEndpoint>)>;

  // The operator for a newly accepted connection, attached to the registry of its peer's
  // user; none (refuse the connection) when that user has no registry.
  static std::shared_ptr<VarnixOperator> serverObjectForConnection(
      const std::shared_ptr<SwitchboardClientConnection>& connection);
  // A new operator appended to switchboard's operators.
  static std::shared_ptr<VarnixOperator> make(const std::shared_ptr<UserSwitchboard>& switchboard,
                                              std::shared_ptr<SwitchboardClientConnection> connection);
  ~VarnixOperator() override;

  // KLComponentServing.
  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override;
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override;
  void didInstallComponent() override {}
  void willUninstallComponent() override {}

  // Stores endpoint under identifier (no endpoint: redacts) and announces it in this
  // client's registry as "SwitchboardEndpointPublished".
  void publishEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier);
  // Removes this client's endpoint of identifier and announces "SwitchboardEndpointRedacted";
  // nothing when this client holds none (whoever else published it).
  void redactEndpointForIdentifier(const std::string& identifier);
  // Replies with the registry's endpoint for identifier, or none.
  void queryEndpointForIdentifier(const std::string& identifier, const EndpointReply& reply);
  // Relays a notification to the matching subscriptions of this client's registry, or of
  // every registry when the client runs as root. A keychain password answer
  // (kKeychainPasswordResponse) goes only to the connections of the process that
  // published the endpoint its source names, in those registries; without a publisher
  // it goes nowhere.
  void postNotificationName(const std::string& name, const std::optional<std::string>& source,
                            const PlistDictionary& userInfo);

  // Moves a root client's operator from the registry of user 0 to the user's registry.
  void setUser(uint32_t user);
  // Subscribes under observerID, replacing this client's subscription of that ID.
  void addProxyObserver(const std::string& observerID, const std::string& name,
                        const std::optional<std::string>& source);
  void removeObserver(const std::string& observerID);
  void removeAllObservers();

  // Detaches from the registry, ends the subscriptions and closes the connection; the
  // published endpoints go unannounced. Does nothing the second time.
  void unplug();

  // The client's connection; none once unplugged.
  std::shared_ptr<SwitchboardClientConnection> subscriber() const;
  std::shared_ptr<UserSwitchboard> switchboard() const;

  VarnixOperator(const VarnixOperator&) = delete;
  VarnixOperator& operator=(const VarnixOperator&) = delete;

 private:
  friend class UserSwitchboard;
  using Subscriptions = std::map<std::string, std::unique_ptr<ProxyObserver>>;

  VarnixOperator(const std::shared_ptr<UserSwitchboard>& switchboard,
                 std::shared_ptr<SwitchboardClientConnection> connection);
  // A subscription to forward one notification to.
  struct Delivery {
    std::shared_ptr<SwitchboardClientConnection> connection;
    std::string observerID;
  };
  // With the state lock held.
  std::shared_ptr<ComponentEndpoint> endpointForIdentifierLocked(const std::string& identifier) const;
  // The subscriptions of the process that published the endpoint named source in the
  // registry (the earliest publisher, as lookups answer), that match name and source.
  static std::vector<Delivery> publisherDeliveriesLocked(const UserSwitchboard& registry, const std::string& name,
                                                         const std::string& source);
  // The attached registry's centre; none once unplugged (with the state lock held).
  std::shared_ptr<UserSwitchboard> attachedLocked() const;
  void announce(const std::shared_ptr<UserSwitchboard>& switchboard, const char* name, const std::string& identifier);
  // Makes each subscription again on switchboard's centre; answers the old ones, to be
  // released once the lock is given up.
  Subscriptions resubscribeLocked(const std::shared_ptr<UserSwitchboard>& switchboard);

  std::shared_ptr<SwitchboardClientConnection> connection_;
  std::weak_ptr<UserSwitchboard> switchboard_;
  Subscriptions observers_;
  std::map<std::string, std::shared_ptr<ComponentEndpoint>> namedEndpoints_;
};

}  // namespace kavrell
