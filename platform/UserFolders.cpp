/*
 * Works out library folders from the environment or the user database, and opens or makes folders
 * by walking a path one descriptor at a time. The location functions ask environmentIsTrusted
 * before they read a variable; the user's folders then fall back on the home folder and at last on
 * the place of the running program. openFolder and openFolderMakingMissing share walkFolders and
 * openStep, so the same rule about links holds for both. The one piece of shared state is
 * keptLocalRoot, which must be set before the process changes its ids and before other threads
 * start.
 */
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kavrell {

namespace {

std::optional<std::string> absoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are ignored, as the base-directory convention asks.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> homeFolderOf(uid_t user) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return std::nullopt;
}

bool mayTrustEnvironmentOfThisProcess(uid_t forUser) {
  return environmentIsTrusted(ProcessCredentials::current(), forUser);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> libraryOfInstalledProgram() {
  // Worked out on the first call and kept for the life of the process, the answer "none" included.
  static const std::optional<std::string> library = []() -> std::optional<std::string> {
    char buffer[4096];
    // readlink writes no terminating NUL, so the string is built from the length it returns.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::nullopt;
    std::string program(buffer, size_t(length));
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !(info.st_mode & S_ISUID)) return std::nullopt;
    // For /srv/Library/Application Support/Kavrell/tool, folder ends in Kavrell, support in
    // Application Support, and the answer is /srv/Library. A library directly at "/" is refused
    // below.
    std::string folder = dirName(program);
    std::string support = dirName(folder);
    if (baseName(folder) != "Kavrell" || baseName(support) != "Application Support") return std::nullopt;
    std::string libraryPath = dirName(support);
    if (libraryPath == "/") return std::nullopt;
    return libraryPath;
  }();
  return library;
}

// Names of an absolute path, without empty ones and ".".
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(at, slash - at);
    // "/a//./b/" gives "a" and "b". A ".." is kept as a name and opened like the others, so it
    // leads to the real parent of the folder reached so far.
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = slash + 1;
  }
  return names;
}

}  // namespace

ProcessCredentials ProcessCredentials::current() {
  return ProcessCredentials{::getuid(), ::geteuid(), ::getgid(), ::getegid(), ::getauxval(AT_SECURE) != 0};
}

bool environmentIsTrusted(const ProcessCredentials& process, uid_t forUser) {
  // Group ids count as much as user ids: a set-group-id program fails here even when its user ids
  // agree.
  return !process.secureExecution && process.realUser == process.effectiveUser &&
         process.realGroup == process.effectiveGroup && forUser == process.effectiveUser;
}

std::optional<std::string> userDataFolder(std::optional<uid_t> forUser) {
  uid_t user = forUser.value_or(::geteuid());
  if (mayTrustEnvironmentOfThisProcess(user)) {
    if (auto data = absoluteEnvironment("XDG_DATA_HOME")) return *data;
  }
  if (auto home = homeFolderOf(user)) return *home + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> userLibraryFolder(std::optional<uid_t> forUser) {
  uid_t user = forUser.value_or(::geteuid());
  if (auto data = userDataFolder(user)) return *data + "/kavrell/Library";
  // The running program's location says something about the effective user only, so another user
  // without a home folder gets none.
  if (user == ::geteuid()) return libraryOfInstalledProgram();
  return std::nullopt;
}

namespace {
// Set once at start, before other threads exist; never freed.
const std::string* keptLocalRoot = nullptr;
}  // namespace

void keepLocalRootOfThisProcess() {
  // localRootFolder still reads the environment here because keptLocalRoot is null until the
  // assignment. An empty root is kept too, so later calls do not look at the variable again.
  if (!keptLocalRoot) keptLocalRoot = new std::string(localRootFolder());
}

std::string localRootFolder() {
  if (keptLocalRoot) return *keptLocalRoot;
  if (!mayTrustEnvironmentOfThisProcess(::geteuid())) return std::string();
  return absoluteEnvironment("KAVRELL_LOCAL_ROOT").value_or(std::string());
}

std::string localLibraryFolder() { return localRootFolder() + "/var/lib/kavrell/Library"; }

namespace {

// Opens the folder name inside the open folder current. A symbolic link is followed only
// when its owner could not have been another user.
int openStep(int current, const std::string& name, uid_t self) {
  // With O_NOFOLLOW and O_DIRECTORY together a link can fail as ENOTDIR instead of ELOOP, so both
  // codes lead to the look at the entry itself.
  int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    struct stat link {};
    if (::fstatat(current, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      if (link.st_uid == 0 || link.st_uid == self) {
        next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else {
        errno = ELOOP;
      }
    } else {
      errno = ENOTDIR;
    }
  }
  return next;
}

// Walks an absolute path from "/" one name at a time, step(current, name) opening each
// next folder. Answers the last folder, or -1 with errno.
template <class Step>
int walkFolders(const std::string& path, Step step) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int current = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return -1;
  for (const std::string& name : namesOf(path)) {
    int next = step(current, name);
    // close may overwrite errno, so the step's error is saved first. The parent is closed whether
    // or not the step succeeded, which leaves one descriptor open at a time; for the path "/" the
    // loop does not run and the root's own descriptor is returned.
    int err = errno;
    ::close(current);
    if (next < 0) {
      errno = err;
      return -1;
    }
    current = next;
  }
  return current;
}

}  // namespace

int openFolder(const std::string& path) {
  const uid_t self = ::geteuid();
  return walkFolders(path, [self](int current, const std::string& name) { return openStep(current, name, self); });
}

int makeFolder(int parent, const std::string& name, mode_t mode, bool applyMode, uid_t owner, gid_t group) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) return errno;
  // Mode and owner are changed through this descriptor and not by name, so a link put in the
  // folder's place makes the open fail instead of being followed.
  int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = folder < 0 ? errno : 0;
  // mkdirat reduces mode by the umask: 0751 under umask 077 becomes 0700, and fchmod restores
  // 0751. It comes before fchown, while the process still owns the folder.
  if (!err && applyMode && ::fchmod(folder, mode) != 0) err = errno;
  if (!err && (owner != uid_t(-1) || group != gid_t(-1)) && ::fchown(folder, owner, group) != 0) err = errno;
  if (folder >= 0) ::close(folder);
  // Only a folder this call made and could open is taken away again.
  if (err && folder >= 0) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  return err;
}

int openFolderMakingMissing(const std::string& path, mode_t mode) {
  const uid_t self = ::geteuid();
  return walkFolders(path, [self, mode](int current, const std::string& name) {
    int next = openStep(current, name, self);
    if (next < 0 && errno == ENOENT) {
      int err = makeFolder(current, name, mode);
      // EEXIST means that something appeared under this name after the failed open. It is opened
      // through openStep again, so a link that turned up there meets the same owner rule.
      if (err == 0 || err == EEXIST) {
        next = openStep(current, name, self);
      } else {
        errno = err;
      }
    }
    return next;
  });
}

}  // namespace kavrell
