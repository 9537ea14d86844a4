// ExtendedAttributes: an item's extended attributes (<sys/xattr.h>, never following
// a final symbolic link) and its POSIX access control list (libacl).
//
// Threads: stateless functions; an AccessControlList is immutable once read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

// Each call answers 0 or the errno.
int listExtendedAttributes(const std::string& path, std::vector<std::string>& names);
int getExtendedAttribute(const std::string& path, const std::string& name, std::vector<uint8_t>& value);
int setExtendedAttribute(const std::string& path, const std::string& name, const std::vector<uint8_t>& value);
int removeExtendedAttribute(const std::string& path, const std::string& name);
// The same look-ups for the item `name` inside the folder open as `dirfd`, reached in one
// step from the descriptor (no walk of a long path). Where the kernel offers no
// descriptor-relative calls, or dirfd is -1, the item is reached by `path` instead.
int listExtendedAttributesAt(int dirfd, const std::string& name, const std::string& path,
                             std::vector<std::string>& names);
int getExtendedAttributeAt(int dirfd, const std::string& name, const std::string& path, const std::string& attribute,
                           std::vector<uint8_t>& value);
// Copies every extended attribute of one item to another; answers 0 or the first errno
// other than "not supported".
int copyExtendedAttributes(const std::string& from, const std::string& to);

// An access control list read from an item; owns the libacl handle.
class AccessControlList {
 public:
  ~AccessControlList();
  AccessControlList(const AccessControlList&) = delete;
  AccessControlList& operator=(const AccessControlList&) = delete;

  // The list of entries beyond the permission bits, or nullptr when the item has
  // none, is a symbolic link, or sits on a file system without access control lists.
  // Other failures answer nullptr with `err` set to the errno.
  static std::shared_ptr<AccessControlList> readExtended(const std::string& path, int& err);
  // The long text form (acl_to_text).
  std::string text() const;
  // Writes the list as the item's access list; answers 0 or the errno.
  int applyTo(const std::string& path) const;
  // Writes a libacl list (acl_t) as the item's access list; answers 0 or the errno.
  static int applyAccessList(const std::string& path, void* acl);
  // Leaves the item with the access list its permission bits describe (the entries
  // beyond them removed; the mask's bits stay the group bits). Answers 0 or the errno.
  static int removeExtended(const std::string& path);
  void* handle() const { return acl_; }

 private:
  explicit AccessControlList(void* acl) : acl_(acl) {}
  void* acl_;
};

}  // namespace kavrell
