/*
 * The path is built anew on each call by appending a fixed ending to what localRootFolder answers
 * then.
 */
#include "ipc/PrivilegedPaths.h"

#include "platform/UserFolders.h"

namespace kavrell {

std::string engineCopyPath() { return localRootFolder() + "/opt/kavrell/libexec/kavrell"; }

std::string engineDigestPath() { return localRootFolder() + "/var/lib/kavrell/engine.sha256"; }

std::string hoistSocketPath() { return localRootFolder() + "/run/kavrell/com.kavrell.hoist"; }

}  // namespace kavrell
