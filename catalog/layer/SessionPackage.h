// SessionPackage: the reader of session records (record type 6), the one record per
// layer that describes it: its session identifier and statistics, the owners
// ("clients") of its items with their icons, the file-system event bookmarks of the
// captured volumes and the dates of special maintenance done to it (body in
// SessionPackageFormat.h). Decoded through ContentPackage's reader table, where the
// layer catalog registers it at start-up (registerLayerCatalog).
//
// A damaged record raises "Data" with ".DataBad" and the record's number: a field that
// runs past the record, an unknown statistics type, a client number 0, bytes left
// after the last field ("extranious data", detail "Remaining").
//
// Ownership and threads: decoded by one thread, then read only; may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/SessionPackageFormat.h"
#include "repository/package/ContentPackage.h"

namespace kavrell {

class DuplicatePackagesIndex;
class FileSystemEventsBookmark;
class PackageReferenceSorting;
class SessionStatistics;

class SessionPackage : public ContentPackage {
 public:
  SessionPackage() = default;

  uint8_t type() const override { return kPackageTypeSession; }
  void initWithReader(ByteStreamReader& reader) override;

  const SessionIdentifier& sessionID() const { return sessionID_; }
  const std::shared_ptr<const SessionStatistics>& sessionStats() const { return sessionStats_; }
  // In stored order; none when the record has no client.
  const std::optional<std::vector<ClientIdentifierRef>>& clients() const { return clients_; }
  // None when no client has an icon.
  const std::optional<ClientIcons>& clientIcons() const { return clientIcons_; }
  // None when the record carries no bookmarks (flag 0x0200 clear).
  const std::optional<EventBookmarks>& eventBookmarks() const { return eventBookmarks_; }
  std::shared_ptr<const FileSystemEventsBookmark> eventBookmarkForVolumeUUID(const std::string& uuid) const;
  // None when the record carries no special dates (flag 0x0080 clear).
  const std::optional<SpecialDates>& specialDates() const { return specialDates_; }

  // The first client with that serial number (plain equality, no wildcard), or null.
  ClientIdentifierRef clientForSerialNumber(uint32_t serialNumber) const;

  // Every client icon, as a data record (type 1).
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const;
  void addBrowserDataReferencesToSorter(PackageReferenceSorting& sorter) const;
  // The record itself (type 6), unless it stands for exactly one captured layer.
  void addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const;
  // Whether a client icon is a duplicate with an original in the index.
  bool hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const;

  // Another session record with the same header, an equal identifier and equal
  // clients (in order, else as sets).
  bool isEqual(const ContentPackage& other) const override;
  uint64_t hash() const override;

 private:
  void readBody(ByteStreamReader& reader);

  SessionIdentifier sessionID_;
  std::shared_ptr<const SessionStatistics> sessionStats_;
  std::optional<std::vector<ClientIdentifierRef>> clients_;
  std::optional<ClientIcons> clientIcons_;
  std::optional<EventBookmarks> eventBookmarks_;
  std::optional<SpecialDates> specialDates_;
};

}  // namespace kavrell
