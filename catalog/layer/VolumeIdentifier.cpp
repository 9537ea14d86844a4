/*
 * Builds volume identifiers from ready fields, a live volume, a bare name, a byte stream or a
 * keyed archive, writes them back out, and decides whether two of them mean the same volume. When
 * a source yields both a UUID text and a data-volume UUID, the constructor queues the pair for a
 * process-wide cache; matchesVolumeID later asks that cache for a data-volume UUID an identifier
 * lacks. Matching, hashing and the byte form all take the UUID through cUUID, so they work from
 * the same text.
 */
#include "catalog/layer/VolumeIdentifier.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Dispatch.h"
#include "platform/KeyedArchiver.h"
#include "platform/MountIdentity.h"
#include "platform/Uuid.h"
#include "platform/Volumes.h"
#include "catalog/layer/ClientIdentifier.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {
namespace {

// ---- The data-UUID cache ----

struct DataUUIDCache {
  std::map<std::string, std::string> dataUUIDs;  // touched only on the queue
  // Stands in for a mutex: blocks run one at a time and in order, so a lookup sees every addition
  // queued before it.
  DispatchQueue queue = DispatchQueue::serial(VolumeIdentifier::kCacheQueueLabel);
};

// Blocks hold the cache too, so it outlives every block still queued at exit.
const std::shared_ptr<DataUUIDCache>& dataUUIDCache() {
  static const std::shared_ptr<DataUUIDCache> cache = std::make_shared<DataUUIDCache>();
  return cache;
}

// ---- Texts ----

bool isAscii(const std::string& text) {
  // The cast matters where char is signed: byte 0xE9 would be -23 there and pass as ASCII. An
  // empty text counts as ASCII.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Folds only A-Z, whatever the locale; other bytes must be equal as they stand.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Checks length and alphabet, not where the hyphens stand, so a text that passes may still fail
// Uuid::parse. matchesVolumeID and hash therefore also handle UUID texts that do not parse.
bool looksLikeUUIDText(const std::string& text) {
  static constexpr std::string_view kUUIDCharacters = "0123456789ABCDEFabcdef-";
  if (text.size() != 36) return false;
  for (char c : text)
    if (kUUIDCharacters.find(c) == std::string_view::npos) return false;
  return true;
}

// Used both when an identifier is made and when closestOnlineVolume compares dates, so both sides
// go through the same conversion and can be compared for exact equality.
UTCDateTime createDateOfVolume(const WBVolumeInfo& volume) {
  UTCDateTime date;
  TimespecToUTCDateTime(volume.createdTimeSpec(), &date);
  return date;
}

// The C-string value (code 107) with its exact bytes: a stored text may hold any byte.
void writeExactCString(ByteStreamWriter& writer, const std::optional<std::string>& text) {
  if (!text) return writer.writeUInt16(kByteStreamNilLength);
  // Tested before anything is written and before the cast to 16 bits, which would turn a length of
  // 65540 into 4 and leave the remaining bytes to be read as the next values.
  if (text->size() > kByteStreamMaxStringBytes) {
    throw KLException(KLException::Bug, "writer cStr string too long").setDecimalDetail(long(text->size()), "Length");
  }
  writer.writeUInt16(uint16_t(text->size()));
  writer.writeBytes(text->data(), text->size());
}

// The two bytes are the length word, which is written even for an absent text.
uint64_t exactCStringSizeEstimate(const std::optional<std::string>& text) { return 2 + (text ? text->size() : 0); }

}  // namespace

// ---- Construction ----

VolumeIdentifier::VolumeIdentifier(Fields fields)
    : name_(std::move(fields.name)),
      createDate_(fields.createDate),
      size_(fields.size),
      uuidString_(std::move(fields.uuid)),
      uuidDataString_(std::move(fields.dataUUID)),
      clientNumber_(fields.clientNumber),
      sessionNumber_(fields.sessionNumber),
      filesystemID_(fields.filesystemID) {
  // Comes last because it reads the UUID members set above. uuidCString_ stays empty here, so
  // cUUID answers the text.
  enterIntoCache();
}

VolumeIdentifier::VolumeIdentifier(std::string name) : name_(std::move(name)) {}

VolumeIdentifier::VolumeIdentifier(const WBVolumeInfo& volume)
    : name_(volume.name()), createDate_(createDateOfVolume(volume)), size_(volume.totalBytes()) {
  // One derived UUID serves as both C string and text, so cUUID and UUID agree for a live volume.
  uuidCString_ = identityUUIDOfVolume(volume);
  uuidString_ = uuidCString_;
  uuidDataString_ = volume.dataVolumeUUID();
  filesystemID_ = mountFilesystemID(volume.mountEntry(), volume.filesystemID());
  enterIntoCache();
}

VolumeIdentifier::VolumeIdentifier(ByteStreamReader& reader) {
  // This first value selects the form: a name that is present, even an empty one, means the legacy
  // form, and an absent one means the modern form. The reads below must keep the order in which
  // assembleContents writes.
  std::optional<std::string> legacyName = reader.readString();
  createDate_ = reader.readUTCDateTime();
  size_ = reader.readUInt64();
  // The value is dropped, but its two bytes must be consumed or the session number would be read
  // from the wrong place.
  reader.readUInt16();  // reserved
  sessionNumber_ = reader.readUInt32();
  clientNumber_ = reader.readUInt32();
  if (legacyName) {
    // The legacy form ends here: no UUID, no file-system ID.
    name_ = std::move(legacyName);
    return;
  }
  readModernForm(reader);
}

// Continues right after the client number, which both forms share. The flags word comes early in
// the stream but is needed only for the last value.
void VolumeIdentifier::readModernForm(ByteStreamReader& reader) {
  const uint16_t flags = reader.readUInt16();
  name_ = reader.readString();
  uuidCString_ = reader.readCString();
  filesystemID_[0] = int32_t(reader.readUInt32());
  filesystemID_[1] = int32_t(reader.readUInt32());
  // With the flag clear nothing more is read, so whatever follows in the stream is left for the
  // next reader.
  if (flags & kHasDataUUIDFlag) uuidDataString_ = reader.readString();
  // The text form of the UUID is its ASCII reading; other bytes give no text.
  if (uuidCString_ && isAscii(*uuidCString_)) uuidString_ = uuidCString_;
  enterIntoCache();
}

VolumeIdentifierRef VolumeIdentifier::volumeWithIdentifier(const PlistValue& identifier) {
  if (const PlistObjectRef* object = identifier.object()) {
    // An object of another class fails the cast and gives nullptr.
    return std::dynamic_pointer_cast<const VolumeIdentifier>(*object);
  }
  const std::string* text = identifier.string();
  if (!text) return nullptr;
  Fields fields;
  fields.name = *text;
  if (looksLikeUUIDText(*text)) fields.uuid = *text;
  return std::make_shared<const VolumeIdentifier>(std::move(fields));
}

// The fields left out of the braces take their defaults of 0, which drops the capture. The C
// string has no place in Fields and is carried over separately; without that, a UUID with
// non-ASCII bytes would be lost, since it has no text form.
VolumeIdentifierRef VolumeIdentifier::copy() const {
  auto other = std::make_shared<VolumeIdentifier>(Fields{name_, createDate_, size_, uuidString_, uuidDataString_});
  other->uuidCString_ = uuidCString_;
  return other;
}

// Plain writes without a lock, hence the rule to call it before sharing. Both numbers steer
// matchesVolumeID, where 0 stands for unknown.
void VolumeIdentifier::associateWithSessionNumber(uint32_t sessionNumber, uint32_t clientNumber) {
  sessionNumber_ = sessionNumber;
  clientNumber_ = clientNumber;
}

// ---- Queries ----

const std::string& VolumeIdentifier::name() const {
  // Static, so the returned reference stays valid when there is no name. Callers who must tell a
  // missing name from an empty one need hasName.
  static const std::string kNone;
  return name_ ? *name_ : kNone;
}

const std::optional<std::string>& VolumeIdentifier::cUUID() const { return uuidCString_ ? uuidCString_ : uuidString_; }

std::string VolumeIdentifier::syntheticUUID() const {
  if (uuidString_) return *uuidString_;
  char text[32];
  // Four digits are a minimum, not a limit: -2 prints as fffffffe. The longest result is 22
  // characters plus the terminator, which fits the buffer.
  std::snprintf(text, sizeof text, "FSID-%04x-%04x", uint32_t(filesystemID_[0]), uint32_t(filesystemID_[1]));
  return text;
}

std::optional<std::string> VolumeIdentifier::identityUUIDOfVolume(const WBVolumeInfo& volume) {
  std::optional<std::string> fileSystemUUID = volume.uuidCStr();
  // File systems whose serial number is no UUID (FAT, NTFS): the serial still names
  // the file system wherever it is mounted.
  if (!fileSystemUUID && volume.cDeviceName().rfind("/dev/", 0) == 0 && !volume.serialNumber().empty()) {
    fileSystemUUID = volume.serialNumber();
  }
  return mountIdentityUUID(volume.mountEntry(), fileSystemUUID);
}

// Takes the candidates from the volumes mounted at the time of the call.
std::shared_ptr<WBVolumeInfo> VolumeIdentifier::closestOnlineVolume() const {
  return closestOnlineVolume(WBVolumeInfo::browsableVolumes());
}

std::shared_ptr<WBVolumeInfo> VolumeIdentifier::closestOnlineVolume(
    const std::vector<std::shared_ptr<WBVolumeInfo>>& volumes) const {
  std::shared_ptr<WBVolumeInfo> best;
  int bestScore = 0;
  for (const auto& volume : volumes) {
    if (!volume) continue;
    if (uuidString_) {
      std::optional<std::string> identity = identityUUIDOfVolume(*volume);
      // A UUID match ends the search at once, even if an earlier volume already has a score. A
      // volume whose UUID differs is not ruled out; it still competes by name and date below.
      if (identity && equalIgnoringCase(*identity, *uuidString_)) return volume;
    }
    const bool sameName = name_ && *name_ == volume->name();
    // A volume that does not know when it was made matches no date: every such volume
    // would answer the same one.
    const struct timespec created = volume->createdTimeSpec();
    const bool dateKnown = created.tv_sec != 0 || created.tv_nsec != 0;
    const bool sameCreation = dateKnown && createDate_ == createDateOfVolume(*volume);
    // Equal size alone does not qualify a volume; it only adds to a name or date match.
    if (!sameName && !sameCreation) continue;
    // The weights rank the name above the other two together: name alone gives 4, date and size
    // give 3.
    const int score = (sameName ? 4 : 0) + (sameCreation ? 2 : 0) + (size_ == volume->totalBytes() ? 1 : 0);
    // Strictly greater, so of several volumes with the same score the first in the list wins.
    if (score > bestScore) {
      best = volume;
      bestScore = score;
    }
  }
  return best;
}

// ---- Matching ----

bool VolumeIdentifier::matchesVolumeID(const VolumeIdentifier& other) const {
  if (this == &other) return true;
  // Two known but different clients rule out a match before UUIDs are looked at.
  if (clientNumber_ != 0 && other.clientNumber_ != 0 && clientNumber_ != other.clientNumber_) return false;
  const FilesystemID unknown = {0, 0};
  // Within one session known file-system IDs settle the matter both ways, so this must come before
  // the UUID test: equal UUIDs with IDs {1,1} and {2,2} are two volumes. Across sessions the IDs
  // are not compared.
  if (sessionNumber_ != 0 && sessionNumber_ == other.sessionNumber_ && filesystemID_ != unknown &&
      other.filesystemID_ != unknown) {
    return filesystemID_ == other.filesystemID_;
  }
  const std::optional<std::string>& mine = cUUID();
  const std::optional<std::string>& theirs = other.cUUID();
  // Once both sides have a UUID, the answer is given inside this block; equal names, sizes or
  // dates cannot rescue differing UUIDs.
  if (mine && theirs) {
    if (*mine == *theirs) return true;
    // Parsing makes texts that differ only in letter case equal; the plain comparison above covers
    // texts that do not parse.
    std::optional<Uuid> a = Uuid::parse(*mine), b = Uuid::parse(*theirs);
    if (a && b && *a == *b) return true;
    // Copies, so that a value borrowed from the cache does not change either identifier. The
    // answer for the same pair can thus turn from no to yes once another identifier has filled the
    // cache.
    std::optional<std::string> myData = uuidDataString_, theirData = other.uuidDataString_;
    if (!myData && uuidString_) myData = cachedDataUUID(*uuidString_);
    if (!theirData && other.uuidString_) theirData = cachedDataUUID(*other.uuidString_);
    return myData && theirData && equalIgnoringCase(*myData, *theirData);
  }
  const bool sameName = name_ && other.name_ && *name_ == *other.name_;
  // With a UUID missing on at least one side, equal sizes need only the name or the date to agree.
  if (size_ == other.size_) return sameName || createDate_ == other.createDate_;
  // A size of 0 counts as unknown, which leaves the name to decide.
  if (size_ == 0 || other.size_ == 0) return sameName;
  return false;
}

bool VolumeIdentifier::isEqual(const PlistObject& other) const {
  auto volume = dynamic_cast<const VolumeIdentifier*>(&other);
  return volume && matchesVolumeID(*volume);
}

uint64_t VolumeIdentifier::hash() const {
  const std::optional<std::string>& uuid = cUUID();
  if (!uuid) return size_;
  // Hashing the parsed bytes gives UUID texts that differ only in case the same hash, as
  // matchesVolumeID treats them as equal.
  if (std::optional<Uuid> parsed = Uuid::parse(*uuid)) {
    uint64_t halves[2];
    // The halves are taken in the machine's byte order, so the hash is for use in memory and not
    // for storing.
    std::memcpy(halves, parsed->bytes().data(), sizeof halves);
    return halves[0] ^ halves[1];
  }
  return std::hash<std::string>()(*uuid);
}

std::string VolumeIdentifier::description() const {
  const std::optional<std::string>& uuid = cUUID();
  // The 48-bit seconds joined from their two parts: high 1 and low 2 give 4294967298.
  const int64_t created = int64_t((uint64_t(createDate_.highSeconds) << 32) + createDate_.lowSeconds);
  char numbers[160];
  // Only numbers go into the fixed buffer; name and UUIDs, whose length is open, are joined as
  // strings below. The size is in whole kilobytes, so 1023 bytes show as 0K.
  std::snprintf(numbers, sizeof numbers, ",client=%u,sess=%u,volID=%u/%u,size=%" PRIu64 "K,created=%" PRId64 ")",
                clientNumber_, sessionNumber_, uint32_t(filesystemID_[0]), uint32_t(filesystemID_[1]), size_ / 1024,
                created);
  return (name_ ? *name_ : "(null)") + "(" + (uuid ? *uuid : "(null)") + (uuidDataString_ ? "|" : "") +
         uuidDataString_.value_or("") + numbers;
}

// ---- Byte form ----

uint64_t VolumeIdentifier::sizeEstimate() const {
  // For the name "Data", a 36-character UUID and a 9-character data-volume UUID: 38 + 6 + 38 + 11
  // = 93 bytes.
  return kFixedByteSize + StringValueSizeEstimate(name_) + exactCStringSizeEstimate(cUUID()) +
         StringValueSizeEstimate(uuidDataString_);
}

void VolumeIdentifier::assembleContents(ByteStreamWriter& writer) {
  writer.writeString(std::nullopt);  // no legacy name: the full form follows
  writer.writeUTCDateTime(createDate_);
  writer.writeUInt64(size_);
  writer.writeUInt16(0);  // reserved
  writer.writeUInt32(sessionNumber_);
  writer.writeUInt32(clientNumber_);
  // Must agree with the condition on the last write, because the reader relies on this bit to know
  // whether another string follows.
  writer.writeUInt16(uuidDataString_ ? kHasDataUUIDFlag : 0);
  writer.writeString(name_);
  writeExactCString(writer, cUUID());
  writer.writeUInt32(uint32_t(filesystemID_[0]));
  writer.writeUInt32(uint32_t(filesystemID_[1]));
  if (uuidDataString_) writer.writeString(uuidDataString_);
}

// ---- Keyed coding ----

void VolumeIdentifier::encodeWithCoder(KeyedArchiver& coder) const {
  if (name_) coder.encodeObject(*name_, kNameKey);
  coder.encodeInt64(createDate_.highSeconds, kDateHighKey);
  // 32-bit integer keys: the low seconds travel as a signed 32-bit value.
  coder.encodeInt64(int32_t(createDate_.lowSeconds), kDateLowKey);
  coder.encodeInt64(createDate_.fraction, kDateFractionKey);
  coder.encodeInt64(int64_t(size_), kSizeKey);
  // Codes the text form only, so a UUID whose bytes are not ASCII is left out of the archive.
  if (uuidString_) coder.encodeObject(*uuidString_, kUUIDKey);
  if (uuidDataString_) coder.encodeObject(*uuidDataString_, kDataUUIDKey);
}

// Building through Fields also puts a decoded UUID pair into the cache.
PlistObjectRef VolumeIdentifier::decode(KeyedUnarchiver& coder) {
  Fields fields;
  fields.name = decodeStringObjectForKey(coder, kNameKey);
  // The date parts go back into their fields, the 16-bit ones truncated.
  fields.createDate.highSeconds = uint16_t(uint64_t(coder.decodeInt64(kDateHighKey)));
  // Undoes the signed form: 0x80000001 was stored as -2147483647, and the cast to 32 bits restores
  // it.
  fields.createDate.lowSeconds = uint32_t(uint64_t(coder.decodeInt64(kDateLowKey)));
  fields.createDate.fraction = uint16_t(uint64_t(coder.decodeInt64(kDateFractionKey)));
  fields.size = uint64_t(coder.decodeInt64(kSizeKey));
  fields.uuid = decodeStringObjectForKey(coder, kUUIDKey);
  fields.dataUUID = decodeStringObjectForKey(coder, kDataUUIDKey);
  return std::make_shared<const VolumeIdentifier>(std::move(fields));
}

void VolumeIdentifier::registerForKeyedCoding() {
  // Both archivedData and unarchived call this first, from whatever thread; the flag lets the
  // registration run once.
  static std::once_flag once;
  std::call_once(once, [] { registerArchivedClass(kClassName, {"NSObject"}, decode); });
}

PlistData VolumeIdentifier::archivedData(const VolumeIdentifierRef& identifier) {
  registerForKeyedCoding();
  return dataForRootObject(PlistValue(PlistObjectRef(identifier)), true);
}

VolumeIdentifierRef VolumeIdentifier::unarchived(const PlistData& data) {
  registerForKeyedCoding();
  return unarchivedIdentifier<VolumeIdentifier>(data, {kClassName});
}

// ---- The data-UUID cache ----

void VolumeIdentifier::enterIntoCache() const {
  // Keyed by the text form, the same one matchesVolumeID looks up.
  if (uuidString_ && uuidDataString_) cacheDataUUID(*uuidString_, *uuidDataString_);
}

void VolumeIdentifier::cacheDataUUID(const std::string& uuid, const std::string& dataUUID) {
  const std::shared_ptr<DataUUIDCache>& cache = dataUUIDCache();
  // Captures copies, since the block may run after the caller's strings are gone. A later pair for
  // the same UUID replaces the earlier one, and entries are not removed.
  cache->queue.async([cache, uuid, dataUUID] { cache->dataUUIDs[uuid] = dataUUID; });
}

std::optional<std::string> VolumeIdentifier::cachedDataUUID(const std::string& uuid) {
  const std::shared_ptr<DataUUIDCache>& cache = dataUUIDCache();
  std::optional<std::string> found;
  // May capture by reference because sync returns only after the block has run.
  cache->queue.sync([&] {
    auto entry = cache->dataUUIDs.find(uuid);
    if (entry != cache->dataUUIDs.end()) found = entry->second;
  });
  return found;
}

}  // namespace kavrell
