// The coded form of installable components, as they travel from a client to the
// install command of a root engine: one property-list dictionary per component, its
// kind under "class" and its fields under the keys of each kind (base: "display",
// "path_abs", "uninstall"; items: "bundle", "component", "rsrcName"; executables:
// "!slink", "!hlink", "suid"; services: "service", "machService", "version", "worker";
// systemd services: "lsdomain", "installProps"; shared system services: "memberID",
// "programArgsPreamble"). The hoist's description is fixed: only its member and
// "uninstall" travel. Post-install handlers, clean-up lists and results never travel.
//
// Decoding reads outside input for root, so it admits only what the root installer
// would do anyway: every key of a known type and range, no unknown kind or key, no
// set-user-ID, an install folder beneath the system folders (SystemFolders), a
// resource that, when present, is root's alone, a service identifier usable as a unit
// name, text without control characters (it ends up in unit files), preamble words
// that cannot read as member ids, and no member id but the caller's own. Refusals
// raise "Security" (naming the key), malformed values "IPC". Reentrant.
#pragma once

#include <sys/types.h>

#include <vector>

#include "ipc/InstallComponent.h"
#include "ipc/ProtocolDeclaration.h"
#include "platform/PlistValue.h"

namespace kavrell {

struct InstallComponentDecoding {
  // The user the decoding engine works for: the only member a shared service may name.
  uid_t member = 0;
};

PlistDictionary encodeInstallComponent(const InstallComponent& component);
PlistArray encodeInstallComponents(const std::vector<InstallComponentRef>& components);

InstallComponentRef decodeInstallComponent(const PlistValue& coded, const InstallComponentDecoding& rules);
std::vector<InstallComponentRef> decodeInstallComponents(const PlistValue& coded,
                                                         const InstallComponentDecoding& rules);

// The install command's messages: CommandMessaging and setInstallParameters(dictionary).
const ProtocolDeclaration& installCommandMessagingProtocol();

}  // namespace kavrell
