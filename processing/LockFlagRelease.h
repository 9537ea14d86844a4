// LockFlagRelease: the one rule by which a restore may lift an item's immutable and
// append-only flags so that it can replace or delete it: only a privileged process
// (Linux keeps those flags for CAP_LINUX_IMMUTABLE), and only for an item that carries
// them. The item is reached by path without following a final link (links carry no
// flags). Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kavrell {

// Clears the lock flags of the item at `path` when the rule allows it; true when it had
// some and they are gone.
bool releaseLockFlags(const std::string& path);
// The same for an item whose flag word `flags` was read already.
bool releaseLockFlags(const std::string& path, uint32_t flags);

}  // namespace kavrell
