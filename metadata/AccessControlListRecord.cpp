/*
 * Keeps one access control list in up to three forms (libacl handle, text, external bytes) and
 * makes a missing form when it is first asked for. Each constructor fills one form, and the handle
 * is the hub: text becomes bytes, or bytes text, by way of lockedAcl(). The made forms stay cached
 * in the record under mutex_. Public methods take that mutex and then call the locked helpers,
 * which call one another without locking again. Given text or bytes are not checked on
 * construction; damage shows when the handle is first needed.
 */
#include "metadata/AccessControlListRecord.h"

#include <sys/acl.h>

#include <cerrno>
#include <cstring>

#include "foundation/KLException.h"
#include "platform/ExtendedAttributes.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

namespace {

// The exception is built from errno, so callers set or restore errno before they call this.
KLException damaged(const char* api) {
  return KLException::errnoWithName(KLException::Data, "access control list damaged")
      .setAPI(api)
      .setClass("AccessControlListRecord")
      .setFlag(".DataBad");
}

// libacl trusts the length at the head of an external form; a stored form must carry
// exactly its own length there before libacl reads it.
bool externalFormIsWhole(const std::vector<uint8_t>& external) {
  if (external.size() < sizeof(size_t)) return false;
  size_t declared = 0;
  // Copied out because a byte buffer does not promise the alignment of a size_t. With 44 stored
  // bytes, a head of 44 passes; a head of 60 would let libacl read 16 bytes past the end.
  std::memcpy(&declared, external.data(), sizeof declared);
  return declared == external.size();
}

// The record gets its own copy, which its destructor frees; the caller keeps ownership of the
// handle passed in.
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

uint64_t AccessControlListRecord::sizeEstimate() const {
  std::lock_guard lock(mutex_);
  // One byte for the version plus the data field, matching assembleContents. This may have to make
  // the external form first, and so can throw.
  return 1 + DataValueSizeEstimate(lockedExternal().size());
}

void AccessControlListRecord::assembleContents(ByteStreamWriter& writer) {
  std::lock_guard lock(mutex_);
  const auto& external = lockedExternal();
  // The constructor that takes a reader expects this order: version, then data.
  writer.writeUInt8(kRecordVersion);
  writer.writeData(external.data(), external.size());
}

// Needs mutex_ held. Without a handle just one other form is present, since making a second form
// goes through here and leaves the handle cached.
void* AccessControlListRecord::lockedAcl() const {
  if (internal_) return internal_;
  acl_t made = nullptr;
  if (external_) {
    if (!externalFormIsWhole(*external_)) {
      errno = EINVAL;
      throw damaged("acl_copy_int").setLength(external_->size());
    }
    made = acl_copy_int(external_->data());
    if (!made) throw damaged("acl_copy_int");
  } else {
    made = acl_from_text(text_ ? text_->c_str() : "");
    if (!made) throw damaged("acl_from_text");
  }
  if (acl_valid(made) != 0) {
    // acl_free may change errno, so the reason from acl_valid is kept across it.
    const int err = errno;
    acl_free(made);
    errno = err;
    throw damaged("acl_valid");
  }
  // Cached only after the check, so a damaged list throws again on each later call instead of
  // handing out a bad handle.
  internal_ = made;
  return internal_;
}

const std::string& AccessControlListRecord::lockedText() const {
  if (text_) return *text_;
  ssize_t length = 0;
  char* text = acl_to_text(acl_t(lockedAcl()), &length);
  if (!text) throw damaged("acl_to_text");
  // Copied with its length before the buffer, which belongs to libacl, is released with acl_free.
  text_.emplace(text, size_t(length));
  acl_free(text);
  return *text_;
}

const std::vector<uint8_t>& AccessControlListRecord::lockedExternal() const {
  // Reached only when no bytes are held. Bytes given at construction are returned above as they
  // are, so a damaged record can still be written out unchanged.
  if (external_) return *external_;
  acl_t list = acl_t(lockedAcl());
  const ssize_t size = acl_size(list);
  if (size < 0) throw damaged("acl_size");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (acl_copy_ext(bytes.data(), list, size) < 0) throw damaged("acl_copy_ext");
  external_ = std::move(bytes);
  return *external_;
}

void* AccessControlListRecord::acl() const {
  std::lock_guard lock(mutex_);
  // The handle stays owned by the record: callers must not free it or use it after the record is
  // gone.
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

std::string AccessControlListRecord::dumpDescription() const {
  std::string text = cString();
  for (char& c : text) {
    if (c == '\n') c = '|';
  }
  return text;
}

bool AccessControlListRecord::isEqual(const AccessControlListRecord& other) const {
  // Must come before the lock, which would otherwise take the same mutex twice. For two records,
  // scoped_lock avoids a deadlock when another thread compares them the other way round.
  if (this == &other) return true;
  std::scoped_lock lock(mutex_, other.mutex_);
  // Equal bytes settle it without libacl; differing bytes do not, so the texts decide then.
  if (external_ && other.external_ && *external_ == *other.external_) return true;
  try {
    return lockedText() == other.lockedText();
  } catch (const KLException&) {
    return false;  // a list that cannot be read equals only identical stored bytes
  }
}

}  // namespace kavrell
