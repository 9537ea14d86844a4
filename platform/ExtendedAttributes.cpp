#include "platform/ExtendedAttributes.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kavrell {

namespace {

bool notSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

namespace {

void splitNames(const char* buffer, ssize_t length, std::vector<std::string>& names) {
  for (ssize_t pos = 0; pos < length;) {
    std::string name(buffer + pos);
    pos += ssize_t(name.size()) + 1;
    if (!name.empty()) names.push_back(std::move(name));
  }
}

}  // namespace

namespace {

// Reads a list of names through `list(buffer, size)` (llistxattr's contract): one call
// into a small buffer answers most items, which have few names or none.
template <typename ListCall>
int readNames(ListCall list, std::vector<std::string>& names) {
  names.clear();
  char small[1024];
  ssize_t got = list(small, sizeof small);
  if (got >= 0) {
    splitNames(small, got, names);
    return 0;
  }
  if (errno != ERANGE) return errno;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = list(nullptr, 0);
    if (size < 0) return errno;
    std::vector<char> buffer(size_t(size) + 1);
    got = list(buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew in between
      return errno;
    }
    splitNames(buffer.data(), got, names);
    return 0;
  }
  return ERANGE;
}

// Reads one value through `get(buffer, size)` (lgetxattr's contract).
template <typename GetCall>
int readValue(GetCall get, std::vector<uint8_t>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) return errno;
    value.resize(size_t(size));
    ssize_t got = get(value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    value.resize(size_t(got));
    return 0;
  }
  return ERANGE;
}

// The descriptor-relative calls came with Linux 6.13; their numbers are shared by every
// architecture. Where the kernel (or a sandbox's system-call filter) refuses them, the
// first refusal switches every later call to the path.
constexpr long kGetXattrAt = 464;
constexpr long kListXattrAt = 465;
std::atomic<bool> relativeCallsRefused{false};

struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

bool refusedCall(int err) { return err == ENOSYS || err == EPERM; }

ssize_t listXattrAt(int dirfd, const std::string& name, char* buffer, size_t size) {
  return ssize_t(syscall(kListXattrAt, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, buffer, size));
}

ssize_t getXattrAt(int dirfd, const std::string& name, const std::string& attribute, void* buffer, size_t size) {
  XattrArgs args{uint64_t(uintptr_t(buffer)), uint32_t(size), 0};
  return ssize_t(syscall(kGetXattrAt, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, attribute.c_str(), &args, sizeof args));
}

// Runs the descriptor-relative form when it may, else (or when the kernel refuses it)
// the path form; a refusal the path form does not share turns the relative one off.
template <typename RelativeCall, typename PathCall>
int relativeOrByPath(int dirfd, RelativeCall relative, PathCall byPath) {
  if (dirfd < 0 || relativeCallsRefused.load(std::memory_order_relaxed)) return byPath();
  const int err = relative();
  if (!refusedCall(err)) return err;
  const int pathErr = byPath();
  if (pathErr != EPERM) relativeCallsRefused.store(true, std::memory_order_relaxed);
  return pathErr;
}

}  // namespace

int listExtendedAttributes(const std::string& path, std::vector<std::string>& names) {
  return readNames([&](char* buffer, size_t size) { return llistxattr(path.c_str(), buffer, size); }, names);
}

int getExtendedAttribute(const std::string& path, const std::string& name, std::vector<uint8_t>& value) {
  return readValue([&](void* buffer, size_t size) { return lgetxattr(path.c_str(), name.c_str(), buffer, size); },
                   value);
}

int listExtendedAttributesAt(int dirfd, const std::string& name, const std::string& path,
                             std::vector<std::string>& names) {
  return relativeOrByPath(
      dirfd,
      [&] { return readNames([&](char* buffer, size_t size) { return listXattrAt(dirfd, name, buffer, size); }, names); },
      [&] { return listExtendedAttributes(path, names); });
}

int getExtendedAttributeAt(int dirfd, const std::string& name, const std::string& path, const std::string& attribute,
                           std::vector<uint8_t>& value) {
  return relativeOrByPath(
      dirfd,
      [&] {
        return readValue([&](void* buffer, size_t size) { return getXattrAt(dirfd, name, attribute, buffer, size); },
                         value);
      },
      [&] { return getExtendedAttribute(path, attribute, value); });
}

int setExtendedAttribute(const std::string& path, const std::string& name, const std::vector<uint8_t>& value) {
  if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  return 0;
}

int removeExtendedAttribute(const std::string& path, const std::string& name) {
  if (lremovexattr(path.c_str(), name.c_str()) != 0) return errno;
  return 0;
}

int copyExtendedAttributes(const std::string& from, const std::string& to) {
  std::vector<std::string> names;
  if (int err = listExtendedAttributes(from, names)) return notSupported(err) ? 0 : err;
  std::vector<uint8_t> value;
  for (const auto& name : names) {
    if (int err = getExtendedAttribute(from, name, value)) {
      if (err == ENODATA) continue;
      return err;
    }
    int err = setExtendedAttribute(to, name, value);
    // Attributes the target refuses by namespace (trusted.*, security.* without the
    // right) or by file system are not copied; other failures are.
    if (err && !notSupported(err) && err != EPERM) return err;
  }
  return 0;
}

AccessControlList::~AccessControlList() {
  if (acl_) acl_free(acl_);
}

std::shared_ptr<AccessControlList> AccessControlList::readExtended(const std::string& path, int& err) {
  err = 0;
  // One look at the stored access list without following a link answers most items:
  // none stored (ENODATA; a folder with only a default list included), a link (links
  // keep no list: not supported), or a file system without lists.
  if (lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) < 0) {
    if (errno != ENODATA && !notSupported(errno)) err = errno;
    return nullptr;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  if (S_ISLNK(st.st_mode)) return nullptr;  // replaced by a link meanwhile: never follow it
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    if (!notSupported(errno)) err = errno;
    return nullptr;
  }
  // An access list of the three base entries only is just the permission bits.
  if (acl_equiv_mode(acl, nullptr) == 0) {
    acl_free(acl);
    return nullptr;
  }
  return std::shared_ptr<AccessControlList>(new AccessControlList(acl));
}

std::string AccessControlList::text() const {
  ssize_t length = 0;
  char* text = acl_to_text(acl_t(acl_), &length);
  if (!text) return {};
  std::string out(text, size_t(length));
  acl_free(text);
  return out;
}

int AccessControlList::applyTo(const std::string& path) const { return applyAccessList(path, acl_); }

int AccessControlList::applyAccessList(const std::string& path, void* acl) {
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl_t(acl)) != 0) return errno;
  return 0;
}

int AccessControlList::removeExtended(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;  // links carry no list
  // A list of the three base entries only is stored as no list at all.
  acl_t minimal = acl_from_mode(st.st_mode);
  if (!minimal) return errno;
  int err = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, minimal) != 0 ? errno : 0;
  acl_free(minimal);
  return err;
}

}  // namespace kavrell
