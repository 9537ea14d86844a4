/*
 * Declares the protocol a command uses to ask a listener service for its listener, and serves such
 * a service by checking, decoding and answering each call.
 */
#include "ipc/ListenerConnectionMessaging.h"

#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/ComponentProtocolDeclarations.h"

namespace kavrell {

const ProtocolDeclaration& listenerConnectionMessagingProtocol() {
  // Built once on first use and never destroyed, so references to it stay valid even during exit.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "ListenerConnectionMessaging", {&componentMessagingProtocol(), &commandListenerServiceProviderProtocol()}, {});
  return protocol;
}

ExportedObject listenerServiceExport(std::shared_ptr<CommandListenerService> service) {
  // The block holds the service by shared_ptr and so keeps it alive as long as the export.
  return ExportedObject{
      &listenerConnectionMessagingProtocol(), [service](Message& call, const MessageReply& reply) {
        if (call.method == "barrierWithCompletion") {
          reply({});
          return;
        }
        if (call.method != "queryListenerForCommandIdentifier") throw KLException(KLException::IPC, "unknown method");
        if (call.arguments.size() != 2) throw KLException(KLException::IPC, "wrong arity of call");
        const std::string identifier = MessageArgument<std::string>::decode(call.arguments[0], call);
        const PlistDictionary info = MessageArgument<PlistDictionary>::decode(call.arguments[1], call);
        std::shared_ptr<CommandListener> listener = service->listenerForCommandIdentifier(identifier, info);
        std::shared_ptr<MessageConnection> via = call.origin;
        if (!via) return;
        // The service learns of the connection before the reply hands the listener over.
        if (listener) service->listenerWasHandedOut(*listener, via);
        // Without a listener the reply carries a null listener and roles 0.
        const uint32_t roles = listener ? listener->roles() : 0;
        reply(PlistArray{encodeArgument(listener, *via), encodeArgument(roles, *via)});
      }};
}

}  // namespace kavrell
