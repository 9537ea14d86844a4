// An engine's archive passwords from the user's session: installs, for the whole
// process, the keychain requester that asks the activity monitor through the
// switchboard on behalf of the command the engine serves. Engine processes call it at
// start-up; other programs reach the user's keychain themselves.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

void installEngineKeychainRequests();

// The identifier of the command this engine process serves; none outside an engine.
std::optional<std::string> servedCommandIdentifier();

}  // namespace kavrell
