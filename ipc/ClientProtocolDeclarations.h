// VarnixClienting: what the client serves to the commands it starts (published as
// "com.kavrell.client"): the barrier and its listener service; no methods of its own.
// The declaration, the export of a server and the proxy a command reaches it with.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

class VarnixClienting : public virtual KLComponentMessaging, public virtual CommandListenerServiceProvider {};

inline constexpr const char* kClientPublishedName = "com.kavrell.client";

const ProtocolDeclaration& clientingProtocol();
ExportedObject exportClienting(std::shared_ptr<VarnixClienting> client);

// The client in another process.
class ClientingProxy : public KLComponentMessagingProxy, public virtual VarnixClienting {
 public:
  explicit ClientingProxy(RemoteProxy remote) : KLComponentMessagingProxy(std::move(remote)) {}
  void barrierWithCompletion(const std::function<void()>& completion) override {
    KLComponentMessagingProxy::barrierWithCompletion(completion);
  }
  void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override;
};

}  // namespace kavrell
