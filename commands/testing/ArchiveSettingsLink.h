// A command served on one end of a socket pair as an engine serves it
// (exportArchiveCommand), and the sending side of the settings on the other end.
#pragma once

#include <chrono>
#include <memory>

#include "commands/ArchiveCommandSettings.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/MessageConnection.h"
#include "platform/UnixSocket.h"
#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

struct ArchiveSettingsLink {
  std::shared_ptr<MessageConnection> engine;
  std::shared_ptr<MessageConnection> tool;
  explicit ArchiveSettingsLink(std::shared_ptr<CommandMessaging> command) {
    auto [a, b] = UnixSocket::pair();
    engine = MessageConnection::make(std::move(a), "engine");
    engine->setRootObject(exportArchiveCommand(std::move(command)));
    engine->start();
    tool = MessageConnection::make(std::move(b), "tool");
    tool->allowClasses(archiveCommandProtocol().classes());
    tool->start();
  }
  ~ArchiveSettingsLink() {
    tool->close();
    engine->close();
  }
  // Every setting sent before has been carried out.
  void barrier() {
    tool->callSync(0, *componentMessagingProtocol().method("barrierWithCompletion"), {}, std::chrono::seconds(30));
  }
  bool engineCloses() {
    return waitUntil([this] { return engine->isClosed(); }, std::chrono::seconds(30));
  }
};

}  // namespace kavrell::testing
