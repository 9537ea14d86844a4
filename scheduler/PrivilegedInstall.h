// The scheduler's errands for root (power events, the snapshot sweep) go through the
// install command in a privileged engine; any thread.
#pragma once

#include <optional>

#include "foundation/KLException.h"
#include "platform/PlistValue.h"

namespace kavrell {

// Runs the install command with these parameters to its end: the exception that ended it
// or kept the engine from starting, none on success. Never raises.
std::optional<KLException> runPrivilegedInstall(const PlistDictionary& parameters);

}  // namespace kavrell
