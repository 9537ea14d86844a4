/*
 * Builds the sample tree through direct system calls, so that modes, holes, links and raw name
 * bytes end up on disk exactly as chosen. The build goes in a fixed order: the items, then the
 * deep chain, then the times, which come last because creating an entry in a folder moves that
 * folder's modification time. File contents come from a seeded generator or from fixed text, so
 * they repeat from run to run. A failing call becomes a std::system_error made from errno; an
 * unsupported access control list is instead remembered in hasAccessList_.
 */
#include "processing/testing/SampleTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace kavrell::testing {
namespace {

// Takes the error from errno, so a caller must keep errno intact until it gets here;
// applyAccessList puts it back for this reason.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// An existing folder is an error too (mkdir answers EEXIST), which is why the root has to start
// out empty.
void makeFolder(const std::string& path, mode_t mode = 0755) {
  if (::mkdir(path.c_str(), mode) != 0) fail("mkdir", path);
  if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);  // the umask does not narrow it
}

// Creates or replaces the attribute on the item itself, not on a link's target. The explicit size
// lets a value contain zero bytes.
void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) fail("lsetxattr", path);
}

// Every item below `path` first, then `path` itself.
void postOrder(const std::string& path, std::vector<std::string>& out) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) fail("lstat", path);
  // lstat does not follow links, so a link to a folder is listed as an item and not entered.
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) fail("opendir", path);
    // The names are collected and the folder closed before going deeper, so the recursion holds
    // one open folder at a time even in the deep chain.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) postOrder(path + "/" + name, out);
  }
  out.push_back(path);
}

}  // namespace

// Each generator word fills four bytes, lowest byte first by shifting, so the result does not
// depend on the machine's byte order. A length of 5 draws two words and uses only the low byte of
// the second.
std::string SampleTree::patternBytes(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  std::mt19937 random(seed);
  for (size_t at = 0; at < length; at += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4 && at + k < length; ++k) bytes[at + k] = char(word >> (8 * k));
  }
  return bytes;
}

// The umask can narrow `mode`, and a file that already exists keeps the mode it had.
void SampleTree::writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write", path);
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) fail("close", path);
}

void SampleTree::setTimes(const std::string& path, int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path);
}

// 0xc3 announces a two-byte character, but 0x28 is not a valid second byte.
std::string SampleTree::invalidUTF8Folder() { return "odd-\xc3\x28-folder"; }

std::string SampleTree::invalidUTF8File() { return invalidUTF8Folder() + "/bad-\xff\xfe-name"; }

// Gives deep/l1/l2 and so on down to l40; the naming must match the one in makeDeepChain.
std::string SampleTree::deepestFolder() {
  std::string path = kDeepFolder;
  for (int level = 1; level <= kDeepLevels; ++level) path += "/l" + std::to_string(level);
  return path;
}

SampleTree SampleTree::build(const std::string& root) {
  SampleTree tree(root);
  tree.makeItems();
  tree.makeDeepChain();
  tree.stampTimes();
  return tree;
}

void SampleTree::makeItems() {
  makeFolder(at("folder"));
  makeFolder(at(invalidUTF8Folder()));

  writeFile(at(kEmptyFile), "");
  writeFile(at(kMidFile), patternBytes(kMidFileSize, 1));
  writeFile(at(invalidUTF8File()), "a name that is not UTF-8\n");
  // The target is stored as a bare relative name, so the link also resolves inside a copy of the
  // tree.
  if (::symlink(kMidFile, at(kSymbolicLink).c_str()) != 0) fail("symlink", at(kSymbolicLink));

  // Data, a hole, data: the hole is never written.
  {
    const std::string path = at(kSparseFile);
    writeFile(path, patternBytes(kSparseHeadSize, 2));
    // Opened without O_TRUNC, which would drop the head just written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open", path);
    const std::string tail = patternBytes(kSparseTailSize, 3);
    // Writing 1 MiB at offset 41 MiB extends the file to 42 MiB and leaves the 40 MiB between
    // unwritten.
    const ssize_t n = ::pwrite(fd, tail.data(), tail.size(), off_t(kSparseHeadSize + kSparseHoleSize));
    ::close(fd);
    if (n != ssize_t(tail.size())) fail("pwrite", path);
  }

  writeFile(at(kHardLinkA), patternBytes(5000, 4));
  if (::link(at(kHardLinkA).c_str(), at(kHardLinkB).c_str()) != 0) fail("link", at(kHardLinkB));

  writeFile(at(kAttributesFile), "a file with extended attributes\n");
  setAttribute(at(kAttributesFile), "user.kavrell.note", "plain text value");
  // The length of 8 is needed because the value starts with a zero byte; without it the string
  // would be empty.
  setAttribute(at(kAttributesFile), "user.kavrell.binary", std::string("\0\x01\xff\0tail", 8));
  setAttribute(at("folder"), "user.kavrell.folder", "a folder attribute");

  writeFile(at(kAccessListFile), "a file with an access control list\n");
  hasAccessList_ = applyAccessList(at(kAccessListFile));

  writeFile(at(kPrivateFile), "only the owner writes, the group reads\n", 0640);
  // Under a umask of 077 the file would have been created as 0600; this restores the group's read
  // bit.
  if (::chmod(at(kPrivateFile).c_str(), 0640) != 0) fail("chmod", at(kPrivateFile));
}

bool SampleTree::applyAccessList(const std::string& path) {
  // The owner, one named user (nobody) and the group read; others nothing.
  acl_t acl = ::acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  if (!acl) fail("acl_from_text", path);
  const int result = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  // Saved at once, since acl_free may change errno before it is examined.
  const int error = errno;
  ::acl_free(acl);
  if (result == 0) return true;
  if (error == ENOTSUP || error == EOPNOTSUPP) return false;
  errno = error;
  fail("acl_set_file", path);
}

void SampleTree::makeDeepChain() {
  std::string path = at(kDeepFolder);
  makeFolder(path);
  for (int level = 1; level <= kDeepLevels; ++level) {
    path += "/l" + std::to_string(level);
    makeFolder(path);
  }
  writeFile(path + "/leaf", "the bottom of the deep chain\n");
}

void SampleTree::stampTimes() {
  // Children before their folder, so that stamping a child does not move the folder's time.
  std::vector<std::string> items;
  postOrder(root_, items);
  int64_t index = 0;
  for (const auto& item : items) {
    // Item 0 gets 1600000000.123456789 and item 1 gets 1600003617.123561518. The remainder keeps
    // the nanoseconds below one second, as utimensat requires. The index follows readdir order, so
    // an item's time can differ between file systems, and a file with two hard links keeps the
    // time of whichever name is stamped last.
    setTimes(item, 1600000000 + index * 3617, long((index * 104729 + 123456789) % 1000000000));
    ++index;
  }
}

}  // namespace kavrell::testing
