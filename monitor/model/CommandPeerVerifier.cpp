/*
 * Ties a command identifier to a live process in steps, each relying on the one before. The
 * identifier gives a process number, the lookup gives the socket published under that name, and
 * the kernel's record of who serves that socket must agree with both the number and the user.
 * Last, that process's program is compared with the engine paths resolved at construction. The
 * first check that fails ends the sequence, and its reason is the answer.
 */
#include "monitor/model/CommandPeerVerifier.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ipc/KLSwitchboardConnection.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/SocketEndpoint.h"
#include "monitor/model/SessionRequest.h"
#include "platform/InstalledLayout.h"
#include "platform/UnixSocket.h"

namespace kavrell {

namespace {

// The link /proc/<pid>/exe gives a path free of symbolic links, so engine paths must be resolved
// the same way before the two can be compared as strings.
std::optional<std::string> realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

CommandPeerVerifier::CommandPeerVerifier(EndpointLookup lookup, uid_t user, std::vector<std::string> enginePaths,
                                         std::chrono::milliseconds connectLimit)
    : lookup_(std::move(lookup)), user_(user), connectLimit_(connectLimit) {
  for (const auto& path : enginePaths) {
    // A path that does not resolve is left out. If none resolves, no readable program can match.
    if (auto real = realPathOf(path)) enginePaths_.push_back(*real);
  }
}

CommandPeerVerifier::EndpointLookup CommandPeerVerifier::switchboardLookup() {
  return [](const std::string& name) -> std::optional<PublishedEndpoint> {
    auto connection = KLSwitchboardConnection::shared();
    if (!connection) return std::nullopt;
    try {
      // An endpoint of another kind has no socket path to connect to, so it counts as not
      // published.
      auto endpoint = std::dynamic_pointer_cast<SocketEndpoint>(connection->endpointForName(name));
      if (!endpoint) return std::nullopt;
      return PublishedEndpoint{endpoint->address().path(), endpoint->address().folderOwner};
    } catch (const std::exception&) {
      // A failing switchboard call becomes a missing endpoint, so refusal() answers with a reason
      // and does not throw.
      return std::nullopt;
    }
  };
}

std::vector<std::string> CommandPeerVerifier::installedEnginePaths() {
  std::vector<std::string> paths;
  if (auto engine = InstalledLayout::current().find("kavrell")) paths.push_back(*engine);
  paths.push_back(engineCopyPath());
  return paths;
}

std::optional<std::string> CommandPeerVerifier::executableOf(pid_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no closing zero, so the string is built from the returned length.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  return std::string(target, size_t(length));
}

std::optional<std::string> CommandPeerVerifier::refusal(const std::string& commandID) const {
  const auto pid = session_request::processOfCommandIdentifier(commandID);
  if (!pid) return "not a command identifier";
  const auto endpoint = lookup_(commandID);
  if (!endpoint) return "not published in this user's switchboard";
  if (endpoint->folderOwner != user_) return "published for another user";
  // The limit covers the connect alone; time spent in the lookup is not taken from it.
  const auto deadline = UnixSocket::Clock::now() + connectLimit_;
  OwnedDescriptor socket = UnixSocket::connectTo(endpoint->socketPath, deadline);
  if (!socket.valid()) return "its endpoint does not answer";
  const auto peer = UnixSocket::peerCredentials(socket.get());
  if (!peer) return "its endpoint shows no peer";
  // For an identifier ending in 4321, a socket served by process 4400 is refused here, whatever
  // program that process runs.
  if (peer->pid != *pid) return "its endpoint is served by another process";
  if (peer->uid != user_ && peer->uid != 0) return "its endpoint is served by another user";
  // The connection keeps the peer's socket, so the process the id names is still the one
  // that serves it while its program is read.
  const auto executable = executableOf(peer->pid);
  // A root process's program is hidden from the user; root is trusted with everything
  // already, and its endpoint lies in this user's folder, so it works for this user.
  const bool hiddenRootProgram = !executable && peer->uid == 0 && errno == EACCES;
  const bool isEngine =
      executable && std::find(enginePaths_.begin(), enginePaths_.end(), *executable) != enginePaths_.end();
  if (!isEngine && !hiddenRootProgram) return "its process is not the installed engine";
  const auto again = UnixSocket::peerCredentials(socket.get());
  // Signal 0 tests for existence without sending anything. Only ESRCH means gone: a root process
  // answers EPERM to an ordinary user and still counts as alive.
  if (!again || again->pid != peer->pid || (::kill(peer->pid, 0) != 0 && errno == ESRCH)) return "its process went away";
  return std::nullopt;
}

}  // namespace kavrell
