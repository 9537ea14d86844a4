/*
 * Compares two folder trees and reports each difference found as a line of text. Both trees are
 * first read into maps keyed by relative path, holding metadata, link targets, user attributes and
 * access lists; the maps are then matched path by path, and hard links are compared last as
 * groups. File contents are not held in the maps but read from disk during the matching, so
 * neither tree may change until compare returns. Differences are collected without stopping, while
 * a failing lstat, readlink or opendir ends the comparison with std::system_error.
 */
#include "processing/testing/TreeComparison.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace kavrell::testing {
namespace {

// What collect learns about one item without reading its contents. The link target is filled for
// symbolic links only, and the default list for folders only.
struct Item {
  struct stat info{};
  std::string linkTarget;
  std::map<std::string, std::string> attributes;  // user.* only
  std::string accessList, defaultList;            // empty when the bits say everything
};

using Tree = std::map<std::string, Item>;  // by path relative to the root; "" is the root

std::string label(const std::string& relative) {
  return relative.empty() ? "." : TreeComparison::printable(relative);
}

// The root's key is empty, so its children get plain names; a leading slash would give them
// different keys.
std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

std::map<std::string, std::string> userAttributes(const std::string& path) {
  std::map<std::string, std::string> out;
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  // No attributes and a list that cannot be read, as on a file system without attributes, both
  // give an empty map.
  if (size <= 0) return out;
  std::string names(size_t(size), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  if (got < 0) throw std::system_error(errno, std::generic_category(), "llistxattr " + path);
  // The list can shrink between the two calls, so the second length is the one that counts.
  names.resize(size_t(got));
  // The list is a run of names, each ended by a zero byte. For user.a and user.bc it is 15 bytes
  // long: the names start at 0 and 7, and the loop ends at 15.
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    // This also drops the system attributes that carry access lists, which are compared as text
    // through accessListText.
    if (name.rfind("user.", 0) != 0) continue;
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) throw std::system_error(errno, std::generic_category(), "lgetxattr " + path);
    // An empty value still becomes an entry, so an attribute without bytes is told apart from a
    // missing one.
    std::string value(size_t(length), '\0');
    const ssize_t read = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (read < 0) throw std::system_error(errno, std::generic_category(), "lgetxattr " + path);
    value.resize(size_t(read));
    out[name] = value;
  }
  return out;
}

// The text of an access list with numeric ids; empty when there is none or it only
// repeats the permission bits.
std::string accessListText(const std::string& path, acl_type_t type) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (!acl) return {};
  std::string text;
  // A default list counts once it has entries, since permission bits cannot express it. For an
  // access list, acl_equiv_mode answers 1 when the entries go beyond owner, group and others: a
  // plain 0644 file gives 0, a list with a named user gives 1.
  const bool extended = type == ACL_TYPE_DEFAULT ? ::acl_entries(acl) > 0 : ::acl_equiv_mode(acl, nullptr) == 1;
  if (extended) {
    // The comma keeps the entries on one line of the report. The returned text belongs to the
    // caller and is released with acl_free, like the list itself.
    if (char* raw = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS)) {
      text = raw;
      ::acl_free(raw);
    }
  }
  ::acl_free(acl);
  return text;
}

// Adds the item at `relative`, then everything below it. The call for the whole tree passes an
// empty `relative`.
void collect(const std::string& root, const std::string& relative, Tree& tree) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  Item item;
  if (::lstat(path.c_str(), &item.info) != 0) throw std::system_error(errno, std::generic_category(), "lstat " + path);
  if (S_ISLNK(item.info.st_mode)) {
    // For a link, st_size is the target's length. readlink adds no ending zero, so the string is
    // cut to the count it returns.
    std::string target(size_t(item.info.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink " + path);
    target.resize(size_t(n));
    item.linkTarget = target;
  } else {
    // acl_get_file follows links, so for a link it would describe the target; links are therefore
    // left out.
    item.accessList = accessListText(path, ACL_TYPE_ACCESS);
    if (S_ISDIR(item.info.st_mode)) item.defaultList = accessListText(path, ACL_TYPE_DEFAULT);
  }
  item.attributes = userAttributes(path);
  const bool folder = S_ISDIR(item.info.st_mode);
  tree.emplace(relative, std::move(item));
  if (!folder) return;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw std::system_error(errno, std::generic_category(), "opendir " + path);
  // The folder is closed before its children are visited, so the depth of the tree does not add up
  // open descriptors.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) collect(root, joined(relative, name), tree);
}

std::string kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  return "special item";
}

// The mask drops the kind of item but keeps the set-user, set-group and sticky bits: 0100640
// prints as 0640.
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", unsigned(mode & 07777));
  return text;
}

// Works in 128 bits because seconds times 1000000000 can overflow 64. For 2.000000001 and
// 1.999999999 it computes 1000000000 - 999999998 = 2. A distance too large for the result is
// capped at UINT64_MAX.
uint64_t nanosBetween(const timespec& a, const timespec& b) {
  const __int128 difference = (__int128(a.tv_sec) - b.tv_sec) * 1000000000 + (a.tv_nsec - b.tv_nsec);
  const __int128 magnitude = difference < 0 ? -difference : difference;
  return magnitude > __int128(UINT64_MAX) ? UINT64_MAX : uint64_t(magnitude);
}

std::string timeText(const timespec& t) {
  char text[48];
  // The nanoseconds are padded to nine digits; otherwise 5 ns would read as half a second.
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return text;
}

// Where the state of `fd` (data or hole) next changes at or after `offset` of a file of `size` bytes.
off_t nextBoundary(int fd, off_t offset, off_t size, bool& data) {
  // SEEK_DATA answers `offset` itself inside data and fails when only a hole is left, in which
  // case the boundary is the end of the file. A file with 1 MiB of data, a 40 MiB hole and 1 MiB
  // of data has its boundaries at 1, 41 and 42 MiB, where the file system reports holes exactly.
  off_t nextData = ::lseek(fd, offset, SEEK_DATA);
  if (nextData < 0) nextData = size;
  data = nextData == offset;
  if (!data) return nextData;
  const off_t nextHole = ::lseek(fd, offset, SEEK_HOLE);
  return nextHole < 0 ? size : nextHole;
}

// Compares [offset, end) of two files; answers the first differing offset or -1.
off_t firstDifferenceIn(int a, int b, off_t offset, off_t end, std::vector<char>& bufferA, std::vector<char>& bufferB) {
  while (offset < end) {
    // The chunk is sized by the first buffer, so the second must be at least as large.
    const size_t chunk = size_t(std::min<off_t>(end - offset, off_t(bufferA.size())));
    // A failed or short read, as when a file shrinks meanwhile, is reported as a difference at the
    // start of the chunk.
    if (::pread(a, bufferA.data(), chunk, offset) != ssize_t(chunk) || ::pread(b, bufferB.data(), chunk, offset) != ssize_t(chunk))
      return offset;
    const auto mismatch = std::mismatch(bufferA.begin(), bufferA.begin() + ptrdiff_t(chunk), bufferB.begin());
    if (mismatch.first != bufferA.begin() + ptrdiff_t(chunk)) return offset + (mismatch.first - bufferA.begin());
    offset += off_t(chunk);
  }
  return -1;
}

// The first differing byte of two files of `size` bytes; empty when equal. Stretches that
// are holes in both are skipped unread (they read as zeros in both).
std::string firstDifference(const std::string& left, const std::string& right, off_t size, std::vector<char>& bufferA,
                            std::vector<char>& bufferB) {
  const int a = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = ::open(right.c_str(), O_RDONLY | O_CLOEXEC);
  // Closes whichever file did open; the text returned ends up in the report like any other
  // difference.
  if (a < 0 || b < 0) {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    return "cannot be opened";
  }
  off_t offset = 0, differing = -1;
  while (offset < size && differing < 0) {
    bool dataA = false, dataB = false;
    // Taking the nearer of the two boundaries makes each file wholly data or wholly hole within
    // [offset, end).
    const off_t end = std::min(nextBoundary(a, offset, size, dataA), nextBoundary(b, offset, size, dataB));
    // When only one side is a hole, both are still read and the hole yields zeros, so written
    // zeros equal a hole here. compareContent catches that case by the allocated size.
    if (dataA || dataB) differing = firstDifferenceIn(a, b, offset, end, bufferA, bufferB);
    offset = end;
  }
  ::close(a);
  ::close(b);
  return differing < 0 ? std::string() : "bytes differ at offset " + std::to_string(differing);
}

// The in-tree hard-link group of each regular file: every path sharing its inode.
std::map<std::string, std::set<std::string>> linkGroups(const Tree& tree) {
  // Inode numbers are unique only within one device, so the device is part of the key.
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> byInode;
  for (const auto& [relative, item] : tree) {
    if (S_ISREG(item.info.st_mode)) byInode[{item.info.st_dev, item.info.st_ino}].insert(relative);
  }
  // A file with a single name in the tree forms a group of one. Groups hold paths and not inodes,
  // which is what makes them comparable between two trees.
  std::map<std::string, std::set<std::string>> groups;
  for (const auto& [inode, paths] : byInode)
    for (const auto& path : paths) groups[path] = paths;
  return groups;
}

std::string groupText(const std::set<std::string>& paths) {
  std::string text = "{";
  // The text starts with the brace, so a length above 1 means that a path is already there and a
  // comma is due.
  for (const auto& path : paths) text += (text.size() > 1 ? ", " : "") + label(path);
  return text + "}";
}

// Holds the state of a single comparison. It keeps a reference to the options, which must outlive
// it, and run never clears lines_, so a second run would repeat the earlier lines.
class Comparer {
 public:
  Comparer(std::string leftRoot, std::string rightRoot, const TreeComparison::Options& options)
      : leftRoot_(std::move(leftRoot)), rightRoot_(std::move(rightRoot)), options_(options) {}

  std::vector<std::string> run() {
    Tree left, right;
    collect(leftRoot_, "", left);
    collect(rightRoot_, "", right);
    for (const auto& [relative, item] : left) {
      auto other = right.find(relative);
      // A folder missing on the right gives a line for itself and one for each item below it.
      if (other == right.end()) {
        note(relative, "only on the left");
        continue;
      }
      compareItems(relative, item, other->second);
    }
    for (const auto& [relative, item] : right) {
      if (!left.count(relative)) note(relative, "only on the right");
    }
    compareLinks(left, right);
    return lines_;
  }

 private:
  void note(const std::string& relative, const std::string& text) { lines_.push_back(label(relative) + ": " + text); }

  // Both values must have the same type and be printable to a stream. It returns nothing, which
  // lets callers report and leave in one statement.
  template <typename Value>
  void differs(const std::string& relative, const std::string& what, const Value& a, const Value& b) {
    std::ostringstream line;
    line << what << " " << a << " vs " << b;
    note(relative, line.str());
  }

  void compareItems(const std::string& relative, const Item& a, const Item& b) {
    const mode_t kindA = a.info.st_mode & S_IFMT, kindB = b.info.st_mode & S_IFMT;
    // Items of different kinds share little worth comparing, so this line stands alone for them.
    if (kindA != kindB) return differs(relative, "kind", kindOf(kindA), kindOf(kindB));
    const bool link = S_ISLNK(a.info.st_mode);
    if (S_ISREG(a.info.st_mode)) compareContent(relative, a, b);
    if (link && a.linkTarget != b.linkTarget)
      differs(relative, "link target", TreeComparison::printable(a.linkTarget), TreeComparison::printable(b.linkTarget));
    // Without rootItem, the root is compared by kind only; its mode, owner, time, attributes and
    // lists are passed over.
    if (relative.empty() && !options_.rootItem) return;
    // Linux does not use the permission bits of a symbolic link, so they are not compared.
    if (!link && (a.info.st_mode & 07777) != (b.info.st_mode & 07777))
      differs(relative, "mode", octal(a.info.st_mode), octal(b.info.st_mode));
    if (options_.owners && (a.info.st_uid != b.info.st_uid || a.info.st_gid != b.info.st_gid))
      differs(relative, "owner", std::to_string(a.info.st_uid) + ":" + std::to_string(a.info.st_gid),
              std::to_string(b.info.st_uid) + ":" + std::to_string(b.info.st_gid));
    const bool compareTime = !link || options_.symbolicLinkTimes;
    // The slack is inclusive: a distance equal to timeSlackNanos passes.
    if (compareTime && nanosBetween(a.info.st_mtim, b.info.st_mtim) > options_.timeSlackNanos)
      differs(relative, "modified", timeText(a.info.st_mtim), timeText(b.info.st_mtim));
    compareAttributes(relative, a, b);
    if (a.accessList != b.accessList) differs(relative, "access list", "[" + a.accessList + "]", "[" + b.accessList + "]");
    if (a.defaultList != b.defaultList)
      differs(relative, "default access list", "[" + a.defaultList + "]", "[" + b.defaultList + "]");
  }

  void compareContent(const std::string& relative, const Item& a, const Item& b) {
    // firstDifference takes one size for both files, so unequal sizes end the check here.
    if (a.info.st_size != b.info.st_size) return differs(relative, "size", a.info.st_size, b.info.st_size);
    const std::string difference = firstDifference(leftRoot_ + "/" + relative, rightRoot_ + "/" + relative, a.info.st_size, bufferA_, bufferB_);
    if (!difference.empty()) note(relative, difference);
    // st_blocks counts units of 512 bytes whatever the block size of the file system.
    const uint64_t allocatedA = uint64_t(a.info.st_blocks) * 512, allocatedB = uint64_t(b.info.st_blocks) * 512;
    // The allowance is the larger of the option and an eighth of the bigger allocation. With 42
    // MiB against 2 MiB the eighth is 5.25 MiB, so the 40 MiB gap of a filled hole is reported
    // unless the option allows more.
    const uint64_t slack = std::max(options_.allocationSlack, std::max(allocatedA, allocatedB) / 8);
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap.
    if ((allocatedA > allocatedB ? allocatedA - allocatedB : allocatedB - allocatedA) > slack)
      differs(relative, "allocated bytes", allocatedA, allocatedB);
  }

  // Lines give the attribute's name but not its value, which may hold any bytes.
  void compareAttributes(const std::string& relative, const Item& a, const Item& b) {
    for (const auto& [name, value] : a.attributes) {
      auto other = b.attributes.find(name);
      if (other == b.attributes.end()) {
        note(relative, "attribute " + name + " only on the left");
      } else if (other->second != value) {
        note(relative, "attribute " + name + " differs");
      }
    }
    for (const auto& [name, value] : b.attributes) {
      if (!a.attributes.count(name)) note(relative, "attribute " + name + " only on the right");
    }
  }

  void compareLinks(const Tree& left, const Tree& right) {
    const auto groupsLeft = linkGroups(left), groupsRight = linkGroups(right);
    std::set<std::set<std::string>> reported;
    for (const auto& [path, group] : groupsLeft) {
      auto other = groupsRight.find(path);
      // A path that is missing on the right, or is no regular file there, has been reported by the
      // earlier passes.
      if (other == groupsRight.end() || other->second == group) continue;
      // One line per left group is enough. If hard-a and folder/hard-b are linked on the left but
      // separate on the right, folder/hard-b comes first in the map and is reported, and hard-a is
      // skipped. In the opposite case the left has two groups and each gets a line.
      if (!reported.insert(group).second) continue;
      note(path, "hard links " + groupText(group) + " vs " + groupText(other->second));
    }
  }

  std::string leftRoot_, rightRoot_;
  const TreeComparison::Options& options_;
  std::vector<std::string> lines_;
  // Reused for all files of the run; the two sizes must stay equal for firstDifferenceIn.
  std::vector<char> bufferA_ = std::vector<char>(256 * 1024), bufferB_ = std::vector<char>(256 * 1024);
};

}  // namespace

// Giving files to other owners generally needs root, so owners are compared by default only when
// running as root.
TreeComparison::Options::Options() : owners(::geteuid() == 0) {}

std::vector<std::string> TreeComparison::compare(const std::string& left, const std::string& right,
                                                 const Options& options) {
  return Comparer(left, right, options).run();
}

// Equal trees give an empty string.
std::string TreeComparison::describe(const std::vector<std::string>& differences) {
  std::string text;
  for (const auto& line : differences) text += line + "\n";
  return text;
}

std::string TreeComparison::printable(const std::string& path) {
  std::string out;
  // Taken as unsigned, since a negative char would fail the range test and print with extra
  // leading digits.
  for (unsigned char c : path) {
    // The backslash is escaped as well, so an escape in the output cannot be confused with the
    // same characters in a name. The bytes c3 28 come out as \xc3( because 28 is printable.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(c));
      out += escaped;
    }
  }
  return out;
}

// Counts the space taken on disk and not the length: a 42 MiB file with a 40 MiB hole gives about
// 2 MiB. A symbolic link is measured itself, not its target.
uint64_t TreeComparison::allocatedBytes(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "lstat " + path);
  return uint64_t(info.st_blocks) * 512;
}

}  // namespace kavrell::testing
