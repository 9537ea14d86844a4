// VolumeIdentifier: names a captured volume so it can be recognised again, in later
// captures, in other layers and among the mounted volumes when items are restored. It
// holds what the file system reports (name, creation date, size, volume UUID, UUID of
// the data volume, file-system ID) and the capture that saw it (session number and
// client serial number), and compares by a tolerant matching rule (matchesVolumeID).
//
// Identity of a live Linux volume (see platform/MountIdentity.h for the derivation):
//  - a block file system with a UUID, mounted at its own root ("/" in mountinfo): the
//    file system's UUID, so the volume matches wherever it is mounted;
//  - a block file system with a UUID mounted from a folder inside it (a bind mount of a
//    subtree, a btrfs subvolume): a name-based UUID of the file system's UUID and that
//    folder, so different trees of one file system are different volumes while the
//    same tree is the same volume wherever and however often it is mounted;
//  - a file system without a UUID (tmpfs, overlay, network and FUSE file systems): a
//    name-based UUID of the file-system type, the source, the mount point and the
//    folder inside the file system, stable across remounts at the same place.
// The file-system ID of such a mount of a subtree is mixed with that folder too, so
// that two mounts of different trees never match within one session either.
//
// Immutable once made, except associateWithSessionNumber (called by the capture before
// the identifier is shared). Shared between threads as it is.
//
// The process-wide data-UUID cache (volume UUID -> data-volume UUID) lives on the serial
// queue "volID.rw": additions are queued without waiting, lookups wait for the queue.
//
// Bad input: the byte form and the keyed form are read from records and other
// processes; damage raises "Data" with ".DataBad", never anything worse.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CalendarDate.h"
#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class KeyedUnarchiver;
class WBVolumeInfo;
class VolumeIdentifier;
using VolumeIdentifierRef = std::shared_ptr<const VolumeIdentifier>;

class VolumeIdentifier : public PlistObject, public WritableContent, public ReadableContent {
 public:
  static constexpr const char* kClassName = "VolumeIdentifier";
  static constexpr const char* kCacheQueueLabel = "volID.rw";
  // The volume attribute bit that says a volume reports a UUID.
  static constexpr uint32_t kVolumeUUIDAttribute = 0x00040000;
  // Flags word of the byte form: a data-volume UUID follows.
  static constexpr uint16_t kHasDataUUIDFlag = 0x0001;
  // Bytes of the fixed values of the byte form.
  static constexpr uint64_t kFixedByteSize = 38;
  // Keyed-coding keys.
  static constexpr const char* kNameKey = "name";
  static constexpr const char* kDateHighKey = "date.high";
  static constexpr const char* kDateLowKey = "date.low";
  static constexpr const char* kDateFractionKey = "date.frac";
  static constexpr const char* kSizeKey = "size";
  static constexpr const char* kUUIDKey = "uuid";
  static constexpr const char* kDataUUIDKey = "uuid.data";

  using FilesystemID = std::array<int32_t, 2>;

  // Everything an identifier holds, for the constructors below and for callers that
  // rebuild identifiers (tools, tests).
  struct Fields {
    std::optional<std::string> name;
    UTCDateTime createDate;
    uint64_t size = 0;
    std::optional<std::string> uuid;      // volume UUID text
    std::optional<std::string> dataUUID;  // data-volume UUID text
    uint32_t clientNumber = 0;
    uint32_t sessionNumber = 0;
    FilesystemID filesystemID = {0, 0};
  };

  explicit VolumeIdentifier(Fields fields);
  // Name only.
  explicit VolumeIdentifier(std::string name);
  // The identity of a live volume (see the header comment); session and client are 0.
  explicit VolumeIdentifier(const WBVolumeInfo& volume);
  // The byte form; a data-volume UUID read goes into the cache.
  explicit VolumeIdentifier(ByteStreamReader& reader);

  static VolumeIdentifierRef makeWithName(std::string name) { return std::make_shared<const VolumeIdentifier>(std::move(name)); }
  static VolumeIdentifierRef makeWithVolume(const WBVolumeInfo& volume) {
    return std::make_shared<const VolumeIdentifier>(volume);
  }
  // A VolumeIdentifier answers itself; a text becomes an identifier with that name, and
  // with that UUID too when it is 36 characters of "0123456789ABCDEFabcdef-"; anything
  // else answers nullptr.
  static VolumeIdentifierRef volumeWithIdentifier(const PlistValue& identifier);

  // Same name, creation date, size and UUIDs; client, session and file-system ID 0.
  VolumeIdentifierRef copy() const;
  // Records the capture that saw the volume. Call before the identifier is shared.
  void associateWithSessionNumber(uint32_t sessionNumber, uint32_t clientNumber);

  // ---- Queries ----
  const std::string& name() const;
  bool hasName() const { return name_.has_value(); }
  const UTCDateTime& createDate() const { return createDate_; }
  uint64_t size() const { return size_; }
  FilesystemID filesystemID() const { return filesystemID_; }
  uint32_t clientSerialNumber() const { return clientNumber_; }
  uint32_t sessionNumber() const { return sessionNumber_; }
  const std::optional<std::string>& dataUUID() const { return uuidDataString_; }
  // The UUID as the volume gave it (its C string), else the UUID text, else none.
  const std::optional<std::string>& cUUID() const;
  const std::optional<std::string>& UUID() const { return uuidString_; }
  // UUID(), or "FSID-%04x-%04x" with the two file-system ID values.
  std::string syntheticUUID() const;

  // The mounted, browsable volume that matches best (same UUID ignoring case at once,
  // else the best score of name, creation date and size); nullptr when none qualifies.
  std::shared_ptr<WBVolumeInfo> closestOnlineVolume() const;
  std::shared_ptr<WBVolumeInfo> closestOnlineVolume(const std::vector<std::shared_ptr<WBVolumeInfo>>& volumes) const;
  // The UUID a live volume is identified by (the rule of the header comment); none when
  // the volume cannot be identified by one.
  static std::optional<std::string> identityUUIDOfVolume(const WBVolumeInfo& volume);

  // The tolerant matching rule; isEqual is matchesVolumeID for another identifier.
  bool matchesVolumeID(const VolumeIdentifier& other) const;
  bool isEqual(const PlistObject& other) const override;
  bool isEqual(const VolumeIdentifier& other) const { return matchesVolumeID(other); }
  // With a UUID, the two 8-byte halves of the parsed UUID combined by exclusive or (a
  // UUID text that does not parse hashes its text); without one, the size.
  uint64_t hash() const;
  std::string description() const override;
  std::string className() const override { return kClassName; }

  // ---- Byte form ----
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  // ---- Keyed coding (session, client and file-system ID are not coded) ----
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  static void registerForKeyedCoding();
  // A keyed archive of the identifier, and back; a damaged archive, or one of another
  // class, raises "Data" with ".DataBad".
  static PlistData archivedData(const VolumeIdentifierRef& identifier);
  static VolumeIdentifierRef unarchived(const PlistData& data);

  // ---- The data-UUID cache ----
  // Queues the pair for the cache (no wait). Both texts must be present.
  static void cacheDataUUID(const std::string& uuid, const std::string& dataUUID);
  // The data-volume UUID known for a volume UUID; waits for the queued additions.
  static std::optional<std::string> cachedDataUUID(const std::string& uuid);

 private:
  void enterIntoCache() const;
  void readModernForm(ByteStreamReader& reader);

  std::optional<std::string> name_;
  UTCDateTime createDate_;
  uint64_t size_ = 0;
  std::optional<std::string> uuidCString_;
  std::optional<std::string> uuidString_;
  std::optional<std::string> uuidDataString_;
  uint32_t clientNumber_ = 0;
  uint32_t sessionNumber_ = 0;
  FilesystemID filesystemID_ = {0, 0};
};

}  // namespace kavrell
