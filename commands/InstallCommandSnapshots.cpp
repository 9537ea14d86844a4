/*
 * Finds and removes the empty mount folders left in one base directory. The base and the mount
 * folder inside it are opened once, and their descriptors are passed on to each check and removal.
 * Names are listed before anything is removed, then judged one by one; only those that pass are
 * removed and yield an outcome. The mount folder itself comes last, and is kept if an entry was
 * spared or failed to go.
 */
#include "commands/InstallCommandSnapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ItemRemoval.h"
#include "platform/OwnedDescriptor.h"
#include "processing/CaptureSnapshot.h"

namespace kavrell {

namespace {

bool ownedByRootOrMember(const struct stat& st, uid_t member) { return st.st_uid == 0 || st.st_uid == member; }

// Names of the folder's entries; empty when it cannot be read.
std::vector<std::string> entriesOf(int folderFd) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(folderFd));
  if (!listing) return names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// An empty plain folder of root or the member, on the same mount as its holder.
bool isStaleMountFolder(int holderFd, const struct stat& holder, const std::string& name, uid_t member) {
  // O_NOFOLLOW with O_DIRECTORY makes links and plain files fail to open, so they count as not
  // stale. The checks below then ask the opened folder, not its name.
  OwnedDescriptor folder(::openat(holderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return false;
  // A device number unlike the holder's shows another file system mounted here.
  if (!ownedByRootOrMember(st, member) || st.st_dev != holder.st_dev) return false;
  return entriesOf(folder.get()).empty();
}

MountFolderOutcome removeEntry(int folderFd, const std::string& folderPath, const std::string& name) {
  int error = removeItemAt(folderFd, folderPath, name);
  // ENOENT counts as removed: the entry vanished after it was listed.
  return {folderPath + "/" + name, error == ENOENT ? 0 : error};
}

}  // namespace

std::vector<MountFolderOutcome> sweepMountFolderBase(const std::string& base, uid_t member) {
  std::vector<MountFolderOutcome> outcomes;
  OwnedDescriptor baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd.valid()) return outcomes;
  // For "/" the base is dropped, so the path does not begin with two slashes.
  const std::string folderPath = (base == "/" ? "" : base) + "/" + CaptureSnapshot::kMountFolderName;
  OwnedDescriptor folder(
      ::openat(baseFd.get(), CaptureSnapshot::kMountFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return outcomes;
  // A folder someone else made or may change is not the captures' own.
  if (!ownedByRootOrMember(st, member) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return outcomes;
  bool anyLeft = false;
  for (const std::string& name : entriesOf(folder.get())) {
    if (!isStaleMountFolder(folder.get(), st, name, member)) {
      anyLeft = true;
      continue;
    }
    outcomes.push_back(removeEntry(folder.get(), folderPath, name));
    anyLeft = anyLeft || outcomes.back().error != 0;
  }
  if (!anyLeft && entriesOf(folder.get()).empty()) {
    outcomes.push_back(removeEntry(baseFd.get(), base == "/" ? "" : base, CaptureSnapshot::kMountFolderName));
  }
  return outcomes;
}

}  // namespace kavrell
