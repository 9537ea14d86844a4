#include "commands/MonitorListenerProvision.h"

#include "commands/Command.h"
#include "ipc/ListenerXPCConnection.h"

namespace kavrell {

namespace {
constexpr const char* kMonitorServiceName = "com.kavrell.monitor";
}

void installMonitorListenerProvision() {
  Command::setMonitorListenerProvider([](Command& command) -> std::shared_ptr<ListenerConnection> {
    auto connection =
        ListenerXPCConnection::make(kMonitorServiceName, command.processIdentifier(), command.listenerRequestInfo());
    if (!connection->connect()) return nullptr;
    return connection;
  });
}

}  // namespace kavrell
