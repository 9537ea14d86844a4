/*
 * Stores the items of a stack container as files and folders below a parent folder. Creating,
 * removing and listing reach a folder through openFolder, which goes down name by name, and then
 * act relative to its descriptor; moves use full paths through FileCalls. Changes are made on disk
 * first and the items in memory follow. Failures are raised as IO with the POSIX error, from which
 * translateException later recognizes a full disk. The contents of files pass through
 * StackURLContainerStream.
 */
#include "stacks/StackURLContainer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "platform/FileLocks.h"
#include "platform/FolderSync.h"
#include "platform/ItemRemoval.h"
#include "platform/OwnedDescriptor.h"
#include "stacks/StackURLContainerStream.h"

namespace kavrell {
namespace {

using Descriptor = OwnedDescriptor;

// Returns the exception instead of throwing it, so that a caller can add an explanation first. The
// error number is a parameter because some callers must save errno before a cleanup call can
// overwrite it.
KLException posixFailure(const std::string& reason, int err, const std::string& path, const std::string& call) {
  KLException e(KLException::IO, reason);
  e.setPOSIXErr(err, call);
  e.setStrPath(path);
  return e;
}

// One name of the container: never empty, ".", ".." or holding a slash, so that no
// derived path leaves the container.
bool isPlainName(const std::string& name) {
  // A NUL is refused as well: c_str() would end there for the system calls, which would then act
  // on a shorter name than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void checkPlainName(const std::string& name, const std::string& path) {
  if (!isPlainName(name)) throw KLException(KLException::IO, "invalid container item name").setStrPath(path);
}

// A relative path is joined to the working folder of this moment, so a later change of working
// folder does not move the container. In "/tmp", "a/b" becomes "/tmp/a/b".
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) throw KLException::ioErrnoWithReason("cannot get working folder");
  return std::string(cwd) + "/" + path;
}

// Empty pieces are dropped, so "a//b/" gives "a" and "b". An empty path gives no names, and
// openFolder then opens the parent folder itself.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

// A used-up quota counts as a full disk, although the volume itself may still have room.
bool isNoSpaceError(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

// Splits the path into a parent folder and the container's name without touching the disk:
// "/srv/stacks/Stack/" gives the parent "/srv/stacks" and the name "Stack". Trailing slashes go
// first, as the name would otherwise be empty. An empty path, "/" and paths ending in "." or ".."
// have no usable name and are refused.
std::shared_ptr<StackURLContainer> StackURLContainer::make(const std::string& containerPath, const std::string& stackID,
                                                       const std::string& repositoryID) {
  std::string path = containerPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!isPlainName(name)) {
    throw KLException(KLException::IO, "invalid container name").setStrPath(containerPath);
  }
  std::string parent = absolutePath(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
  if (parent.empty()) parent = "/";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent == "/") parent.clear();  // the root's items are "/<name>"
  return std::make_shared<StackURLContainer>(Private{}, parent, StackContainerIdentity{name, stackID, repositoryID});
}

std::string StackURLContainer::pathOfItem(const StackContainerItem& item) const {
  return parentPath_ + "/" + item.containerPath();
}

// A FUSE mount may have a network behind it, so it gets the default size even when it is reported
// as local. rfind with position 0 tests for the prefix: "fuse.sshfs" matches, while "fuseblk" does
// not and is judged by isLocal alone.
int64_t StackURLContainer::partSizeLimitForVolume(bool isLocal, const std::string& fileSystemType) {
  const bool fuse = fileSystemType.rfind("fuse.", 0) == 0 || fileSystemType == "fuse";
  return isLocal && !fuse ? kLocalPartSizeLimit : kDefaultPartSizeLimit;
}

// The caller owns the returned descriptor. The parent path may contain symbolic links, but below
// it each name is opened with O_NOFOLLOW relative to the folder above, so a link placed inside the
// container makes the call fail instead of leading elsewhere.
int StackURLContainer::openFolder(const std::string& containerPath) const {
  const std::string start = parentPath_.empty() ? "/" : parentPath_;
  int folder = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throw posixFailure("unable to open container folder", errno, start, "open");
  for (const std::string& name : splitPath(containerPath)) {
    // Takes over the descriptor of the previous step, which is closed at the end of the pass and
    // also when the name is refused or openat fails.
    Descriptor above(folder);
    checkPlainName(name, containerPath);
    folder = ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) throw posixFailure("unable to open container folder", errno, containerPath, "openat");
  }
  return folder;
}

// Opens the folder that encloses the item, not the item itself. The failure is raised again with
// the caller's reason and the item's path, and keeps the POSIX error when there is one, so that
// translateException can still tell a full disk.
int StackURLContainer::openFolderFor(const std::string& reason, const StackContainerItem& item) const {
  try {
    return openFolder(item.subPath());
  } catch (const KLException& e) {
    KLException failure(KLException::IO, reason);
    if (e.details().count("POSIXErr")) failure.setPOSIXErr(int(e.details().at("POSIXErr").intValue()), "openat");
    throw failure.setStrPath(item.containerPath());
  }
}

void StackURLContainer::syncFolderAt(const std::string& containerPath) const {
  Descriptor folder(openFolder(containerPath));
  // The namespace has to be spelled out, since the member of the same name hides the free
  // function.
  kavrell::syncFolderAt(folder.get(), parentPath_ + "/" + containerPath, "unable to sync container folder");
}

// ---- Back-end properties ----

void StackURLContainer::claimExclusiveUse() {
  // A second claim has to stop here: a lock taken with flock belongs to one opening of the folder,
  // so opening it again would conflict with the lock this container already holds and report the
  // stack as in use.
  if (claim_.valid()) return;
  OwnedDescriptor root(openFolder(identity().containerName));
  if (lockFlock(root.get(), LockKind::Exclusive, false) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      throw KLException(KLException::Process, kStackInUse).setStrPath(rootPath());
    }
    // Other errors, such as a file system without such locks, do not stop the work. The container
    // is then used without a claim, and the next call tries again.
    Logr::logFormat(kLogDebug, nullptr, "stack folder %s not locked: %s", rootPath().c_str(), std::strerror(error));
    return;
  }
  // The lock lasts as long as the descriptor is open, so it moves into the member; left in the
  // local variable it would be released on return.
  claim_ = std::move(root);
}

KLException StackURLContainer::translateException(const KLException& e, bool& undo) {
  const PlistValue& err = e.details().count("POSIXErr") ? e.details().at("POSIXErr") : PlistValue();
  // Exceptions other than IO with a no-space error go back unchanged, and undo keeps the value the
  // caller gave it.
  if (e.name() != KLException::IO || !isNoSpaceError(int(err.intValue()))) return e;
  KLException full(KLException::DiskFull, "container storage full");
  full.setExplanation("stackfull").setCause(e);
  try {
    WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(parentPath_.empty() ? "/" : parentPath_);
    full.setDetail(PlistValue(volume->displayName()), "volume")
        .setLongLongDetail(int64_t(volume->totalBytes()), "capacity")
        .setLongLongDetail(int64_t(volume->availableBytes()), "available");
  } catch (const KLException&) {
    // The volume is not known: the failure is reported without its figures.
  }
  // Set outside the try block, so the caller is told to undo even when the volume's figures could
  // not be had.
  undo = true;
  return full;
}

// The flags build on each other: without a reachable parent there is none, and without the
// container's folder the base class is not asked. A missing write permission only leaves out
// "auth"; the check for "exist" still runs.
void StackURLContainer::populateStatus(StackContainerStatus& status) {
  struct stat parent {};
  const std::string parentPath = parentPath_.empty() ? "/" : parentPath_;
  if (::stat(parentPath.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return;
  status.flags.insert("reach");
  if (::access(parentPath.c_str(), W_OK) == 0) status.flags.insert("auth");
  struct stat root {};
  // lstat does not follow a link, so a link in the container's place counts as absent, in line
  // with openFolder, which would refuse it.
  if (::lstat(rootPath().c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return;
  status.flags.insert("exist");
  StackContainer::populateStatus(status);
}

// The limit is worked out once and kept; 0 means not yet known. Threads that arrive together may
// each work it out and store it, which needs no lock. The fallback for an unknown volume is stored
// too, so the volume is not asked again.
int64_t StackURLContainer::stackPartSizeLimit() {
  int64_t limit = partSizeLimit_.load();
  if (limit != 0) return limit;
  try {
    WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(parentPath_.empty() ? "/" : parentPath_);
    limit = partSizeLimitForVolume(volume->isLocal(), volume->cFilesystemType());
  } catch (const KLException& e) {
    LogLine line = Logr::log(kLogCaution, "Container volume unknown: parts kept to the network size");
    Logr::log(kLogDetails, line, e);
    limit = kDefaultPartSizeLimit;
  }
  partSizeLimit_.store(limit);
  return limit;
}

// ---- Storage operations ----

void StackURLContainer::readContentsOfFolder(StackContainerFolder& folder) {
  // Lists one level only: subfolders become items but are not read themselves. Items known in
  // memory whose files are gone from disk are not removed here.
  const std::string containerPath = folder.containerPath();
  int fd = -1;
  try {
    fd = openFolder(containerPath);
  } catch (const KLException& e) {
    KLException failure(KLException::IO, "unable to read stack folder contents");
    if (e.details().count("POSIXErr")) failure.setPOSIXErr(int(e.details().at("POSIXErr").intValue()), "openat");
    throw failure.setDetail(PlistValue(packageFolderDescription()), "container")
        .setStrPath(containerPath)
        .setExplanation("stacknak");
  }
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    // Saved before the close, which may change errno. The close is needed because fdopendir takes
    // over the descriptor only when it succeeds; after that closedir releases both.
    int err = errno;
    ::close(fd);
    throw posixFailure("unable to read stack folder contents", err, containerPath, "fdopendir")
        .setExplanation("stacknak");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  auto self = std::static_pointer_cast<StackContainerFolder>(folder.shared_from_this());
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Links are looked at and not followed, so they are neither folder nor regular file and are
    // left out, like sockets and devices. An entry that vanishes between readdir and this call
    // makes the whole read fail.
    if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      throw posixFailure("failed to identify container object", errno, containerPath + "/" + name, "fstatat");
    }
    if (S_ISDIR(info.st_mode)) {
      promiseFolderWithName(name, self);
    } else if (S_ISREG(info.st_mode)) {
      promiseFileWithName(name, self)->setSize(int64_t(info.st_size));
    }
  }
}

// The enclosing folder must exist, and a folder already there is a failure (EEXIST), so success
// means that this call made it.
void StackURLContainer::createFolder(StackContainerFolder& folder) {
  const std::string name = folder.name();
  checkPlainName(name, folder.containerPath());
  Descriptor parent(openFolderFor("unable to create container folder", folder));
  if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
    throw posixFailure("unable to create container folder", errno, folder.containerPath(), "mkdirat");
  }
  // The new name is an entry of the enclosing folder, so that folder is the one to sync if the
  // name is to survive a crash.
  kavrell::syncFolderAt(parent.get(), folder.containerPath(), "unable to create container folder");
}

void StackURLContainer::removeItem(StackContainerItem& item) {
  const std::string name = item.name();
  checkPlainName(name, item.containerPath());
  Descriptor parent(openFolderFor("unable to remove container item", item));
  int err = removeItemAt(parent.get(), parentPath_ + "/" + item.subPath(), name);
  // An item already gone counts as removed, so a removal can be repeated; a missing enclosing
  // folder is still a failure. The item is detached only after this check, so one that could not
  // be removed stays known.
  if (err != 0 && err != ENOENT) {
    throw posixFailure("unable to remove container item", err, item.containerPath(), "removeItemAt");
  }
  item.detach();
}

bool StackURLContainer::removeEmptyFolder(StackContainerFolder& folder) {
  const std::string name = folder.name();
  checkPlainName(name, folder.containerPath());
  Descriptor parent(openFolderFor("unable to remove container item", folder));
  // The system checks for emptiness and removes in one step, so a file that arrives at the last
  // moment is not lost. POSIX allows either ENOTEMPTY or EEXIST for a folder that holds something;
  // the answer is then false and the folder stays attached. One already gone answers true.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    if (errno != ENOENT) throw posixFailure("unable to remove container item", errno, folder.containerPath(), "unlinkat");
  }
  folder.detach();
  return true;
}

// A null folder means the item stays where it is, and no name means it keeps its own. If both lead
// to the same path, the item is returned and the disk is not touched.
StackContainer::ItemRef StackURLContainer::moveItem(const ItemRef& item, FolderRef folder,
                                                 std::optional<std::string> name) {
  FolderRef from = item->enclosingFolder();
  if (!folder) folder = from;
  const std::string newName = name ? *name : item->name();
  const std::string source = pathOfItem(*item);
  const std::string destination = pathOfItem(*folder) + "/" + newName;
  if (source == destination) return item;
  checkPlainName(newName, destination);
  try {
    if (item->isFolder()) {
      // The moved folder's own entries are synced before it gets its new name, so that a crash
      // cannot leave the new name on a folder whose entries were lost.
      syncFolderAt(item->containerPath());
      replaceFolder(source, destination, item);
    } else if (FileCalls::current().rename(source.c_str(), destination.c_str()) != 0) {
      throw posixFailure("unable to replace container item", errno, destination, "rename");
    }
    syncFolderAt(folder->containerPath());
    // A rename between folders changes two of them; the destination is synced first, and the
    // source only when it is another folder.
    if (from && from != folder) syncFolderAt(from->containerPath());
  } catch (KLException& e) {
    e.setDetail(PlistValue(item->containerPath()), "source");
    throw;
  }
  return StackContainer::moveItem(item, folder, newName);
}

// rename(2) cannot replace a folder that holds anything: the two change places in one
// step and the replaced one, now under the source name, is removed after.
void StackURLContainer::replaceFolder(const std::string& from, const std::string& to, const ItemRef& item) {
  FileCalls& calls = FileCalls::current();
  // A plain rename is enough when the destination is missing or an empty folder.
  if (calls.rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != ENOTEMPTY && errno != EEXIST) throw posixFailure("unable to replace container item", errno, to, "rename");
  if (calls.exchange(from.c_str(), to.c_str()) != 0) {
    throw posixFailure("unable to replace container item", errno, to, "renameat2");
  }
  calls.point(kExchangedPoint);
  // After the exchange the replaced folder has the source name. The item still gives that name and
  // its enclosing folder because moveItem updates the items in memory only after this method
  // returns; with the opposite order this would remove the new folder.
  Descriptor parent(openFolder(item->subPath()));
  int err = removeItemAt(parent.get(), parentPath_ + "/" + item->subPath(), item->name());
  if (err != 0 && err != ENOENT) {
    // The new folder is in place; the replaced one stays under the source name, where a
    // later run takes it for an unfinished slice and removes it.
    LogLine line = Logr::log(kLogCaution, "Replaced stack folder could not be removed");
    Logr::logFormat(kLogDetails, line, "%s: %s", from.c_str(), std::strerror(err));
  }
}

std::shared_ptr<StackFileStream> StackURLContainer::startReadingFile(const FileRef& file) {
  return StackURLContainerStream::forReading(*this, file);
}

std::shared_ptr<StackFileStream> StackURLContainer::startWritingFile(const FileRef& file) {
  return StackURLContainerStream::forWriting(*this, file);
}

}  // namespace kavrell
