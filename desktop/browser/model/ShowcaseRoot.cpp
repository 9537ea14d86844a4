#include "desktop/browser/model/ShowcaseRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/ItemRemoval.h"

namespace kavrell {

namespace {

// Enough attempts that only a folder where mkdir keeps failing ends them.
constexpr int kCreationAttempts = 1000;

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Roots made by this process, kept until the quit removes them.
std::vector<std::shared_ptr<ShowcaseRoot>>& registry() {
  static std::vector<std::shared_ptr<ShowcaseRoot>> roots;
  return roots;
}

uint32_t randomNumber() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) {
    // Without the kernel's source the name is still unique: mkdir refuses a taken one.
    static std::atomic<uint32_t> fallback{static_cast<uint32_t>(::getpid()) * 2654435761u};
    value = fallback.fetch_add(0x9e3779b9u);
  }
  return value;
}

std::string rootName(uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%s.%08x", ShowcaseRoot::kPrefix, number);
  return name;
}

void logRemovalFailure(const std::string& path, int error) {
  auto line = Logr::log(kLogCaution, "Could not remove the preview folder " + path);
  Logr::log(kLogDetails, line, "Error", PlistValue(std::string(std::strerror(error))));
}

// Opens `name` in the folder `folderFd` as a folder without following a link, or -1.
int openFolderAt(int folderFd, const std::string& name) {
  return ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the leftover root `name` (opened as `fd`) may go: this user's folder that no
// process holds locked. The lock taken here stays while the caller removes it.
bool isLeftoverRoot(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

ShowcaseRoot::ShowcaseRoot(Private, std::string temporaryFolder, std::string path, int lockFd)
    : temporaryFolder_(std::move(temporaryFolder)), path_(std::move(path)), lockFd_(lockFd) {}

ShowcaseRoot::~ShowcaseRoot() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::shared_ptr<ShowcaseRoot> ShowcaseRoot::make(const std::string& temporaryFolder) {
  const int folderFd = ::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    throw KLException(KLException::IO, "cannot open the temporary folder").setPOSIXErr(errno, "open").setStrPath(temporaryFolder);
  }
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreationAttempts && error == EEXIST; ++attempt) {
    const std::string name = rootName(randomNumber());
    if (::mkdirat(folderFd, name.c_str(), 0700) != 0) {
      error = errno;
      continue;
    }
    // Locked at once, so that a sweep by a client starting meanwhile leaves it alone.
    const int lockFd = openFolderAt(folderFd, name);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      error = errno;
      if (lockFd >= 0) ::close(lockFd);
      ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
      break;
    }
    ::close(folderFd);
    auto root = std::make_shared<ShowcaseRoot>(Private{}, temporaryFolder, temporaryFolder + "/" + name, lockFd);
    std::lock_guard<std::mutex> guard(registryMutex());
    registry().push_back(root);
    return root;
  }
  ::close(folderFd);
  throw KLException(KLException::IO, "cannot create the preview folder").setPOSIXErr(error, "mkdirat").setStrPath(temporaryFolder);
}

bool ShowcaseRoot::isRootName(const std::string& name) {
  const std::string prefix = std::string(kPrefix) + ".";
  if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789abcdefABCDEF", prefix.size()) == std::string::npos;
}

bool ShowcaseRoot::remove() {
  if (removed_) return false;
  removed_ = true;
  const std::string name = path_.substr(temporaryFolder_.size() + 1);
  const int status = removeItemBeneath(temporaryFolder_, name, [](const ItemRemovalProblem& problem) {
    logRemovalFailure(problem.path, problem.error);
    return true;  // remove what can be removed
  });
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  return status == 0;
}

size_t ShowcaseRoot::removeRootsOfThisProcess() {
  std::vector<std::shared_ptr<ShowcaseRoot>> roots;
  {
    std::lock_guard<std::mutex> guard(registryMutex());
    roots.swap(registry());
  }
  size_t removed = 0;
  for (const auto& root : roots) removed += root->remove() ? 1 : 0;
  return removed;
}

size_t ShowcaseRoot::removeLeftoverRoots(const std::string& temporaryFolder) {
  const int folderFd = ::open(temporaryFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return 0;
  std::vector<std::string> names;
  if (DIR* listing = ::fdopendir(::dup(folderFd))) {
    while (const dirent* entry = ::readdir(listing)) {
      if (isRootName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  size_t removed = 0;
  for (const auto& name : names) {
    const int fd = openFolderAt(folderFd, name);
    if (fd < 0) continue;  // gone meanwhile, a link, or no folder
    if (isLeftoverRoot(fd)) {
      const int status = removeItemAt(folderFd, temporaryFolder, name, [](const ItemRemovalProblem& problem) {
        logRemovalFailure(problem.path, problem.error);
        return true;
      });
      removed += status == 0 ? 1 : 0;
    }
    ::close(fd);
  }
  ::close(folderFd);
  return removed;
}

void ShowcaseRoot::removeLeftoverRootsOnce(const std::string& temporaryFolder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::lock_guard<std::mutex> guard(mutex);
  if (!swept.insert(temporaryFolder).second) return;
  removeLeftoverRoots(temporaryFolder);
}

}  // namespace kavrell
