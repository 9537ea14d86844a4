/*
 * Opens, reads, writes, copies and removes files and folder trees by descriptor, with stricter
 * rules when the effective user is root. Where root's rules apply, a plain absolute path is cut
 * into names, and walk opens each folder from the descriptor of the one before. A source is judged
 * and read through the same descriptor, so what was checked is what is copied. New content is
 * built under a temporary name in the destination folder, renamed into place, and the folder is
 * then synced. Failures are raised as KLException through raise, while removal answers a negative
 * errno instead.
 */
#include "ipc/SystemFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>

#include "foundation/KLException.h"
#include "platform/FolderSync.h"
#include "platform/UserFolders.h"

namespace kavrell::SystemFolders {

namespace {

// Expects a leading '/' and skips it by starting at 1. Empty names are kept, not dropped, so that
// isPlainAbsolute can refuse them: "/a//b" gives "a", "", "b", and "/a/" gives "a", "".
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 1;
  // With <= a trailing '/' still yields its last, empty name; substr at size() is allowed and
  // answers an empty string.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool isPlainAbsolute(const std::string& path) {
  // A lone "/" is refused too, so a path that passes has at least one name and names.back() is
  // valid for callers.
  if (path.size() < 2 || path[0] != '/') return false;
  for (const auto& name : namesOf(path)) {
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

// An error of 0 means that no system error belongs to the failure, and the POSIX detail is then
// left out.
[[noreturn]] void raise(const char* name, const std::string& reason, const std::string& path, int error = 0) {
  KLException e(name, reason);
  e.setDetail(PlistValue(path), "path");
  if (error) e.setPOSIXErr(error);
  throw e;
}

// An empty local root becomes "/" here because a folder has to be opened. roots() takes the empty
// string as it is, so that its paths begin with a single '/'.
std::string localRoot() {
  std::string root = localRootFolder();
  return root.empty() ? std::string("/") : root;
}

// Root's rule for a folder or file it trusts: root's, and changeable by no one else.
bool trustedByRoot(const struct stat& st) {
  if (st.st_uid != 0) return false;
  // In a sticky folder users cannot rename or remove each other's entries, so write permission for
  // others is accepted, and for the group only when it is group 0. Owned by root, 01777 with group
  // 0 passes, 01775 with group 50 fails, and 0777 without the sticky bit fails below.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Walks names below the open folder without following a link, making what is missing
// when asked; every folder passed must satisfy check (when given).
OwnedDescriptor walk(OwnedDescriptor current, const std::vector<std::string>& names, size_t count, bool make,
                     const std::string& path, bool checkTrust) {
  // count may be less than names.size(), which lets a caller keep the last name back and open the
  // file itself.
  for (size_t i = 0; i < count; ++i) {
    const char* name = names[i].c_str();
    int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means that someone else made the entry between the two calls; the open that follows
      // decides whether it is a real folder.
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) raise("IO", "cannot make folder", path, errno);
      next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) raise("IO", "cannot open folder", path, errno);
    // From here on names are looked up in the folder just opened, even if the path above it is
    // renamed meanwhile.
    current.reset(next);
    struct stat st {};
    // The test is made on the descriptor, not on the name, so the folder judged is the one in
    // which the next name is opened.
    if (checkTrust && (::fstat(current.get(), &st) != 0 || !trustedByRoot(st))) {
      raise("Security", "folder is not root's alone", path);
    }
  }
  return current;
}

// The process id keeps processes apart and the counter keeps threads and repeated calls apart. The
// first call in process 812 for "unit" gives ".unit.new-812-0".
std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// write may take fewer bytes than offered: when 4 of 10 are taken, done is 4 and the next call
// offers the other 6. name serves only the error.
void writeAllTo(int fd, const std::string& bytes, const std::string& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) raise("IO", "write failed", name, errno);
    done += size_t(n);
  }
}

// The names in an open folder (without "." and ".."), in listing order.
std::vector<std::string> entriesOf(int folder) {
  std::vector<std::string> names;
  // Opening "." gives a descriptor with a read position of its own. The DIR takes it over and
  // closedir closes it, so the caller's descriptor stays open and unmoved.
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes name (a file, a link or a folder tree) in the open folder, following no link.
int removeEntry(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0) return 0;
  // Without AT_REMOVEDIR a folder is refused with EISDIR on Linux and with EPERM by POSIX, so
  // these two lead on to the folder case and other errors are final.
  if (errno != EISDIR && errno != EPERM) return -errno;
  OwnedDescriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.valid()) return -errno;
  for (const auto& entry : entriesOf(inner.get())) {
    // The first failure ends the removal; entries removed before it stay removed.
    if (int error = removeEntry(inner.get(), entry); error != 0) return error;
  }
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

// Fills the already made target from source and calls itself for each subfolder. path is used only
// to name the item in errors.
void copyTree(int source, int target, const std::string& path, bool asRoot) {
  for (const auto& name : entriesOf(source)) {
    std::string inside = path + "/" + name;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a link
    // fail here. What the item is gets decided from the descriptor afterwards.
    OwnedDescriptor item(::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!item.valid() || ::fstat(item.get(), &st) != 0) raise("Security", "bundle holds a link or cannot be read", inside, errno);
    // A second hard link would let the same file be reached under another name. A folder's link
    // count can vary with its subfolders, so only files are held to one.
    if (asRoot && (!trustedByRoot(st) || (S_ISREG(st.st_mode) && st.st_nlink != 1))) {
      raise("Security", "bundle item is not root's alone", inside);
    }
    if (S_ISREG(st.st_mode)) {
      // The mask keeps the permission and sticky bits and drops set-user-ID and set-group-ID:
      // 04755 becomes 0755.
      copyFile(item.get(), target, name, st.st_mode & 01777);
    } else if (S_ISDIR(st.st_mode)) {
      // 0700 keeps others out while the folder is filled and lets the owner write into it even
      // when the source is 0555. The source's mode is set once the contents are in.
      if (::mkdirat(target, name.c_str(), 0700) != 0) raise("IO", "cannot make folder", inside, errno);
      OwnedDescriptor made(::openat(target, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made.valid()) raise("IO", "cannot open folder", inside, errno);
      copyTree(item.get(), made.get(), inside, asRoot);
      if (asRoot && ::fchown(made.get(), 0, 0) != 0) raise("IO", "cannot set owner", inside, errno);
      if (::fchmod(made.get(), st.st_mode & 01777) != 0) raise("IO", "cannot set mode", inside, errno);
    } else {
      raise("Security", "bundle holds something that is neither file nor folder", inside);
    }
  }
}

}  // namespace

std::vector<std::string> roots() {
  std::string root = localRootFolder();
  return {root + "/opt/kavrell", root + "/etc/systemd/system", root + "/var/lib/kavrell"};
}

bool contain(const std::string& path) {
  if (!isPlainAbsolute(path)) return false;
  for (const auto& root : roots()) {
    // The character after the prefix must be '/': "/opt/kavrell2" begins with the text of the root
    // "/opt/kavrell" but does not lie beneath it.
    if (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                         path[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool plainAbsolute(const std::string& path) { return isPlainAbsolute(path); }

// Asks for the effective user at each call, so a change of identity counts from the next call on.
bool workingAsRoot() { return ::geteuid() == 0; }

OwnedDescriptor openFolder(const std::string& path) {
  if (!isPlainAbsolute(path)) raise("Security", "folder path is not plain and absolute", path);
  if (workingAsRoot()) {
    if (!contain(path)) raise("Security", "root writes only beneath the system folders", path);
    std::string base = localRoot();
    OwnedDescriptor top(::kavrell::openFolder(base));
    if (!top.valid()) raise("IO", "cannot open local root", base, errno);
    // Cuts off the local root: base "/tmp/r" and path "/tmp/r/opt/kavrell" leave "opt" and
    // "kavrell". With base "/" nothing is cut, because namesOf skips the leading '/' itself.
    std::vector<std::string> names = namesOf(path.substr(base == "/" ? 0 : base.size()));
    return walk(std::move(top), names, names.size(), true, path, false);
  }
  int fd = openFolderMakingMissing(path, 0755);
  if (fd < 0) raise("IO", "cannot open folder", path, errno);
  return OwnedDescriptor(fd);
}

namespace {

OwnedDescriptor openSourceUnderRules(const std::string& path, bool asRoot) {
  if (!isPlainAbsolute(path)) raise("Security", "source path is not plain and absolute", path);
  std::vector<std::string> names = namesOf(path);
  OwnedDescriptor folder;
  if (asRoot) {
    OwnedDescriptor top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Walks only to the parent folder and makes nothing, so a missing source folder is an error.
    // The file itself is opened and judged below.
    folder = walk(std::move(top), names, names.size() - 1, false, path, true);
  } else {
    size_t slash = path.rfind('/');
    folder.reset(::kavrell::openFolder(slash == 0 ? "/" : path.substr(0, slash)));
    if (!folder.valid()) raise("IO", "cannot open folder", path, errno);
  }
  OwnedDescriptor file(::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) raise("IO", "cannot open source", path, errno);
  struct stat st {};
  // Type, owner and link count come from the open descriptor, so exchanging the name afterwards
  // does not change what the caller reads.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) raise("Security", "source is not a regular file", path);
  if (asRoot && (st.st_nlink != 1 || !trustedByRoot(st))) raise("Security", "source is not root's alone", path);
  return file;
}

}  // namespace

OwnedDescriptor openSource(const std::string& path) { return openSourceUnderRules(path, workingAsRoot()); }

OwnedDescriptor openTrustedSource(const std::string& path) { return openSourceUnderRules(path, true); }

OwnedDescriptor openSourceFolder(const std::string& path) {
  if (!isPlainAbsolute(path)) raise("Security", "source path is not plain and absolute", path);
  if (!workingAsRoot()) {
    OwnedDescriptor folder(::kavrell::openFolder(path));
    if (!folder.valid()) raise("IO", "cannot open folder", path, errno);
    return folder;
  }
  std::vector<std::string> names = namesOf(path);
  OwnedDescriptor top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Unlike for a file, the full count is walked, so the folder itself must pass the trust test as
  // well.
  return walk(std::move(top), names, names.size(), false, path, true);
}

void copyFolder(int source, int folder, const std::string& name, const std::string& path) {
  std::string temporary = temporaryName(name);
  if (::mkdirat(folder, temporary.c_str(), 0700) != 0) raise("IO", "cannot make folder", path, errno);
  try {
    OwnedDescriptor made(::openat(folder, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) raise("IO", "cannot open folder", path, errno);
    copyTree(source, made.get(), path, workingAsRoot());
    struct stat st {};
    if (::fstat(source, &st) != 0) raise("IO", "cannot read folder", path, errno);
    if (workingAsRoot() && ::fchown(made.get(), 0, 0) != 0) raise("IO", "cannot set owner", path, errno);
    if (::fchmod(made.get(), st.st_mode & 01777) != 0) raise("IO", "cannot set mode", path, errno);
    // Flushes the file system that holds the tree before the rename, so that name does not come to
    // stand for contents still waiting to be written.
    if (::syncfs(made.get()) != 0) raise("IO", "cannot sync", path, errno);
    // An installed tree is exchanged for the new one in one step; the old one goes after.
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
      // After the exchange the temporary name holds the old tree, so this removes the old one.
      removeEntry(folder, temporary);
    } else if (errno != ENOENT || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
      // Reached when the exchange failed for a reason other than a missing entry, or when the
      // plain rename used for a first install failed too.
      raise("IO", "cannot rename", path, errno);
    }
  } catch (...) {
    // The tree may be half filled here. The result of the removal is ignored so that the first
    // error is the one the caller sees.
    removeEntry(folder, temporary);
    throw;
  }
  // Stands outside the try because the new tree is already in place: a failed sync is raised but
  // undoes nothing.
  syncFolderAt(folder, path, "cannot sync");
}

void writeFile(int folder, const std::string& name, const std::string& bytes, mode_t mode) {
  std::string temporary = temporaryName(name);
  // O_EXCL refuses a name that already exists, and 0600 keeps the content from others until the
  // owner and the final mode are set.
  OwnedDescriptor fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) raise("IO", "cannot create file", name, errno);
  try {
    writeAllTo(fd.get(), bytes, name);
    if (workingAsRoot() && ::fchown(fd.get(), 0, 0) != 0) raise("IO", "cannot set owner", name, errno);
    if (::fchmod(fd.get(), mode) != 0) raise("IO", "cannot set mode", name, errno);
    // The bytes must reach the disk before the rename, or a crash could leave name pointing at an
    // incomplete file.
    if (::fsync(fd.get()) != 0) raise("IO", "cannot sync", name, errno);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) raise("IO", "cannot rename", name, errno);
  } catch (...) {
    ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
  syncFolderAt(folder, name, "cannot sync");
}

// Reads with an offset of its own, so it starts at the beginning wherever the descriptor stands
// and leaves that position alone.
std::string readAll(int fd) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise("IO", "read failed", "", errno);
    if (n == 0) return content;
    content.append(buffer, size_t(n));
    offset += n;
  }
}

// Holds the whole file in memory; the bytes answered are the very ones written, with no second
// read of either file.
std::string copyFile(int source, int folder, const std::string& name, mode_t mode) {
  std::string bytes = readAll(source);
  writeFile(folder, name, bytes, mode);
  return bytes;
}

// As root every folder on the way is opened without following a link too, so a link
// a user placed above the file cannot show root a file of the user's choice.
bool readFile(const std::string& path, std::string& content) {
  OwnedDescriptor fd;
  if (workingAsRoot() && isPlainAbsolute(path)) {
    std::vector<std::string> names = namesOf(path);
    try {
      OwnedDescriptor folder = walk(OwnedDescriptor(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), names,
                                    names.size() - 1, false, path, false);
      fd.reset(::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    } catch (const KLException&) {
      // A folder on the way that is missing or is a link counts as no file.
      return false;
    }
  } else {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  struct stat st {};
  // content is changed only after this test and a complete read. A read that fails still raises
  // "IO" instead of answering false.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  content = readAll(fd.get());
  return true;
}

int removeFile(const std::string& path) {
  size_t slash = path.rfind('/');
  if (!isPlainAbsolute(path) || slash == std::string::npos) return -EINVAL;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  // Asked first because openFolder makes missing folders: removing an absent file must not create
  // its parent.
  if (!exists(path)) return 0;
  OwnedDescriptor folder;
  try {
    // As root this also holds the parent to the system folders, and a refusal comes back as
    // -EPERM.
    folder = openFolder(parent);
  } catch (const KLException&) {
    return -EPERM;
  }
  int error = removeEntry(folder.get(), path.substr(slash + 1));
  // Someone may have removed the entry since exists looked, which counts as absent.
  if (error != 0) return error == -ENOENT ? 0 : error;
  return 1;
}

// lstat looks at a link itself, so a dangling link exists. A path that cannot be examined answers
// false as well.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kavrell::SystemFolders
