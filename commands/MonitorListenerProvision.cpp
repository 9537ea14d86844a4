/*
 * Installs two process-wide hooks for reaching the monitor's published service: one makes a
 * listener connection on behalf of a command, the other a separate connection that calls back when
 * it is invalidated. Both answer nullptr if connecting fails.
 */
#include "commands/MonitorListenerProvision.h"

#include "commands/Command.h"
#include "commands/SessionPeerWatch.h"
#include "ipc/KLConnection.h"
#include "ipc/ListenerXPCConnection.h"
#include "ipc/MetadataPorterService.h"
#include "ipc/MonitorProtocolDeclarations.h"

namespace kavrell {

namespace {

// A connection of its own to the monitor: it breaks when the monitor's process ends.
std::shared_ptr<void> watchMonitor(std::function<void()> lost) {
  auto connection = std::make_shared<KLPublishedConnection>(kMonitorPublishedName, sharedSwitchboardEndpointLookup(),
                                                            monitoringProtocol());
  // Set before connecting, so that a connection lost at once still reports it.
  connection->setInvalidationHandler(std::move(lost));
  connection->connect();
  if (!connection->connected()) return nullptr;
  return connection;
}

}  // namespace

void installMonitorListenerProvision() {
  // Built from the command's own process identifier and request info, so each command gets its own
  // connection.
  Command::setMonitorListenerProvider([](Command& command) -> std::shared_ptr<ListenerConnection> {
    auto connection =
        ListenerXPCConnection::make(kMonitorPublishedName, command.processIdentifier(), command.listenerRequestInfo());
    if (!connection->connect()) return nullptr;
    return connection;
  });
  setSessionPeerWatcher(watchMonitor);
}

}  // namespace kavrell
