// NewSessionPackage: the writer of session records (record type 6, version 0; body in
// SessionPackageFormat.h). A capture writes one for each new layer; the maintenance
// commands write it again (made from the read record under a copying mask) when they
// merge, combine, delete from, compact or repair layers.
//
// Writing decides flags 0x0200 (bookmarks follow) and 0x0080 (special dates follow)
// from what the record holds; 0x0100 (incomplete) and 0x0002 (damaged) are the
// caller's. Bookmarks are written in the order of their volume UUIDs, special dates in
// the order of their keys.
//
// A record that its format cannot hold is refused when it is made, before anything is
// written: more than 65535 clients, bookmarks or special dates raise "Data" "session
// record too large" (details "Field", "Count", "Limit"), and so does a record larger
// than the sink's envelopes when it is written without segment encoding (details
// "Length", "Limit"). A record without session identifier or statistics raises "Bug".
//
// Ownership and threads: held by shared_ptr. The session identifier and the statistics
// may be set and read from any thread; everything else is built by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/SessionPackageFormat.h"
#include "repository/package/NewContentPackage.h"

namespace kavrell {

class DuplicatePackagesIndex;
class FileSystemEventsBookmark;
class PackageReferenceSorting;
class SessionPackage;
class SessionStatistics;

class NewSessionPackage : public NewContentPackage {
 public:
  // Bits of the copying mask beyond the header's (number 0x001, flags 0x002).
  enum CopyMask : uint32_t {
    kCopySessionIdentifier = 0x008,
    kCopyStatistics = 0x010,
    kCopyClients = 0x020,  // the clients and their icons
    kCopyEventBookmarks = 0x040,
    kCopySpecialDates = 0x080,
  };

  explicit NewSessionPackage(std::shared_ptr<EnvelopeSink> sink);
  // A record made from a read one: the header's parts, then the parts the mask names.
  NewSessionPackage(const SessionPackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);

  uint8_t type() const override { return kPackageTypeSession; }

  std::optional<SessionIdentifier> sessionID() const;
  void setSessionID(const SessionIdentifier& identifier);
  std::shared_ptr<SessionStatistics> sessionStats() const;
  void setSessionStats(std::shared_ptr<SessionStatistics> statistics);

  const std::vector<ClientIdentifierRef>& clients() const { return clients_; }
  void setClients(std::vector<ClientIdentifierRef> clients) { clients_ = std::move(clients); }
  const ClientIcons& clientIcons() const { return clientIcons_; }
  void setClientIcons(ClientIcons icons) { clientIcons_ = std::move(icons); }
  // The first client with that serial number, or null.
  ClientIdentifierRef clientForSerialNumber(uint32_t serialNumber) const;
  // Appends the client, with its icon when that is not 0, unless a client with the
  // same serial number is already there (then nothing changes, icon included).
  void appendUniqueClient(ClientIdentifierRef client, uint32_t iconPackage);

  const EventBookmarks& fsEventBookmarks() const { return fsEventBookmarks_; }
  // Keeps the bookmark under its volume UUID, replacing an earlier one of that volume.
  void addBookmark(std::shared_ptr<const FileSystemEventsBookmark> bookmark);
  void addBookmarks(const std::vector<std::shared_ptr<const FileSystemEventsBookmark>>& bookmarks);

  const SpecialDates& specialDates() const { return specialDates_; }
  // Keeps the current date (or the given one) under the key, replacing an earlier one.
  void recordSpecialDateForKey(const std::string& key);
  void recordSpecialDateForKey(const std::string& key, PlistDate date);
  // For every special date of the other session, keeps the later of the two dates.
  void inheritSpecialDatesFromSession(const SessionPackage& session);

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  // Every client icon, as a data record (type 1).
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const;
  // Replaces every client icon that is a duplicate by its original; whether any changed.
  bool replaceDuplicates(const DuplicatePackagesIndex& index);

 private:
  // Raises "Data" "session record too large" for a count beyond its u16 field.
  void requireCountsFit() const;
  void requireEnvelopeFits(const ByteStreamWriter& writer) const;

  mutable std::mutex propertyLock_;
  std::optional<SessionIdentifier> sessionID_;
  std::shared_ptr<SessionStatistics> sessionStats_;
  std::vector<ClientIdentifierRef> clients_;
  ClientIcons clientIcons_;
  EventBookmarks fsEventBookmarks_;
  SpecialDates specialDates_;
};

}  // namespace kavrell
