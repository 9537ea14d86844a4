// SocketEndpoint: an endpoint handed from one program to another (a listener's socket
// that the receiver may connect to), and how it travels as a message argument
// (MessageEndpoint: its name, whose folder it lies in, and who serves it).
#pragma once

#include <memory>
#include <string>

#include "ipc/ComponentProtocols.h"
#include "ipc/ProtocolBinding.h"
#include "ipc/ServiceSockets.h"

namespace kavrell {

class SocketEndpoint : public ComponentEndpoint {
 public:
  explicit SocketEndpoint(ServiceAddress address) : address_(std::move(address)) {}
  const ServiceAddress& address() const { return address_; }
  std::string description() const { return address_.path(); }

 private:
  ServiceAddress address_;
};

template <>
struct MessageArgument<std::shared_ptr<ComponentEndpoint>> {
  static PlistValue encode(const std::shared_ptr<ComponentEndpoint>& endpoint) {
    if (!endpoint) return {};
    const auto* socket = dynamic_cast<const SocketEndpoint*>(endpoint.get());
    if (!socket) throw KLException(KLException::Bug, "endpoint of another kind sent");
    const ServiceAddress& address = socket->address();
    return PlistValue(PlistObjectRef(std::make_shared<MessageEndpoint>(address.name, address.folderOwner, address.owner)));
  }
  static std::shared_ptr<ComponentEndpoint> decode(const PlistValue& value, Message& message) {
    if (value.isNone()) return nullptr;
    const auto* object = value.object();
    const auto* endpoint = object ? dynamic_cast<const MessageEndpoint*>(object->get()) : nullptr;
    if (!endpoint) message_argument_detail::mismatch();
    uid_t owner = endpoint->owner();
    uid_t folderUser = endpoint->folderUser();
    if (!message.isReply()) {
      // A caller's own endpoint: it serves it, in its own folder unless it is root.
      if (!message.senderUser) message_argument_detail::mismatch();
      owner = *message.senderUser;
      if (owner != 0) folderUser = owner;
    }
    return std::make_shared<SocketEndpoint>(ServiceAddress::user(endpoint->name(), folderUser, owner));
  }
};

}  // namespace kavrell
