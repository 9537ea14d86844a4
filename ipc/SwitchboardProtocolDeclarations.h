// The switchboard's protocols as they cross a connection: VarnixSwitchboarding (publish,
// redact and look up endpoints; relay notifications), VarnixSwitchboarding_private (what
// each program's switchboard connection adds: its user and its observers) and
// SwitchboardSubscribing (served back by each program on its switchboard connection).
// The switchboard and its client bind their own interfaces to these declarations with
// ProtocolDispatcher and RemoteProxy; endpoints travel as std::shared_ptr<ComponentEndpoint>
// (ipc/SocketEndpoint.h), so a publisher's endpoint always carries the publisher's user as
// the switchboard saw it.
#pragma once

#include "ipc/ProtocolDeclaration.h"

namespace kavrell {

const ProtocolDeclaration& switchboardingProtocol();
const ProtocolDeclaration& switchboardingPrivateProtocol();
const ProtocolDeclaration& switchboardSubscribingProtocol();

}  // namespace kavrell
