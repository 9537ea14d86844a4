/*
 * Decodes a session record into read-only parts and answers lookups, reference and equality
 * questions about them. ContentPackage reads the header first; its flags then tell readBody which
 * optional sections follow, so the fields must be read in stored order. Failures on the way gain
 * the record's number and type before they travel on. The later methods work only on what was
 * decoded and treat an absent part as empty.
 */
#include "catalog/layer/SessionPackage.h"

#include <algorithm>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/SessionStatistics.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/PackageListIterator.h"

namespace kavrell {

namespace {

bool containsEqualClient(const std::vector<ClientIdentifierRef>& clients, const ClientIdentifier& client) {
  return std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c->isEqual(client); });
}

bool sameClients(const std::vector<ClientIdentifierRef>& a, const std::vector<ClientIdentifierRef>& b) {
  // Equal sizes alone do not make the lists match, so the search below runs both ways: for [x, x]
  // against [x, y] the first direction succeeds and only the second finds that y is lacking.
  if (a.size() != b.size()) return false;
  if (std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x->isEqual(*y); })) {
    return true;
  }
  // The same owners in another order.
  return std::all_of(a.begin(), a.end(), [&](const auto& c) { return containsEqualClient(b, *c); }) &&
         std::all_of(b.begin(), b.end(), [&](const auto& c) { return containsEqualClient(a, *c); });
}

}  // namespace

uint32_t iconOfClient(const ClientIcons& icons, const ClientIdentifier& client) {
  for (const auto& entry : icons) {
    if (entry.client->serialNumber() == client.serialNumber()) return entry.iconPackage;
  }
  return 0;
}

void SessionPackage::initWithReader(ByteStreamReader& reader) {
  // This stays outside the try block: number(), type() and the flags used below are known only
  // once the header has been read.
  ContentPackage::initWithReader(reader);
  try {
    readBody(reader);
  } catch (KLException& e) {
    // Whatever part of the body fails to read, the record is what is damaged.
    if (e.name() == KLException::Data) e.setFlag(".DataBad");
    // Details already set deeper down are kept, so the innermost report wins.
    if (!e.details().count("PkgNumber")) e.setPackageNumber(number());
    if (!e.details().count("PkgType")) e.setPackageType(type());
    throw;
  }
}

void SessionPackage::readBody(ByteStreamReader& reader) {
  sessionID_ = SessionIdentifier(reader);
  sessionStats_ = SessionStatistics::makeWithReader(reader);

  const uint16_t clientCount = reader.readUInt16();
  for (uint16_t i = 0; i < clientCount; ++i) {
    auto client = std::make_shared<const ClientIdentifier>(reader);
    const uint32_t icon = reader.readUInt32();
    // The list is created with the first client, so a count of 0 leaves it absent instead of
    // empty.
    if (!clients_) clients_.emplace().reserve(clientCount);
    clients_->push_back(client);
    if (icon == 0) continue;
    if (!clientIcons_) clientIcons_.emplace();
    // The icon entry shares the client object with the list; a client with icon 0 gets no entry.
    clientIcons_->push_back({client, icon});
  }

  if (hasFlags(kSessionFlagEventBookmarks)) {
    const uint16_t count = reader.readUInt16();
    // Unlike the clients, the map exists as soon as the flag is set, even with a count of 0. A
    // second bookmark of the same volume replaces the first.
    EventBookmarks& bookmarks = eventBookmarks_.emplace();
    for (uint16_t i = 0; i < count; ++i) {
      auto bookmark = std::make_shared<const FileSystemEventsBookmark>(reader);
      bookmarks[bookmark->volumeUUID()] = bookmark;
    }
  }

  if (hasFlags(kSessionFlagSpecialDates)) {
    const uint16_t count = reader.readUInt16();
    SpecialDates& dates = specialDates_.emplace();
    for (uint16_t i = 0; i < count; ++i) {
      std::optional<std::string> key = reader.readString();
      std::optional<PlistDate> date = reader.readDate();
      // The writer stores only dates it has under keys it has.
      if (!key || !date) throw KLException(KLException::Data, "invalid special date").setFlag(".DataBad");
      dates[*key] = *date;
    }
  }

  // Must come after the last section: a flag that is clear while its section is present shows up
  // here as leftover bytes.
  if (const uint64_t left = reader.remaining()) {
    throw KLException(KLException::Data, "extranious data").setLongLongDetail(int64_t(left), "Remaining").setFlag(".DataBad");
  }
}

std::shared_ptr<const FileSystemEventsBookmark> SessionPackage::eventBookmarkForVolumeUUID(const std::string& uuid) const {
  if (!eventBookmarks_) return nullptr;
  auto found = eventBookmarks_->find(uuid);
  return found == eventBookmarks_->end() ? nullptr : found->second;
}

ClientIdentifierRef SessionPackage::clientForSerialNumber(uint32_t serialNumber) const {
  if (!clients_) return nullptr;
  for (const auto& client : *clients_) {
    if (client->serialNumber() == serialNumber) return client;
  }
  return nullptr;
}

void SessionPackage::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  if (!clientIcons_) return;
  for (const auto& entry : *clientIcons_) sorter.sortPackage(entry.iconPackage, kPackageTypeData);
}

void SessionPackage::addBrowserDataReferencesToSorter(PackageReferenceSorting& sorter) const {
  addPackageReferencesToSorter(sorter);
}

void SessionPackage::addDetritusReferencesToSorter(PackageReferenceSorting& sorter) const {
  // A record without statistics is reported too, as is one whose layer count is 0 or above 1.
  if (!sessionStats_ || sessionStats_->layerCount() != 1) sorter.sortPackage(number(), kPackageTypeSession);
}

bool SessionPackage::hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const {
  if (!clientIcons_) return false;
  return std::any_of(clientIcons_->begin(), clientIcons_->end(),
                     [&](const ClientIcon& entry) { return index.originalOfPackage(entry.iconPackage) != 0; });
}

bool SessionPackage::isEqual(const ContentPackage& other) const {
  const auto* session = dynamic_cast<const SessionPackage*>(&other);
  if (!session) return false;
  if (session == this) return true;
  if (number() != other.number() || flags() != other.flags() || version() != other.version()) return false;
  if (!sessionID_.isEqual(session->sessionID_)) return false;
  // Stands in for an absent list, so that absent and empty clients compare equal.
  static const std::vector<ClientIdentifierRef> kNone;
  return sameClients(clients_ ? *clients_ : kNone, session->clients_ ? *session->clients_ : kNone);
}

uint64_t SessionPackage::hash() const {
  // The client part is only the count, because isEqual accepts the clients in another order and
  // equal records must hash alike. The generation is left out of both.
  return ContentPackage::hash() ^ sessionID_.hash() ^ (clients_ ? clients_->size() : 0);
}

}  // namespace kavrell
