// ListenerConnectionMessaging: any listener service as a command's listener connection
// sees it: the barrier that proves the link, and the question for the listener of a
// command (CommandListenerServiceProvider), whose reply passes the listener by
// reference (CommandListenerMessaging on the same connection) with its roles. The tool's
// service (VarnixTooling) answers the same methods, so a command reaches either with it.
//
// listenerServiceExport serves a CommandListenerService under this protocol; the
// listener it hands out is told when the connection that asked for it goes away.
#pragma once

#include <memory>

#include "ipc/CommandListenerService.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

const ProtocolDeclaration& listenerConnectionMessagingProtocol();

// Serves service on a connection: barrierWithCompletion answers at once,
// queryListenerForCommandIdentifier answers with the service's listener for the command
// (none when it has none) and its roles.
ExportedObject listenerServiceExport(std::shared_ptr<CommandListenerService> service);

}  // namespace kavrell
