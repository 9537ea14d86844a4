#include "platform/ExtendedAttributes.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

namespace kavrell {

namespace {

bool notSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

int listExtendedAttributes(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno;
    std::vector<char> buffer(size_t(size) + 1);
    ssize_t got = llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // grew in between
      return errno;
    }
    for (ssize_t pos = 0; pos < got;) {
      std::string name(buffer.data() + pos);
      pos += ssize_t(name.size()) + 1;
      if (!name.empty()) names.push_back(std::move(name));
    }
    return 0;
  }
  return ERANGE;
}

int getExtendedAttribute(const std::string& path, const std::string& name, std::vector<uint8_t>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value.resize(size_t(size));
    ssize_t got = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return errno;
    }
    value.resize(size_t(got));
    return 0;
  }
  return ERANGE;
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
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  if (S_ISLNK(st.st_mode)) return nullptr;  // links carry no list; never follow them
  int extended = acl_extended_file_nofollow(path.c_str());
  if (extended < 0) {
    if (!notSupported(errno)) err = errno;
    return nullptr;
  }
  if (extended == 0) return nullptr;
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    if (!notSupported(errno)) err = errno;
    return nullptr;
  }
  // A folder with only a default list counts as extended above, yet its access list
  // is just its permission bits.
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
