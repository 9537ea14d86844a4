#include "ipc/ServiceSockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "foundation/KLException.h"
#include "platform/UnixSocket.h"
#include "platform/UserFolders.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// How long a left-over socket is given to answer before it counts as stale.
constexpr auto kStaleSocketProbe = 2s;

[[noreturn]] void notSafe(const std::string& folder) {
  throw KLException(KLException::Security, "runtime folder is not safe").setStrPath(folder);
}

void checkFolder(int fd, const std::string& path, uid_t owner) {
  struct stat info;
  if (::fstat(fd, &info) != 0) throw KLException::ioErrnoWithReason("cannot read runtime folder").setStrPath(path);
  if (!S_ISDIR(info.st_mode) || info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH))) notSafe(path);
}

// The path by which bind and connect reach name inside the open folder without walking
// the folder's path again.
std::string pathThrough(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

bool isSystemFolder(const ServiceAddress& address) {
  return address.folder == localRootFolder() + "/run/kavrell";
}

bool isAnonymousEndpoint(const std::string& name) { return name.starts_with(kAnonymousEndpointPrefix); }

// The last names of the paths that sockets of this system are bound to, from the kernel's
// table (each path is the end of its line); none when the table cannot be read.
std::optional<std::set<std::string>> boundSocketNames() {
  std::ifstream table("/proc/net/unix");
  if (!table) return std::nullopt;
  std::set<std::string> names;
  std::string line;
  while (std::getline(table, line)) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos) names.insert(line.substr(slash + 1));
  }
  return names;
}

// The entries of the open folder whose names mark anonymous endpoints.
std::vector<std::string> anonymousEndpointNames(int folder) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    if (isAnonymousEndpoint(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

// Whether the socket refuses connections: nothing listens on it. Root asks with the
// rights of the folder's owner, so a name swapped for a link leads it nowhere the owner
// could not go.
bool refusesConnections(int folder, const std::string& name, uid_t folderOwner) {
  std::optional<uid_t> asUser;
  if (::geteuid() == 0 && folderOwner != 0) asUser = folderOwner;
  OwnedDescriptor probe =
      UnixSocket::connectTo(pathThrough(folder, name), UnixSocket::Clock::now() + kStaleSocketProbe, asUser);
  return !probe.valid() && errno == ECONNREFUSED;
}

}  // namespace

uid_t systemServiceOwner() {
  std::string root = localRootFolder();
  if (root.empty()) return 0;
  struct stat info;
  return ::stat(root.c_str(), &info) == 0 ? info.st_uid : 0;
}

std::string userRuntimeFolder(uid_t user) {
  if (environmentIsTrusted(ProcessCredentials::current(), user)) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
  }
  return localRootFolder() + "/run/user/" + std::to_string(user);
}

ServiceAddress ServiceAddress::system(const std::string& serviceName) {
  uid_t owner = systemServiceOwner();
  return {localRootFolder() + "/run/kavrell", serviceName, owner, owner};
}

ServiceAddress ServiceAddress::user(const std::string& serviceName, uid_t user, std::optional<uid_t> server) {
  return {userRuntimeFolder(user) + "/kavrell", serviceName, server.value_or(user), user};
}

OwnedDescriptor openServiceFolder(const ServiceAddress& address) {
  std::string parentPath = address.folder.substr(0, address.folder.rfind('/'));
  std::string leaf = address.folder.substr(address.folder.rfind('/') + 1);
  bool system = isSystemFolder(address);
  // The system's run folder is made when missing; a user's runtime folder must exist.
  OwnedDescriptor parent(system ? openFolderMakingMissing(parentPath, 0755) : openFolder(parentPath));
  if (!parent.valid()) notSafe(parentPath);
  if (!system) {
    // The runtime folder itself: the user's or root's, and nobody else's to write in.
    struct stat info;
    if (::fstat(parent.get(), &info) != 0 || (info.st_uid != address.folderOwner && info.st_uid != 0) ||
        (info.st_mode & (S_IWGRP | S_IWOTH))) {
      notSafe(parentPath);
    }
  }
  mode_t mode = system ? 0755 : 0700;
  int made = makeFolder(parent.get(), leaf, mode, true,
                        ::geteuid() == address.folderOwner ? uid_t(-1) : address.folderOwner);
  if (made != 0 && made != EEXIST) {
    throw KLException::ioErrnoWithReason("cannot make runtime folder").setPOSIXErr(made).setStrPath(address.folder);
  }
  OwnedDescriptor folder(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) notSafe(address.folder);
  checkFolder(folder.get(), address.folder, address.folderOwner);
  return folder;
}

size_t removeStaleEndpointSockets(int folder, uid_t folderOwner) {
  const std::optional<std::set<std::string>> bound = boundSocketNames();
  if (!bound) return 0;
  size_t removed = 0;
  for (const std::string& name : anonymousEndpointNames(folder)) {
    struct stat info;
    if (bound->count(name) || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(info.st_mode) || !refusesConnections(folder, name, folderOwner)) {
      continue;
    }
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

OwnedDescriptor listenAtServiceAddress(const ServiceAddress& address, mode_t mode) {
  OwnedDescriptor folder = openServiceFolder(address);
  // Crashed processes leave their endpoints' sockets behind, and nothing else removes them.
  if (isAnonymousEndpoint(address.name)) removeStaleEndpointSockets(folder.get(), address.folderOwner);
  std::string socketPath = pathThrough(folder.get(), address.name);
  struct stat info;
  if (::fstatat(folder.get(), address.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode) || info.st_uid != address.owner) notSafe(address.path());
    OwnedDescriptor probe = UnixSocket::connectTo(socketPath, UnixSocket::Clock::now() + kStaleSocketProbe);
    if (probe.valid() || errno != ECONNREFUSED) {
      throw KLException(KLException::IPC, "service already running").setStrPath(address.path());
    }
    if (::unlinkat(folder.get(), address.name.c_str(), 0) != 0 && errno != ENOENT) {
      throw KLException::ioErrnoWithReason("cannot remove stale socket").setStrPath(address.path());
    }
  }
  OwnedDescriptor listener = UnixSocket::listenAt(socketPath, mode);
  if (!listener.valid()) {
    throw KLException::ioErrnoWithReason("cannot listen").setStrPath(address.path());
  }
  return listener;
}

}  // namespace kavrell
