// Two ends of a socket pair for protocol tests: one serves an object, the other calls it
// (allowed the classes of the caller's protocol). Both are closed when the pair goes.
#pragma once

#include <chrono>
#include <memory>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/MessageConnection.h"

namespace kavrell::testing {

struct ConnectionPair {
  std::shared_ptr<MessageConnection> server;
  std::shared_ptr<MessageConnection> client;
  ConnectionPair(ExportedObject root, const ProtocolDeclaration& protocol) {
    auto [a, b] = UnixSocket::pair();
    server = MessageConnection::make(std::move(a), "server");
    server->setRootObject(std::move(root));
    server->start();
    client = MessageConnection::make(std::move(b), "client");
    client->allowClasses(protocol.classes());
    client->start();
  }
  ~ConnectionPair() {
    client->close();
    server->close();
  }
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;
  // A round trip: every call sent before it has been handled, every reply delivered.
  void barrier() {
    client->callSync(0, *componentMessagingProtocol().method("barrierWithCompletion"), {}, std::chrono::seconds(5));
  }
};

}  // namespace kavrell::testing
