// The declarations of the component protocols (ipc/ComponentProtocols.h) as they cross a
// connection, their dispatchers, and the proxies that reach a component in another
// process.
#pragma once

#include <memory>

#include "ipc/ComponentProtocols.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

const ProtocolDeclaration& componentMessagingProtocol();
const ProtocolDeclaration& componentInstallingProtocol();
const ProtocolDeclaration& componentServingProtocol();

// Serves a KLComponentServing object on a connection.
ExportedObject exportComponentServing(std::shared_ptr<KLComponentServing> object);
// Serves only the barrier of any component.
ExportedObject exportComponentMessaging(std::shared_ptr<KLComponentMessaging> object);

// The barrier of the peer's object target.
class KLComponentMessagingProxy : public virtual KLComponentMessaging {
 public:
  explicit KLComponentMessagingProxy(RemoteProxy remote) : remote_(std::move(remote)) {}
  void barrierWithCompletion(const std::function<void()>& completion) override;
  const RemoteProxy& remote() const { return remote_; }

 protected:
  RemoteProxy remote_;
};

class KLComponentServingProxy : public KLComponentMessagingProxy, public virtual KLComponentServing {
 public:
  explicit KLComponentServingProxy(std::shared_ptr<MessageConnection> connection, uint64_t target = 0)
      : KLComponentMessagingProxy(RemoteProxy(std::move(connection), componentServingProtocol(), target)) {}
  // For the proxies of protocols that include this one.
  explicit KLComponentServingProxy(RemoteProxy remote) : KLComponentMessagingProxy(std::move(remote)) {}
  using KLComponentMessagingProxy::barrierWithCompletion;
  void barrierWithCompletion(const std::function<void()>& completion) override {
    KLComponentMessagingProxy::barrierWithCompletion(completion);
  }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override;
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override;
  void didInstallComponent() override;
  void willUninstallComponent() override;
};

}  // namespace kavrell
