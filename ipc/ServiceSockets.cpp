#include "ipc/ServiceSockets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

OwnedDescriptor listenAtServiceAddress(const ServiceAddress& address, mode_t mode) {
  OwnedDescriptor folder = openServiceFolder(address);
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
