/*
 * Gathers what describes one backup session, namely its identifier, statistics, clients with
 * icons, event bookmarks and special dates, and writes it as one record. Adding methods keep the
 * collections free of duplicates: clients by serial number, bookmarks by volume UUID, dates by
 * key. Assembly needs both identifier and statistics, checks the entry counts before writing and
 * the total length afterwards. propertyLock_ guards the identifier and the statistics; the methods
 * here use the collections without it, so these belong to the thread that builds the record.
 */
#include "catalog/layer/NewSessionPackage.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/EnvelopeSink.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/SessionStatistics.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

namespace {

// The objects a record holds are shared as const; writing them out changes nothing.
void writeContent(ByteStreamWriter& writer, const WritableContent& content) {
  const_cast<WritableContent&>(content).assembleContents(writer);
}

KLException tooLarge() { return KLException(KLException::Data, "session record too large"); }

// iconOfClient for every client of a record without a pass over the icons per client.
class ClientIconLookup {
 public:
  explicit ClientIconLookup(const ClientIcons& icons) {
    // emplace keeps the first entry for a serial number: icons 100 and then 200 for client 5 leave
    // 100.
    for (const auto& entry : icons) firstOfNumber_.emplace(entry.client->serialNumber(), entry.iconPackage);
  }
  // Matches by serial number, not by object, and gives 0 for a client without an icon, which is
  // also the value stored for it.
  uint32_t iconOf(const ClientIdentifier& client) const {
    auto found = firstOfNumber_.find(client.serialNumber());
    return found == firstOfNumber_.end() ? 0 : found->second;
  }

 private:
  std::unordered_map<uint32_t, uint32_t> firstOfNumber_;
};

}  // namespace

NewSessionPackage::NewSessionPackage(std::shared_ptr<EnvelopeSink> sink) : NewContentPackage(std::move(sink)) {}

NewSessionPackage::NewSessionPackage(const SessionPackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink)
    : NewContentPackage(source, copying, std::move(sink)) {
  if (copying & kCopySessionIdentifier) sessionID_ = source.sessionID();
  // The statistics are copied, whereas the client and bookmark objects are shared with the source
  // as const.
  if ((copying & kCopyStatistics) && source.sessionStats()) sessionStats_ = source.sessionStats()->copy();
  if (copying & kCopyClients) {
    if (source.clients()) clients_ = *source.clients();
    if (source.clientIcons()) clientIcons_ = *source.clientIcons();
  }
  if ((copying & kCopyEventBookmarks) && source.eventBookmarks()) {
    // Goes through addBookmark so that the map is keyed by each bookmark's own volume UUID, not by
    // the source's key.
    for (const auto& [uuid, bookmark] : *source.eventBookmarks()) addBookmark(bookmark);
  }
  if ((copying & kCopySpecialDates) && source.specialDates()) specialDates_ = *source.specialDates();
}

std::optional<SessionIdentifier> NewSessionPackage::sessionID() const {
  // The identifier is returned by value, so the caller works on its own copy after the lock is
  // released.
  std::lock_guard<std::mutex> guard(propertyLock_);
  return sessionID_;
}

void NewSessionPackage::setSessionID(const SessionIdentifier& identifier) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  sessionID_ = identifier;
}

std::shared_ptr<SessionStatistics> NewSessionPackage::sessionStats() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return sessionStats_;
}

void NewSessionPackage::setSessionStats(std::shared_ptr<SessionStatistics> statistics) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  sessionStats_ = std::move(statistics);
}

// Scans the clients in the order they were added and returns null when no serial number matches.
ClientIdentifierRef NewSessionPackage::clientForSerialNumber(uint32_t serialNumber) const {
  for (const auto& client : clients_) {
    if (client->serialNumber() == serialNumber) return client;
  }
  return nullptr;
}

void NewSessionPackage::appendUniqueClient(ClientIdentifierRef client, uint32_t iconPackage) {
  // The first client with a serial number wins; a later one is dropped together with its icon,
  // even if the first had none.
  if (!client || clientForSerialNumber(client->serialNumber())) return;
  // The client is copied into the list before it is moved into the icon entry; the other order
  // would append a null reference. Icon 0 gets no entry.
  clients_.push_back(client);
  if (iconPackage != 0) clientIcons_.push_back({std::move(client), iconPackage});
}

void NewSessionPackage::addBookmark(std::shared_ptr<const FileSystemEventsBookmark> bookmark) {
  if (!bookmark) return;
  const std::string uuid = bookmark->volumeUUID();
  // One bookmark is kept per volume, and a later one replaces the earlier.
  fsEventBookmarks_[uuid] = std::move(bookmark);
}

void NewSessionPackage::addBookmarks(const std::vector<std::shared_ptr<const FileSystemEventsBookmark>>& bookmarks) {
  for (const auto& bookmark : bookmarks) addBookmark(bookmark);
}

void NewSessionPackage::recordSpecialDateForKey(const std::string& key) {
  recordSpecialDateForKey(key, std::chrono::system_clock::now());
}

// Overwrites an existing date even with an older one, unlike the inheriting below.
void NewSessionPackage::recordSpecialDateForKey(const std::string& key, PlistDate date) { specialDates_[key] = date; }

void NewSessionPackage::inheritSpecialDatesFromSession(const SessionPackage& session) {
  if (!session.specialDates()) return;
  for (const auto& [key, date] : *session.specialDates()) {
    auto own = specialDates_.find(key);
    // The later date wins: an own date of 10:00 gives way to the session's 12:00, but not the
    // reverse. An equal date changes nothing, and a key missing here is taken over.
    if (own == specialDates_.end() || own->second < date) specialDates_[key] = date;
  }
}

// The counts are stored in 16 bits, where 65,537 entries would be written as 1. This check keeps
// the casts in assembleContents exact as long as kMostEntries does not exceed 65,535. A count
// equal to the limit passes.
void NewSessionPackage::requireCountsFit() const {
  const std::pair<const char*, size_t> counts[] = {
      {"clients", clients_.size()}, {"bookmarks", fsEventBookmarks_.size()}, {"specialDates", specialDates_.size()}};
  for (const auto& [field, count] : counts) {
    if (count > SessionRecord::kMostEntries) {
      throw tooLarge()
          .setDetail(PlistValue(std::string(field)), "Field")
          .setDecimalDetail(long(count), "Count")
          .setDecimalDetail(long(SessionRecord::kMostEntries), "Limit")
          .setPackageNumber(number());
    }
  }
}

void NewSessionPackage::requireEnvelopeFits(const ByteStreamWriter& writer) const {
  // With segment encoding the sink's own check sees the encoded size; without, the
  // size is known here, before any space of the data file is taken.
  if (!envelopeSink() || writer.defaultEncoder()) return;
  // The smaller of the sink's and the format's limits applies. With a limit of 1000, a length of
  // 1000 passes and 1001 raises.
  const uint64_t limit = std::min<uint64_t>(envelopeSink()->maxContentLength(), kMaxEnvelopeContentLength);
  if (writer.length() > limit) {
    throw tooLarge().setLength(writer.length()).setDecimalDetail(long(limit), "Limit").setPackageNumber(number());
  }
}

uint64_t NewSessionPackage::sizeEstimate() const {
  // Fails on too many entries already at the estimate, before the collections are walked.
  requireCountsFit();
  const std::optional<SessionIdentifier> identifier = sessionID();
  const std::shared_ptr<SessionStatistics> statistics = sessionStats();
  uint64_t size = NewContentPackage::sizeEstimate();
  size += identifier ? identifier->sizeEstimate() : 0;
  size += statistics ? statistics->sizeEstimate() : 0;
  // Each of the three 2s is a 16-bit count. Those of the bookmarks and special dates are included
  // even when these are empty and assembly leaves them out.
  size += 2;
  // The 4 is the icon number written after each client, also when it is 0.
  for (const auto& client : clients_) size += client->sizeEstimate() + 4;
  size += 2;
  for (const auto& [uuid, bookmark] : fsEventBookmarks_) size += bookmark->sizeEstimate();
  size += 2;
  for (const auto& [key, date] : specialDates_) size += StringValueSizeEstimate(key) + kUTCDateTimeBytes;
  return size;
}

void NewSessionPackage::assembleContents(ByteStreamWriter& writer) {
  requireCountsFit();
  // Both values are fetched once through the locking getters, so the test below and the writing
  // use the same objects even if a setter runs in between.
  std::optional<SessionIdentifier> identifier = sessionID();
  const std::shared_ptr<SessionStatistics> statistics = sessionStats();
  // When both are missing, the message names the session identifier.
  if (!identifier || !statistics) {
    throw KLException(KLException::Bug, identifier ? "session record without statistics"
                                                   : "session record without session identifier")
        .setPackageNumber(number());
  }
  // Cleared first, so flags left from a copied record or an earlier assembly do not announce a
  // part that is now empty.
  clearFlags(kSessionFlagEventBookmarks | kSessionFlagSpecialDates);
  if (!fsEventBookmarks_.empty()) setFlags(kSessionFlagEventBookmarks);
  if (!specialDates_.empty()) setFlags(kSessionFlagSpecialDates);

  NewContentPackage::assembleContents(writer);
  identifier->assembleContents(writer);
  statistics->assembleContents(writer);
  // The client count is written even when it is 0, since no flag tells whether clients follow. The
  // next two parts have a flag and are left out entirely when empty.
  writer.writeUInt16(uint16_t(clients_.size()));
  // Built once, so the icons are walked a single time however many clients follow.
  const ClientIconLookup icons(clientIcons_);
  for (const auto& client : clients_) {
    writeContent(writer, *client);
    writer.writeUInt32(icons.iconOf(*client));
  }
  // The same condition set the flag above; the two must stay alike, or the record would announce a
  // part it lacks.
  if (!fsEventBookmarks_.empty()) {
    writer.writeUInt16(uint16_t(fsEventBookmarks_.size()));
    for (const auto& [uuid, bookmark] : fsEventBookmarks_) writeContent(writer, *bookmark);
  }
  if (!specialDates_.empty()) {
    writer.writeUInt16(uint16_t(specialDates_.size()));
    for (const auto& [key, date] : specialDates_) {
      writer.writeString(key);
      writer.writeDate(date);
    }
  }
  // Has to come last, because the writer's length is complete only now.
  requireEnvelopeFits(writer);
}

void NewSessionPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  // The client icons are the only packages this record reports to the sorter.
  for (const auto& entry : clientIcons_) sorter.sortPackage(entry.iconPackage, kPackageTypeData);
}

bool NewSessionPackage::replaceDuplicates(const DuplicatePackagesIndex& index) {
  // Works on a copy, so the record's icons are replaced together at the end, and only if some
  // number differs. An index that maps icon 40 to 12 puts 12 in the entry; the client stays the
  // same.
  ClientIcons transformed = clientIcons_;
  bool changed = false;
  for (auto& entry : transformed) {
    const uint32_t original = index.transformPackage(entry.iconPackage);
    changed = changed || original != entry.iconPackage;
    entry.iconPackage = original;
  }
  if (changed) setClientIcons(std::move(transformed));
  return changed;
}

}  // namespace kavrell
