// Session records: the stored form byte for byte, what the reader answers of it, the
// writer's rules for clients, bookmarks and special dates, records too large for their
// format, damage, and a record written into a real archive and read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/EnvelopeFormat.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/package/PackageSink.h"
#include "repository/package/testing/ArchiveFixture.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// The stored date is six bytes of whole seconds and two bytes of 1/65536 seconds: the half second
// becomes 0x8000, and 0xB6757900 is 3061152000, which is 978307200 plus the stored form's offset
// of 2082844800.
const PlistDate kMade = PlistDate(seconds(978307200)) + milliseconds(500);
// One day before kMade, so tests that keep the later of two dates have a clear order. In the bytes
// the seconds drop by 86400, or 0x15180: 0xB6757900 becomes 0xB6742780.
const PlistDate kFullScan = PlistDate(seconds(978307200 - 86400));
#define MADE_BYTES 0x00, 0x00, 0xB6, 0x75, 0x79, 0x00, 0x80, 0x00
#define FULL_SCAN_BYTES 0x00, 0x00, 0xB6, 0x74, 0x27, 0x80, 0x00, 0x00

// Session 0x11 in its second rewrite, repaired statistics without counters or date,
// the clients host#12 (icon 0x77) and alice#501 (no icon), one bookmark and the
// special dates "del" and "fix".
const Bytes kRecord = {
    0x00, 0x06, 0x00, 0x00, 0x00, 0x2A, 0x02, 0x80,                         // header: session record 42
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x02,  // session identifier
    0x03, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,                               // statistics
    0x00, 0x02,                                                             // clients
    0x00, 0x04, 'h', 'o', 's', 't', 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x77,
    0x00, 0x05, 'a', 'l', 'i', 'c', 'e', 0x00, 0x00, 0x01, 0xF5, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01,                                                             // bookmarks
    0x00, 0x06, 'U', 'U', 'I', 'D', '-', '1', 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, MADE_BYTES,
    FULL_SCAN_BYTES, 0x00, 0x01, 0x00, 0x01, '/',
    0x00, 0x02,                                                             // special dates
    0x00, 0x03, 'd', 'e', 'l', MADE_BYTES, 0x00, 0x03, 'f', 'i', 'x', FULL_SCAN_BYTES};
// Index 28, the high byte of the u16 client count: 8 header bytes, 13 for the identifier and 7 for
// the statistics. The 13 holds only because the generation is not 0; a short identifier would take
// 4.
constexpr size_t kClientsOffset = 8 + 13 + 7;

// The dependent date supplies the FULL_SCAN_BYTES that follow the creation date in kRecord, and it
// is what the first test relies on when it expects isDependent() to be true.
std::shared_ptr<const FileSystemEventsBookmark> bookmark(const std::string& uuid, uint64_t event) {
  auto made = std::make_shared<FileSystemEventsBookmark>(uuid, event, std::vector<std::string>{"/"}, kMade);
  made->setDependentDate(kFullScan);
  return made;
}

// Builds through the writer the same record that kRecord spells out in bytes, so a change to one
// needs the matching change to the other. Without a sink the record can be assembled directly; the
// archive test passes a real one.
std::shared_ptr<NewSessionPackage> goldenWriter(std::shared_ptr<EnvelopeSink> sink = nullptr) {
  auto record = std::make_shared<NewSessionPackage>(std::move(sink));
  record->setNumber(42);
  record->setSessionID(SessionIdentifier(0x11, 2));
  record->setSessionStats(std::make_shared<RepairedStatistics>(std::nullopt));
  record->appendUniqueClient(ClientIdentifier::make("host", 12), 0x77);
  record->appendUniqueClient(ClientIdentifier::make("alice", 501), 0);
  record->addBookmark(bookmark("UUID-1", 0x0102030405060708));
  // "fix" is recorded before "del", yet kRecord holds "del" first: the dates live in a map and are
  // stored in key order, whatever the order of these calls.
  record->recordSpecialDateForKey(SessionRecord::kRepairDateKey, kFullScan);
  record->recordSpecialDateForKey(SessionRecord::kDeleteDateKey, kMade);
  return record;
}

std::shared_ptr<SessionPackage> decodeSession(const Bytes& bytes) {
  auto record = std::dynamic_pointer_cast<SessionPackage>(testing::decode(bytes));
  EXPECT_TRUE(record);
  return record;
}

// Hands the exception back by value so that the caller can check its name, flag and details. When
// decoding succeeds, the test is marked as failed here and the "Bug" returned also fails a check
// for "Data".
KLException decodeFailure(const Bytes& bytes) {
  try {
    testing::decode(bytes);
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return KLException(KLException::Bug, "none");
}

// A session record with the given clients (in that order) and no icons.
Bytes recordWithClients(const std::vector<std::pair<std::string, uint32_t>>& clients, uint16_t flags = 0) {
  // The identifier and the statistics are set although callers vary only clients and flags,
  // because the writer refuses to assemble a record that lacks either.
  NewSessionPackage record(nullptr);
  record.setNumber(7);
  record.setAllFlagsTo(flags);
  // Generation 0 selects the 4-byte identifier, so the session number's low byte sits at index 8 +
  // 3 and the client count starts at index 12. A test below patches that byte.
  record.setSessionID(SessionIdentifier(3));
  record.setSessionStats(std::make_shared<CaptureStatistics>(kMade));
  for (const auto& [name, number] : clients) record.appendUniqueClient(ClientIdentifier::make(name, number), 0);
  return testing::assembled(record);
}

// Collects references as pairs of number and record type. Being a set, it hides order and repeats,
// so tests compare which records are referenced and not how often.
struct SortedReferences : PackageReferenceSorting {
  void sortPackage(uint32_t number, int type) override { sorted.insert({number, type}); }
  void sortPackageRange(uint32_t first, uint32_t length, int type) override {
    // The range is half open: first 5 with length 3 adds 5, 6 and 7.
    for (uint32_t n = first; n < first + length; ++n) sorted.insert({n, type});
  }
  void sortPackageSet(const PackageNumberSet&, int) override { ADD_FAILURE() << "no sets in session records"; }
  std::set<std::pair<uint32_t, int>> sorted;
};

class SessionPackageTest : public ::testing::Test {
 protected:
  // Decoding looks the session reader up in ContentPackage's table, so registration has to come
  // first. It runs again before each test of this fixture and must therefore bear repetition.
  void SetUp() override { registerLayerCatalog(); }
};

TEST_F(SessionPackageTest, TheStoredFormReadsBackAndIsWrittenAgainByACopy) {
  // Writer and reader are each held against fixed bytes. A plain round trip would miss a mistake
  // that both sides make in the same way.
  EXPECT_EQ(testing::assembled(*goldenWriter()), kRecord);

  auto record = decodeSession(kRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number(), 42u);
  // 0x0200 for bookmarks plus 0x0080 for special dates. goldenWriter sets no flags itself; the
  // writer derives them from what it holds.
  EXPECT_EQ(record->flags(), 0x0280);
  EXPECT_EQ(record->sessionID().number(), 0x11u);
  EXPECT_EQ(record->sessionID().generation(), 2u);
  EXPECT_EQ(record->sessionStats()->type(), SessionStatistics::kTypeRepaired);
  ASSERT_TRUE(record->clients());
  ASSERT_EQ(record->clients()->size(), 2u);
  EXPECT_EQ((*record->clients())[0]->description(), "host(#12)");
  EXPECT_EQ((*record->clients())[1]->name(), "alice");
  ASSERT_TRUE(record->clientIcons());
  // The name "x" differs from the stored "host" on purpose: the icon is found by serial number
  // alone.
  EXPECT_EQ(iconOfClient(*record->clientIcons(), *ClientIdentifier::make("x", 12)), 0x77u);
  // alice is a client of the record but has no icon entry, which answers 0 just as an unknown
  // client would.
  EXPECT_EQ(iconOfClient(*record->clientIcons(), *ClientIdentifier::make("alice", 501)), 0u);
  EXPECT_EQ(record->clientForSerialNumber(501)->name(), "alice");
  EXPECT_FALSE(record->clientForSerialNumber(0xFFFFFFFF));
  auto stored = record->eventBookmarkForVolumeUUID("UUID-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lastEvent(), 0x0102030405060708u);
  EXPECT_TRUE(stored->isDependent());
  EXPECT_FALSE(record->eventBookmarkForVolumeUUID("UUID-2"));
  ASSERT_TRUE(record->specialDates());
  EXPECT_EQ(*record->specialDates(), (SpecialDates{{"del", kMade}, {"fix", kFullScan}}));

  // The mask 0xFF copies every part along with the number and flags, so the result must equal the
  // original byte for byte.
  NewSessionPackage everything(*record, 0xFF, nullptr);
  EXPECT_EQ(testing::assembled(everything), kRecord);
  // Parts left out of the mask are left out of the copy.
  NewSessionPackage headerOnly(*record, NewSessionPackage::kCopySessionIdentifier | NewSessionPackage::kCopyStatistics |
                                            kCopyPackageNumber | kCopyPackageFlags, nullptr);
  auto bare = decodeSession(testing::assembled(headerOnly));
  // The flags 0x0280 were in the copy mask, yet they read as 0: with no bookmarks or dates to
  // follow, the writer clears both bits. Left set, they would make the reader look for sections
  // that are not there.
  EXPECT_EQ(bare->flags(), 0);
  EXPECT_FALSE(bare->clients());
  EXPECT_FALSE(bare->eventBookmarks());
  EXPECT_FALSE(bare->specialDates());
}

TEST_F(SessionPackageTest, TheWriterDecidesTheFlagsOfWhatFollowsAndKeepsTheOthers) {
  // Flags 0x0280 set beforehand without bookmarks or dates: the record ends after the
  // last icon number, both flags clear; incomplete and damaged stay as set.
  const Bytes bytes = recordWithClients({{"host", 12}}, 0x0382);
  EXPECT_EQ(bytes[7], 0x02);  // stored flags 0x0102
  EXPECT_EQ(bytes[6], 0x01);
  const Bytes tail = {0x00, 0x01, 0x00, 0x04, 'h', 'o', 's', 't', 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
  ASSERT_GE(bytes.size(), tail.size());
  // The comparison is anchored at the end of the record, so it also proves that no bookmark or
  // date count follows the icon number 0.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - long(tail.size())));
  auto record = decodeSession(bytes);
  EXPECT_FALSE(record->eventBookmarks());
  EXPECT_FALSE(record->specialDates());
  EXPECT_FALSE(record->clientIcons());  // clients without icons
  EXPECT_EQ(record->clients()->size(), 1u);
  // A stored count of 0 reads back as no list at all, not as an empty one.
  EXPECT_FALSE(decodeSession(recordWithClients({}))->clients());
}

TEST_F(SessionPackageTest, TheWriterKeepsOneEntryPerClientVolumeAndKey) {
  auto record = goldenWriter();
  record->appendUniqueClient(ClientIdentifier::make("other name", 12), 0x99);  // same number: ignored, icon too
  record->addBookmark(bookmark("UUID-1", 5));                                  // same volume: replaces
  record->addBookmarks({bookmark("UUID-2", 6)});
  EXPECT_EQ(record->clients().size(), 2u);
  EXPECT_EQ(iconOfClient(record->clientIcons(), *ClientIdentifier::make("host", 12)), 0x77u);
  EXPECT_EQ(record->fsEventBookmarks().at("UUID-1")->lastEvent(), 5u);

  // Inheriting keeps the later of two dates and takes over keys only the other has.
  NewSessionPackage other(nullptr);
  // Identifier and statistics are needed only because this record is assembled and decoded below;
  // inheriting takes a decoded session, not another writer.
  other.setSessionID(SessionIdentifier(1));
  other.setSessionStats(std::make_shared<RepairedStatistics>(std::nullopt));
  other.recordSpecialDateForKey("del", kFullScan);  // earlier than the record's
  other.recordSpecialDateForKey("fix", kMade);      // later
  other.recordSpecialDateForKey("reorg", kMade);
  record->inheritSpecialDatesFromSession(*decodeSession(testing::assembled(other)));
  // "del" keeps kMade against the earlier kFullScan, "fix" moves forward from kFullScan to kMade,
  // and "reorg" is new.
  EXPECT_EQ(record->specialDates(), (SpecialDates{{"del", kMade}, {"fix", kMade}, {"reorg", kMade}}));

  auto back = decodeSession(testing::assembled(*record));
  EXPECT_EQ(back->eventBookmarks()->size(), 2u);
  EXPECT_EQ(back->eventBookmarkForVolumeUUID("UUID-1")->lastEvent(), 5u);
}

TEST_F(SessionPackageTest, EqualRecordsHaveEqualIdentifiersAndOwnersInAnyOrder) {
  auto ab = decodeSession(recordWithClients({{"a", 1}, {"b", 2}}));
  auto ba = decodeSession(recordWithClients({{"b", 2}, {"a", 1}}));
  auto ac = decodeSession(recordWithClients({{"a", 1}, {"c", 3}}));
  auto a = decodeSession(recordWithClients({{"a", 1}}));
  EXPECT_TRUE(ab->isEqual(*ba));
  // The hash must not depend on the order of the clients, or equal records would land in different
  // buckets.
  EXPECT_EQ(ab->hash(), ba->hash());
  EXPECT_FALSE(ab->isEqual(*ac));
  // Checked from both sides: a shorter client list is neither equal to a longer one that contains
  // it nor the other way round.
  EXPECT_FALSE(ab->isEqual(*a));
  EXPECT_FALSE(a->isEqual(*ab));
  auto otherSession = recordWithClients({{"a", 1}, {"b", 2}});
  // Skips the 8 header bytes and lands on the last byte of the big-endian u32 3. It works because
  // these records use the short identifier.
  otherSession[8 + 3] = 4;  // session 4 instead of 3
  EXPECT_FALSE(ab->isEqual(*decodeSession(otherSession)));
}

TEST_F(SessionPackageTest, ReferencesAreTheIconsAndTheRecordOfAnythingButOneCapture) {
  auto record = decodeSession(kRecord);
  SortedReferences icons;
  record->addPackageReferencesToSorter(icons);
  // Only host's icon appears. alice's icon number 0 means none and must not be reported as a
  // reference to record 0.
  EXPECT_EQ(icons.sorted, (std::set<std::pair<uint32_t, int>>{{0x77, kPackageTypeData}}));
  SortedReferences written;
  goldenWriter()->addPackageReferencesToSorter(written);
  EXPECT_EQ(written.sorted, icons.sorted);

  // The record itself is detritus unless it stands for exactly one captured layer.
  const std::vector<std::pair<std::shared_ptr<SessionStatistics>, bool>> kinds = {
      {std::make_shared<CaptureStatistics>(kMade), false},
      {std::make_shared<MergedStatistics>(kMade, 3), true},
      {std::make_shared<MergedStatistics>(kMade, 1), false},
      {std::make_shared<RepairedStatistics>(kMade), true},
  };
  for (const auto& [statistics, detritus] : kinds) {
    auto writer = goldenWriter();
    writer->setSessionStats(statistics);
    SortedReferences sorter;
    decodeSession(testing::assembled(*writer))->addDetritusReferencesToSorter(sorter);
    EXPECT_EQ(sorter.sorted.count({42, kPackageTypeSession}), detritus ? 1u : 0u);
  }

  DuplicatePackagesIndex duplicates;
  // The arguments are the duplicate, then its original. 0x50 is no icon of this record, so neither
  // the reader nor the writer finds anything to do until 0x77 is added.
  duplicates.addPackage(0x50, 0x10);
  EXPECT_FALSE(record->hasReferencesToDuplicates(duplicates));
  auto writer = goldenWriter();
  EXPECT_FALSE(writer->replaceDuplicates(duplicates));
  duplicates.addPackage(0x77, 0x66);
  EXPECT_TRUE(record->hasReferencesToDuplicates(duplicates));
  EXPECT_TRUE(writer->replaceDuplicates(duplicates));
  // The replacement must reach the stored bytes, so the icon is looked up in a freshly decoded
  // record: 0x77 has become 0x66 while client number 12 is unchanged.
  EXPECT_EQ(iconOfClient(decodeSession(testing::assembled(*writer))->clientIcons().value(), *ClientIdentifier::make("", 12)), 0x66u);
}

TEST_F(SessionPackageTest, DamagedRecordsAreDataBadWithTheirNumber) {
  auto expectDamage = [](const Bytes& bytes, const char* reason) {
    const KLException e = decodeFailure(bytes);
    EXPECT_EQ(e.name(), KLException::Data);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    if (reason) {
      EXPECT_EQ(e.reason(), reason);
    }
    // The number can be expected only when the whole 8-byte header is there, since it is read from
    // the header.
    if (bytes.size() >= 8) {
      EXPECT_EQ(e.details().at("PkgNumber").intValue(), 42);
    }
  };
  Bytes extra = kRecord;
  extra.push_back(0);
  expectDamage(extra, "extranious data");
  Bytes noNumber = kRecord;
  // From the client count at 28, skip 2 bytes of count, 6 of name (length and "host") and 3 of the
  // number: index 39 holds the 0x0C of client 12.
  noNumber[kClientsOffset + 2 + 6 + 3] = 0;  // host#12 becomes host#0
  expectDamage(noNumber, "invalid client number");
  Bytes badType = kRecord;
  // The statistics start right after the 13-byte identifier, with their type byte.
  badType[8 + 13] = 9;
  expectDamage(badType, "invalid session statistics type");
  Bytes badVersion = kRecord;
  // Index 12 is the version byte behind the identifier's leading zero u32. The reason is not
  // compared, only the name, flag and number.
  badVersion[8 + 4] = 2;
  expectDamage(badVersion, nullptr);
  // Starts at 8 because a shorter input has no complete header and so no record number to report.
  for (size_t length = 8; length < kRecord.size(); ++length) {
    SCOPED_TRACE(length);
    expectDamage(Bytes(kRecord.begin(), kRecord.begin() + long(length)), nullptr);
  }
  // Every single flipped byte of the body is read as damage of this record (a date out
  // of range is named "Date") or as another valid record; never anything else.
  for (size_t at = 8; at < kRecord.size(); ++at) {
    Bytes flipped = kRecord;
    flipped[at] ^= 0xFF;
    try {
      testing::decode(flipped);
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".DataBad")) << at << ": " << e.reason();
      EXPECT_EQ(e.details().at("PkgNumber").intValue(), 42) << at;
    }
  }
}

TEST_F(SessionPackageTest, ARecordBeyondItsFormatIsRefusedWhenItIsMade) {
  // 65535 clients fit the u16 count (in an envelope large enough) ...
  auto sink = std::make_shared<testing::MemorySink>();
  // The default limit of a sink is too small for this record; the last part of this test relies on
  // exactly that.
  sink->setMaxContentLength(kLargestMaxContentLength);
  NewSessionPackage full(sink);
  full.setSessionID(SessionIdentifier(1));
  full.setSessionStats(std::make_shared<CaptureStatistics>(kMade));
  std::vector<ClientIdentifierRef> clients;
  ClientIcons icons;
  // Counting starts at 1 because client number 0 is refused on reading and icon number 0 would
  // mean no icon.
  for (uint32_t n = 1; n <= SessionRecord::kMostEntries; ++n) {
    clients.push_back(ClientIdentifier::make("c", n));
    icons.push_back({clients.back(), n});
  }
  full.setClients(clients);
  full.setClientIcons(icons);
  auto back = std::dynamic_pointer_cast<SessionPackage>(testing::decode(testing::contentOf(*full.theEnvelopePlease())));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->clients()->size(), SessionRecord::kMostEntries);
  EXPECT_EQ(back->clients()->back()->serialNumber(), 0xFFFFu);
  ASSERT_EQ(back->clientIcons()->size(), SessionRecord::kMostEntries);  // every client keeps its icon
  EXPECT_EQ(back->clientIcons()->front().iconPackage, 1u);
  EXPECT_EQ(back->clientIcons()->back().iconPackage, 0xFFFFu);

  // ... one more does not; nor do too many bookmarks or special dates.
  clients.push_back(ClientIdentifier::make("c", 0x10000));
  // Only the client list grows to 65536; the icons stay at 65535. The error is therefore expected
  // to name "clients".
  full.setClients(clients);
  NewSessionPackage bookmarks(sink);
  NewSessionPackage dates(sink);
  for (auto* record : {&bookmarks, &dates}) {
    record->setSessionID(SessionIdentifier(1));
    record->setSessionStats(std::make_shared<CaptureStatistics>(kMade));
  }
  // 0 to 0xFFFF inclusive makes 65536 distinct volume names and keys, one above the limit.
  // Repeated ones would replace each other in the maps and never reach it.
  for (uint32_t n = 0; n <= SessionRecord::kMostEntries; ++n) {
    bookmarks.addBookmark(bookmark(std::to_string(n), n));
    dates.recordSpecialDateForKey(std::to_string(n), kMade);
  }
  const std::vector<std::pair<NewSessionPackage*, std::string>> tooMany = {
      {&full, "clients"}, {&bookmarks, "bookmarks"}, {&dates, "specialDates"}};
  for (const auto& [record, field] : tooMany) {
    try {
      record->theEnvelopePlease();
      ADD_FAILURE() << field;
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "session record too large");
      EXPECT_EQ(e.details().at("Field").stringValue(), field);
      EXPECT_EQ(e.details().at("Count").intValue(), 0x10000);
    }
  }

  // A record larger than the sink's envelopes is refused before it reaches the file.
  NewSessionPackage large(std::make_shared<testing::MemorySink>());
  large.setSessionID(SessionIdentifier(1));
  large.setSessionStats(std::make_shared<CaptureStatistics>(kMade));
  std::vector<ClientIdentifierRef> many;
  // Each client takes 16 bytes: 2 for the length, 6 for the name, 4 for the number and 4 for the
  // icon. 10000 of them are well within the u16 count but make about 160000 bytes, so the size
  // limit is what refuses them.
  for (uint32_t n = 1; n <= 10000; ++n) many.push_back(ClientIdentifier::make("client", n));
  large.setClients(many);
  try {
    large.theEnvelopePlease();
    ADD_FAILURE() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "session record too large");
    EXPECT_EQ(e.details().at("Limit").intValue(), int64_t(kDefaultMaxContentLength));
  }
}

TEST_F(SessionPackageTest, WithoutIdentifierOrStatisticsNothingIsWritten) {
  NewSessionPackage noStatistics(nullptr);
  noStatistics.setSessionID(SessionIdentifier(1));
  NewSessionPackage noIdentifier(nullptr);
  noIdentifier.setSessionStats(std::make_shared<CaptureStatistics>(kMade));
  for (auto* record : {&noStatistics, &noIdentifier}) {
    // Sized with room to spare so that a full buffer cannot be the cause of the exception.
    // sizeEstimate therefore has to work on an incomplete record too.
    Bytes buffer(record->sizeEstimate() + 64);
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    try {
      record->assembleContents(writer);
      ADD_FAILURE() << "no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Bug);
    }
    // Both parts must be checked before the first byte goes out; otherwise a record without
    // statistics would leave its header or identifier behind.
    EXPECT_EQ(writer.length(), 0u);
  }
}

class SessionPackageArchiveTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    // Comes before the base class's set-up, so the session reader is known before the fixture does
    // its own work.
    registerLayerCatalog();
    ArchiveFixture::SetUp();
  }

  uint32_t writeGolden() {
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    auto record = goldenWriter(sink->envelopeSink());
    // Takes back goldenWriter's 42 so that the record gets its number when the sink writes it;
    // that number is returned below.
    record->setNumber(0);
    // A text distinctive enough to be searched for in the data file. It is also the third client
    // that the read-back test counts.
    record->appendUniqueClient(ClientIdentifier::make("marker-client-name", 77), 0);
    sink->writePackage(*record);
    package->finish();
    package->close();
    // The record itself holds the assigned number, which is valid only after writePackage.
    return record->number();
  }

  // Opens the archive anew, so the record comes from what was stored and not from the object that
  // was written. The result is still used after the package is closed.
  std::shared_ptr<ContentPackage> readBack(uint32_t number) {
    auto package = openForCapture();
    auto record = package->packageStore()->packageSource()->package(number, kPackageTypeSession);
    package->close();
    return record;
  }
};

TEST_F(SessionPackageArchiveTest, ARecordWrittenIntoAnArchiveReadsBackEqual) {
  const uint32_t number = writeGolden();
  ASSERT_NE(number, 0u);
  auto record = std::dynamic_pointer_cast<SessionPackage>(readBack(number));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number(), number);
  EXPECT_EQ(record->clients()->size(), 3u);
  EXPECT_EQ(record->clientForSerialNumber(77)->name(), "marker-client-name");
  EXPECT_EQ(record->eventBookmarkForVolumeUUID("UUID-1")->dependentDate(), kFullScan);
  EXPECT_EQ(record->specialDates()->at("fix"), kFullScan);
  // The same record read again is equal to it.
  EXPECT_TRUE(record->isEqual(*readBack(number)));
}

TEST_F(SessionPackageArchiveTest, AFlippedByteInTheDataFileIsDetected) {
  const uint32_t number = writeGolden();
  std::string data = testing::readFile(pathOf("repository.data"));
  const size_t at = data.find("marker-client");
  // An archive that encodes its records does not hold the name as plain text, so there is no known
  // byte to change.
  if (at == std::string::npos) GTEST_SKIP() << "the archive stores records encoded";
  // Turns the "k" of "marker" into "K". The name stays well formed and all lengths still fit, so
  // parsing the fields alone could not notice the change; the stored bytes themselves have to be
  // verified.
  data[at + 3] ^= 0x20;
  testing::writeFile(pathOf("repository.data"), data);
  try {
    readBack(number);
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Data);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

}  // namespace
}  // namespace kavrell
