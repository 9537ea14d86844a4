// AccessControlListRecord: an item's extended access control list as the metadata
// record carries it. It converts lazily between three forms: the system's list object
// (libacl's acl_t), the external (binary) form, which the archive stores, and the
// system's text form, which older records stored and dumps show.
//
//   u8 version (0), u16 n, n bytes of the external form
//
// (platform/ExtendedAttributes.h has AccessControlList, the live list of an item on
// disk; this class is the stored value, hence its own name.)
//
// The external form is the kernel's own form of a list (the value of the
// "system.posix_acl_access" attribute): u32 version 2, then per entry u16 tag, u16
// permissions and u32 id, all little-endian, entries sorted by tag and id. Unlike
// libacl's acl_copy_ext form it holds no struct padding (which libacl leaves
// uninitialised), does not depend on the host's layout, and is checked entry by entry
// when read: a form that is not a valid list raises "Data" ".DataBad".
//
// At least one form is set at any time; the others are made on first request and kept.
// Every accessor takes the object's lock, so one list may be asked from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "repository/io/ReadableContent.h"

namespace kavrell {

class AccessControlList;

class AccessControlListRecord : public ReadableContent, public WritableContent {
 public:
  static constexpr uint8_t kRecordVersion = 0;

  // A list holding a duplicate of the system list object (an acl_t); nullptr for nullptr.
  static std::shared_ptr<AccessControlListRecord> aclWithACL(void* systemAcl);
  // The same for a list read from an item (platform); nullptr for nullptr.
  static std::shared_ptr<AccessControlListRecord> aclWithACL(const AccessControlList* itemAcl);
  // initWithCString: a list known by its text form only (older records).
  static std::shared_ptr<AccessControlListRecord> makeWithCString(const std::string& text);
  // A list known by its external form only (checked when first converted).
  static std::shared_ptr<AccessControlListRecord> makeWithExternal(std::vector<uint8_t> external);

  // initWithACL: keeps a duplicate of the system object.
  explicit AccessControlListRecord(void* systemAcl);
  // initWithReader: version 0 only, then the external form.
  explicit AccessControlListRecord(ByteStreamReader& reader);
  ~AccessControlListRecord() override;
  AccessControlListRecord(const AccessControlListRecord&) = delete;
  AccessControlListRecord& operator=(const AccessControlListRecord&) = delete;

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  // The system object (acl_t), owned by this record and valid while it lives: made from
  // the external form when there is one, else parsed from the text. A form that the
  // system cannot read raises "Data" ".DataBad" "access control list damaged".
  void* acl() const;
  // The system's text form (one entry per line) and the same as a string.
  std::string cString() const;
  std::string string() const { return cString(); }
  // The external form (see above).
  std::vector<uint8_t> external() const;
  // The text form on one line: every line break becomes "|".
  std::string dumpDescription() const;

  // Equal external forms, else equal text forms; a list that cannot be read equals
  // only a list with the same external bytes.
  bool isEqual(const AccessControlListRecord& other) const;

 private:
  struct FromText {};
  struct FromExternal {};
  AccessControlListRecord(FromText, std::string text);
  AccessControlListRecord(FromExternal, std::vector<uint8_t> external);

  void* lockedAcl() const;
  const std::string& lockedText() const;
  const std::vector<uint8_t>& lockedExternal() const;

  mutable std::mutex mutex_;
  mutable void* internal_ = nullptr;
  mutable std::optional<std::string> text_;
  mutable std::optional<std::vector<uint8_t>> external_;
};

}  // namespace kavrell
