/*
 * Holds one POSIX access control list in up to three forms: the system's list, its text and a
 * little-endian byte form. A record starts from one form and derives the others when first asked,
 * with the system list as the step between text and bytes, and keeps what it made. The derived
 * forms are filled in by const methods, so public methods take the mutex and the locked ones
 * expect it held. In the archive a record is a version byte followed by the byte form; bytes read
 * from there are checked only once a list is built from them.
 */
#include "catalog/metadata/AccessControlListRecord.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "platform/ExtendedAttributes.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

namespace {

// Callers that find the damage themselves, with no failing system call, set errno first, since the
// exception is made from it.
KLException damaged(const char* api) {
  return KLException::errnoWithName(KLException::Data, "access control list damaged")
      .setAPI(api)
      .setClass("AccessControlListRecord")
      .setFlag(".DataBad");
}

// Byte form: a 4-byte version, then 8 bytes an entry (tag 2, permissions 2, id 4). Three entries
// take 4 + 3 * 8 = 28 bytes.
constexpr uint32_t kExternalVersion = 2;
constexpr size_t kExternalHeaderBytes = 4;
constexpr size_t kExternalEntryBytes = 8;

uint16_t loadLittleEndian16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void appendLittleEndian16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void appendLittleEndian32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t bytes[4];
  storeLittleEndian32(bytes, v);
  out.insert(out.end(), bytes, bytes + 4);
}

bool hasQualifier(uint32_t tag) { return tag == ACL_USER || tag == ACL_GROUP; }

struct ExternalEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = 0;
  // Order by tag, then id, so the bytes don't depend on the order in which the system lists the
  // entries.
  bool operator<(const ExternalEntry& other) const {
    return tag != other.tag ? tag < other.tag : id < other.id;
  }
};

std::vector<uint8_t> externalFormOf(acl_t list) {
  std::vector<ExternalEntry> entries;
  acl_entry_t entry;
  // acl_get_entry gives 1 for an entry, 0 past the last and -1 on failure, so the loop ends only
  // through the break or a throw.
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = acl_get_entry(list, which, &entry);
    if (got < 0) throw damaged("acl_get_entry");
    if (got == 0) break;
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) != 0) throw damaged("acl_get_tag_type");
    if (acl_get_permset(entry, &permissions) != 0) throw damaged("acl_get_permset");
    ExternalEntry stored;
    stored.tag = uint16_t(tag);
    // Entries without a user or group of their own keep this id in the byte form.
    stored.id = uint32_t(ACL_UNDEFINED_ID);
    if (hasQualifier(uint32_t(tag))) {
      void* qualifier = acl_get_qualifier(entry);
      if (!qualifier) throw damaged("acl_get_qualifier");
      stored.id = *static_cast<const id_t*>(qualifier);
      // acl_get_qualifier hands out an allocated copy, which is ours to free once the id is taken.
      acl_free(qualifier);
    }
    // Compared with 1 because the failure answer, -1, would also count as true. Read and execute
    // together give 4 | 1 = 5.
    if (acl_get_perm(permissions, ACL_READ) == 1) stored.perm |= ACL_READ;
    if (acl_get_perm(permissions, ACL_WRITE) == 1) stored.perm |= ACL_WRITE;
    if (acl_get_perm(permissions, ACL_EXECUTE) == 1) stored.perm |= ACL_EXECUTE;
    entries.push_back(stored);
  }
  std::sort(entries.begin(), entries.end());
  std::vector<uint8_t> bytes;
  bytes.reserve(kExternalHeaderBytes + entries.size() * kExternalEntryBytes);
  appendLittleEndian32(bytes, kExternalVersion);
  for (const auto& stored : entries) {
    appendLittleEndian16(bytes, stored.tag);
    appendLittleEndian16(bytes, stored.perm);
    appendLittleEndian32(bytes, stored.id);
  }
  return bytes;
}

// A new list (the caller frees it) from a stored external form, every field checked.
acl_t listOfExternalForm(const std::vector<uint8_t>& bytes) {
  // The size is tested first, so that the subtraction can't wrap and the version isn't read past
  // the end. 28 bytes give 24 / 8 = 3 entries; 30 bytes are refused.
  if (bytes.size() < kExternalHeaderBytes || (bytes.size() - kExternalHeaderBytes) % kExternalEntryBytes != 0 ||
      loadLittleEndian32(bytes.data()) != kExternalVersion) {
    errno = EINVAL;
    throw damaged("external form").setLength(bytes.size());
  }
  const size_t count = (bytes.size() - kExternalHeaderBytes) / kExternalEntryBytes;
  acl_t list = acl_init(int(count));
  if (!list) throw damaged("acl_init");
  try {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* at = bytes.data() + kExternalHeaderBytes + i * kExternalEntryBytes;
      const uint16_t tag = loadLittleEndian16(at);
      const uint16_t perm = loadLittleEndian16(at + 2);
      const id_t id = loadLittleEndian32(at + 4);
      static const uint16_t kTags[] = {ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER};
      // Only the three permission bits may be set: 5 passes, 8 is refused.
      if (std::find(std::begin(kTags), std::end(kTags), tag) == std::end(kTags) ||
          (perm & ~uint16_t(ACL_READ | ACL_WRITE | ACL_EXECUTE)) != 0) {
        errno = EINVAL;
        throw damaged("external form").setDecimalDetail(long(i), "Entry");
      }
      acl_entry_t entry;
      acl_permset_t permissions;
      // Takes the list's address because the call may move the list; the catch below then frees
      // the current one.
      if (acl_create_entry(&list, &entry) != 0) throw damaged("acl_create_entry");
      if (acl_set_tag_type(entry, tag) != 0) throw damaged("acl_set_tag_type");
      // For the other tags the stored id is ignored.
      if (hasQualifier(tag) && acl_set_qualifier(entry, &id) != 0) throw damaged("acl_set_qualifier");
      if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0) throw damaged("acl_clear_perms");
      for (acl_perm_t bit : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
        if ((perm & bit) && acl_add_perm(permissions, bit) != 0) throw damaged("acl_add_perm");
      }
    }
  } catch (...) {
    acl_free(list);
    throw;
  }
  return list;
}

acl_t duplicate(void* systemAcl) {
  acl_t copy = acl_dup(acl_t(systemAcl));
  if (!copy) throw KLException::errnoWithName(KLException::Memory, "unable to copy access control list").setAPI("acl_dup");
  return copy;
}

}  // namespace

std::shared_ptr<AccessControlListRecord> AccessControlListRecord::aclWithACL(void* systemAcl) {
  return systemAcl ? std::make_shared<AccessControlListRecord>(systemAcl) : nullptr;
}

std::shared_ptr<AccessControlListRecord> AccessControlListRecord::aclWithACL(const AccessControlList* itemAcl) {
  return itemAcl ? aclWithACL(itemAcl->handle()) : nullptr;
}

std::shared_ptr<AccessControlListRecord> AccessControlListRecord::makeWithCString(const std::string& text) {
  return std::shared_ptr<AccessControlListRecord>(new AccessControlListRecord(FromText{}, text));
}

std::shared_ptr<AccessControlListRecord> AccessControlListRecord::makeWithExternal(std::vector<uint8_t> external) {
  return std::shared_ptr<AccessControlListRecord>(new AccessControlListRecord(FromExternal{}, std::move(external)));
}

// Works on its own copy, so the caller keeps ownership of the list passed in.
AccessControlListRecord::AccessControlListRecord(void* systemAcl) : internal_(duplicate(systemAcl)) {}

AccessControlListRecord::AccessControlListRecord(FromText, std::string text) : text_(std::move(text)) {}

AccessControlListRecord::AccessControlListRecord(FromExternal, std::vector<uint8_t> external)
    : external_(std::move(external)) {}

AccessControlListRecord::AccessControlListRecord(ByteStreamReader& reader) {
  reader.readVersionForObject("AccessControlList", kRecordVersion, kRecordVersion);
  auto data = reader.readData();
  if (!data) throw ByteStreamDataBad("access control list without external form").setClass("AccessControlListRecord");
  external_ = std::move(*data);
}

AccessControlListRecord::~AccessControlListRecord() {
  if (internal_) acl_free(internal_);
}

// May have to build the byte form first, and so can fail like any conversion.
uint64_t AccessControlListRecord::sizeEstimate() const {
  std::lock_guard lock(mutex_);
  return 1 + DataValueSizeEstimate(lockedExternal().size());
}

void AccessControlListRecord::assembleContents(ByteStreamWriter& writer) {
  std::lock_guard lock(mutex_);
  writer.writeUInt8(kRecordVersion);
  writer.writeData(std::optional<PlistData>(lockedExternal()));  // an empty form stays empty, not nil
}

// Needs the mutex held. Stored bytes take precedence over text. The list is kept only after it
// passes acl_valid, so a damaged form fails again on each call.
void* AccessControlListRecord::lockedAcl() const {
  if (internal_) return internal_;
  acl_t made = nullptr;
  if (external_) {
    made = listOfExternalForm(*external_);
  } else {
    made = acl_from_text(text_ ? text_->c_str() : "");
    if (!made) throw damaged("acl_from_text");
  }
  if (acl_valid(made) != 0) {
    // acl_free may change errno, which the exception still needs.
    const int err = errno;
    acl_free(made);
    errno = err;
    throw damaged("acl_valid");
  }
  internal_ = made;
  return internal_;
}

// Needs the mutex held. Text the record was made with comes back as given, without being parsed.
const std::string& AccessControlListRecord::lockedText() const {
  if (text_) return *text_;
  ssize_t length = 0;
  char* text = acl_to_text(acl_t(lockedAcl()), &length);
  if (!text) throw damaged("acl_to_text");
  text_.emplace(text, size_t(length));
  acl_free(text);
  return *text_;
}

// Needs the mutex held. Stored bytes come back unparsed, so a record read from an archive is
// written again with the same bytes.
const std::vector<uint8_t>& AccessControlListRecord::lockedExternal() const {
  if (external_) return *external_;
  std::vector<uint8_t> bytes = externalFormOf(acl_t(lockedAcl()));
  external_ = std::move(bytes);
  return *external_;
}

// The record still owns the list and frees it when destroyed: callers must not free it or use it
// longer than the record lives.
void* AccessControlListRecord::acl() const {
  std::lock_guard lock(mutex_);
  return lockedAcl();
}

std::string AccessControlListRecord::cString() const {
  std::lock_guard lock(mutex_);
  return lockedText();
}

std::vector<uint8_t> AccessControlListRecord::external() const {
  std::lock_guard lock(mutex_);
  return lockedExternal();
}

// Puts the text on one line: entries "user::rw-" and "group::r--" are joined by "|".
std::string AccessControlListRecord::dumpDescription() const {
  std::string text = cString();
  for (char& c : text) {
    if (c == '\n') c = '|';
  }
  return text;
}

bool AccessControlListRecord::isEqual(const AccessControlListRecord& other) const {
  // Also keeps the lock below from taking the same mutex twice.
  if (this == &other) return true;
  // Takes both mutexes without deadlock, even when another thread compares the same two records
  // the other way round.
  std::scoped_lock lock(mutex_, other.mutex_);
  // Differing bytes don't settle it: an id stored with an owner entry is dropped when the list is
  // built, so the texts can still agree.
  if (external_ && other.external_ && *external_ == *other.external_) return true;
  try {
    return lockedText() == other.lockedText();
  } catch (const KLException&) {
    return false;  // a list that cannot be read equals only identical stored bytes
  }
}

}  // namespace kavrell
