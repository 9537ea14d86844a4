// Where the sockets of the system's services lie, and the checks that make a folder or a
// left-over socket safe to use.
//   system service "com.kavrell.X"  <local root>/run/kavrell/com.kavrell.X
//                                   (folder owned by root, 0755; socket 0666: the peer
//                                   check at accept decides who is served)
//   per-user service <name>          <runtime folder>/kavrell/<name> (folder 0700, the user's)
// A process acting for itself takes its runtime folder from XDG_RUNTIME_DIR; any other
// (root working for a user among them) takes <local root>/run/user/<uid>, never its
// environment. Where a stand-in local root is set (tests), the owner of that folder takes
// root's place as the owner of system services.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

// A socket's place: its folder, its name there, the user that must own the socket (and
// that a caller expects to find serving) and the user that must own the folder.
struct ServiceAddress {
  std::string folder;
  std::string name;
  uid_t owner = 0;
  uid_t folderOwner = 0;

  std::string path() const { return folder + "/" + name; }

  static ServiceAddress system(const std::string& serviceName);
  // In the per-user folder of user, served by user, or by server (root serving in the
  // folder of the user it works for).
  static ServiceAddress user(const std::string& serviceName, uid_t user, std::optional<uid_t> server = std::nullopt);
};

// The name of every anonymous endpoint's socket begins with this; the rest is random.
inline constexpr const char* kAnonymousEndpointPrefix = "endpoint.";

// The user that owns system services: root, or the owner of a stand-in local root.
uid_t systemServiceOwner();
// The runtime folder of user, as this process may find it.
std::string userRuntimeFolder(uid_t user);

// Opens (making it when missing, with the owner's mode) the folder of address and checks
// it: owned by address.folderOwner and writable by nobody else. Raises "Security" "runtime folder
// is not safe" otherwise (also when the runtime folder holding it is not).
OwnedDescriptor openServiceFolder(const ServiceAddress& address);

// Listens at address with mode, in a folder checked as above. A socket left there is
// replaced only when it has the expected owner and nothing answers on it; raises "IPC"
// "service already running" when something does, "Security" "runtime folder is not safe"
// for anything else in its place. An anonymous endpoint first clears its folder of the
// endpoint sockets that processes gone without their clean-up left behind (see below).
OwnedDescriptor listenAtServiceAddress(const ServiceAddress& address, mode_t mode);

// Removes from the open service folder the anonymous endpoints' sockets that no process
// serves any more: bound by no socket of this system (one between its bind and its
// listen is bound already) and refusing connections. Probes run with the folder owner's
// rights where root runs them; nothing else in the folder is touched. Answers how many
// were removed; does nothing when the system's table of bound sockets cannot be read.
size_t removeStaleEndpointSockets(int folder, uid_t folderOwner);

}  // namespace kavrell
