/*
 * Connects the client's barrier and listener query to message dispatch where the client is served,
 * and forwards the query from the proxy, so the query's name string must be the same on both
 * sides.
 */
#include "ipc/ClientProtocolDeclarations.h"

#include "ipc/CommandProtocolDeclarations.h"

namespace kavrell {

const ProtocolDeclaration& clientingProtocol() {
  // Never deleted, so references to it stay valid even during static destruction.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "VarnixClienting", {&componentMessagingProtocol(), &commandListenerServiceProviderProtocol()}, {});
  return protocol;
}

ExportedObject exportClienting(std::shared_ptr<VarnixClienting> client) {
  // Built once, on the first export, and shared by later ones.
  static const ProtocolDispatcher<VarnixClienting> dispatcher = [] {
    ProtocolDispatcher<VarnixClienting> d(clientingProtocol());
    d.on("barrierWithCompletion", &KLComponentMessaging::barrierWithCompletion)
        .on("queryListenerForCommandIdentifier", &CommandListenerServiceProvider::queryListenerForCommandIdentifier);
    return d;
  }();
  return dispatcher.exported(std::move(client));
}

void ClientingProxy::queryListenerForCommandIdentifier(const std::string& commandIdentifier,
                                                       const PlistDictionary& info, const ListenerReply& reply) {
  remote_.ask("queryListenerForCommandIdentifier", reply, commandIdentifier, info);
}

}  // namespace kavrell
