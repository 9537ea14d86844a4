#include "repository/package/DataHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

using Entry = hashfile::HashEntry;
using kavrell::testing::TemporaryFolder;

constexpr uint64_t kCreate = 1 | DataHash::kModeKeepCache | DataHash::kModeLoadNegativeMap | DataHash::kModeMayGrow;
constexpr uint64_t kRead = 4 | DataHash::kModeKeepCache | DataHash::kModeLoadNegativeMap;

// A checksum whose slot hash is `slot` plus a multiple of 2^20 (below 2^29 the slot
// hash is the checksum itself), so tests place entries where they want them.
uint64_t checksumAt(uint32_t slot, uint32_t variant = 0) { return uint64_t(slot) + (uint64_t(variant) << 20); }

class DataHashTest : public ::testing::Test {
 protected:
  DataHash::Ref makeHash(uint64_t mode, uint32_t cacheLimit = 1024) {
    auto hash = DataHash::make("hash.index", WBPath::pathWithPath(folder_.path()));
    hash->setCacheSizeLimit(cacheLimit);
    hash->prepareWithMode(mode);
    return hash;
  }
  std::string at(const std::string& name) const { return folder_.at(name); }
  bool exists(const std::string& name) const { return WBPath::pathWithPath(at(name))->exists(); }

  // Every candidate a lookup offers, ending the transaction with notFound.
  static std::vector<Entry> candidates(DataHash& hash, uint64_t checksum) {
    auto t = hash.startTransaction(checksum);
    std::vector<Entry> found;
    while (const Entry* e = t->next()) found.push_back(*e);
    t->notFound();
    return found;
  }
  static std::set<uint32_t> packagesFor(DataHash& hash, uint64_t checksum) {
    std::set<uint32_t> packages;
    for (const Entry& e : candidates(hash, checksum)) {
      EXPECT_EQ(e.checksum, checksum);
      packages.insert(e.package);
    }
    return packages;
  }
  static void add(DataHash& hash, uint64_t checksum, uint32_t package) {
    hash.startTransaction(checksum)->addEntry(checksum, package);
  }

  TemporaryFolder folder_;
};

TEST_F(DataHashTest, CreatedTableHas1024ZeroedSlots) {
  auto hash = makeHash(kCreate);
  EXPECT_EQ(hash->hashSize(), 1024u);
  EXPECT_EQ(hash->hashCount(), 0u);
  EXPECT_FALSE(exists("hash.index"));  // written as the scribble until promotion
  hash->adHocFinalize();
  auto bytes = testing::readFile(at("hash.index"));
  auto reopened = makeHash(kRead);
  EXPECT_EQ(bytes.size(), uint64_t(reopened->positionOfContent()) + 1024 * 12);
  EXPECT_EQ(reopened->hashSize(), 1024u);
  EXPECT_TRUE(std::all_of(bytes.begin() + reopened->positionOfContent(), bytes.end(), [](char c) { return c == 0; }));
  reopened->close();
}

TEST_F(DataHashTest, EachTransactionKindOffersItsCandidates) {
  auto hash = makeHash(kCreate);
  const uint64_t c = 0x1234567890ull;

  // A miss: the shared negative transaction, no candidates; the entry goes to the cache.
  auto miss = hash->startTransaction(c);
  EXPECT_EQ(miss->next(), nullptr);
  EXPECT_EQ(miss->packageFlags(), 0);
  miss->addEntry(c, 7);
  EXPECT_EQ(hash->cacheCount(), 1u);
  EXPECT_EQ(hash->hashCount(), 0u);
  auto otherMiss = hash->startTransaction(c + 1);
  EXPECT_EQ(otherMiss, miss);
  otherMiss->cancel();

  // Found in the cache: every cached package under the checksum.
  auto cached = hash->startTransaction(c);
  EXPECT_NE(dynamic_cast<CacheHashTransaction*>(cached.get()), nullptr);
  cached->addEntry(c, 8);
  EXPECT_EQ(packagesFor(*hash, c), (std::set<uint32_t>{7, 8}));

  // In the table: a file transaction, which inserts there.
  const uint64_t d = checksumAt(100);
  hash->addFileEntry({d, 20});
  auto inFile = hash->startTransaction(d);
  EXPECT_NE(dynamic_cast<FileHashTransaction*>(inFile.get()), nullptr);
  inFile->addEntry(d, 21);
  EXPECT_EQ(hash->hashCount(), 2u);
  EXPECT_EQ(packagesFor(*hash, d), (std::set<uint32_t>{20, 21}));

  // Ending a transaction twice is refused instead of releasing a lock twice.
  auto t = hash->startTransaction(d);
  t->foundMatch();
  EXPECT_THROW(t->cancel(), KLException);
  hash->close();
}

TEST_F(DataHashTest, TableRunsKeepSharedChecksumsApartAndSkipRepeatedPackages) {
  auto hash = makeHash(kCreate);
  // Three checksums with one home slot, two packages under the first.
  const uint64_t a = checksumAt(500, 1), b = checksumAt(500, 2), c = checksumAt(500, 3);
  hash->addFileEntry({a, 1});
  hash->addFileEntry({b, 2});
  hash->addFileEntry({a, 3});
  hash->addFileEntry({a, 3});  // the same package again: nothing added
  hash->addFileEntry({c, 4});
  EXPECT_EQ(hash->hashCount(), 4u);
  EXPECT_EQ(candidates(*hash, a), (std::vector<Entry>{{a, 1}, {a, 3}}));  // probe order
  EXPECT_EQ(packagesFor(*hash, b), std::set<uint32_t>{2});
  EXPECT_EQ(packagesFor(*hash, c), std::set<uint32_t>{4});
  EXPECT_TRUE(packagesFor(*hash, checksumAt(501)).empty());
  EXPECT_EQ(hash->countEntries(), 4u);
  hash->close();
}

// A small table's map is sized by the table (16 bits a slot), never saved, and rebuilt
// from the table and the adjunct at the next open.
TEST_F(DataHashTest, NegativeMapAnswersMissesAndIsRebuiltOnReopen) {
  auto hash = makeHash(kCreate);
  ASSERT_TRUE(hash->negativeMap());
  EXPECT_EQ(hash->negativeMap()->size(), uint64_t(16) * hash->hashSize());
  EXPECT_TRUE(hash->negativeMap()->tinyHash());
  hash->addFileEntry({checksumAt(7), 70});
  add(*hash, checksumAt(9), 90);
  EXPECT_TRUE(hash->negativeMap()->isMember(checksumAt(7)));
  EXPECT_TRUE(hash->negativeMap()->isMember(checksumAt(9)));
  EXPECT_FALSE(hash->negativeMap()->isMember(checksumAt(8)));
  hash->adHocFinalize();
  EXPECT_FALSE(exists("hash_negative.index"));
  auto reopened = makeHash(kRead);
  EXPECT_FALSE(reopened->negativeMap()->mapped());
  EXPECT_TRUE(reopened->negativeMap()->isMember(checksumAt(7)));
  EXPECT_TRUE(reopened->negativeMap()->isMember(checksumAt(9)));  // from the adjunct
  EXPECT_FALSE(reopened->negativeMap()->isMember(checksumAt(8)));
  reopened->close();
}

TEST_F(DataHashTest, GrowthKeepsEveryEntry) {
  auto hash = makeHash(kCreate);
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < 512; ++i) entries.push_back({checksumAt(i % 300, i / 300 + 1) * 977, i + 1});
  for (const Entry& e : entries) hash->addFileEntry(e);
  EXPECT_EQ(hash->hashSize(), 1024u);
  // The insertion that finds 512 entries grows the table: 1024 < 2 x 513.
  hash->addFileEntry({0xABCDEF, 9999});
  entries.push_back({0xABCDEF, 9999});
  EXPECT_EQ(hash->hashSize(), 8192u);
  EXPECT_EQ(hash->hashCount(), 513u);
  for (const Entry& e : entries) EXPECT_TRUE(packagesFor(*hash, e.checksum).count(e.package)) << e.package;
  hash->adHocFinalize();
  auto reopened = makeHash(kRead);
  EXPECT_EQ(reopened->hashSize(), 8192u);
  EXPECT_EQ(reopened->hashCount(), 513u);
  for (const Entry& e : entries) EXPECT_TRUE(packagesFor(*reopened, e.checksum).count(e.package)) << e.package;
  reopened->close();
  EXPECT_EQ(DataHash::optimalSizeForEntries(513), 8192u);
  EXPECT_EQ(DataHash::optimalSizeForEntries(0), 1024u);
  EXPECT_EQ(DataHash::optimalSizeForEntries(uint64_t(1) << 40), 1u << 30);
}

TEST_F(DataHashTest, CacheIsWrittenToTheTableInTheBackground) {
  auto hash = makeHash(kCreate, 64);
  std::vector<Entry> entries;
  for (uint32_t i = 1; i <= 200; ++i) {
    entries.push_back({uint64_t(i) * 0x9E3779B97F4A7C15ull, i});
    add(*hash, entries.back().checksum, i);
  }
  hash->sleepUntilCacheWriteFinished();
  EXPECT_LT(hash->cacheCount(), 64u);
  EXPECT_EQ(hash->hashCount() + hash->cacheCount(), 200u);
  for (const Entry& e : entries) EXPECT_EQ(packagesFor(*hash, e.checksum), std::set<uint32_t>{e.package});
  hash->adHocFinalize();
  auto reopened = makeHash(kRead, 64);
  EXPECT_EQ(reopened->hashCount() + reopened->cacheCount(), 200u);
  for (const Entry& e : entries) EXPECT_EQ(packagesFor(*reopened, e.checksum), std::set<uint32_t>{e.package});
  reopened->close();
}

TEST_F(DataHashTest, CacheIsSavedToTheAdjunctAndKeptOrDroppedAtCommit) {
  auto hash = makeHash(kCreate);
  for (uint32_t i = 1; i <= 10; ++i) add(*hash, uint64_t(i) << 32, i);
  hash->adHocFinalize();
  ASSERT_TRUE(exists("hash_adjunct.index"));
  EXPECT_EQ(testing::readFile(at("hash_adjunct.index")).size(), 10u + 12 * 10);

  // Unchanged: the adjunct stays as it is.
  auto unchanged = makeHash(kRead);
  EXPECT_EQ(unchanged->cacheCount(), 10u);
  auto hit = unchanged->startTransaction(uint64_t(3) << 32);
  EXPECT_NE(dynamic_cast<CacheHashTransaction*>(hit.get()), nullptr);
  hit->cancel();
  unchanged->adHocFinalize();
  EXPECT_TRUE(exists("hash_adjunct.index"));

  // Written into the table: no adjunct after promotion.
  auto writer = makeHash(kRead);
  {
    std::lock_guard<std::recursive_mutex> lock(writer->cacheLock());
    writer->startCacheWrite();
  }
  writer->sleepUntilCacheWriteFinished();
  EXPECT_EQ(writer->cacheCount(), 0u);
  EXPECT_EQ(writer->hashCount(), 10u);
  writer->adHocFinalize();
  EXPECT_FALSE(exists("hash_adjunct.index"));
  auto last = makeHash(kRead);
  EXPECT_EQ(packagesFor(*last, uint64_t(3) << 32), std::set<uint32_t>{3});
  last->close();
}

// The cache index starts small and grows with the entries of a cache planned far larger:
// every entry, also two packages under one checksum, stays findable across the growth,
// a reload from the adjunct file and a write into the table.
TEST_F(DataHashTest, CacheIndexGrowsWithItsEntries) {
  constexpr uint32_t kEntries = 20000;
  auto checksumOf = [](uint32_t i) { return uint64_t(i / 2 + 1) * 0x9E3779B97F4A7C15ull; };  // pairs share one
  auto expected = [](uint32_t i) { return std::set<uint32_t>{(i & ~1u) + 1, (i & ~1u) + 2}; };
  auto hash = makeHash(kCreate, 1 << 20);
  // A cache planned for a million entries holds memory for the few it has, not 16 MiB.
  EXPECT_LT(hash->cacheMemory(), uint64_t(1) << 20);
  for (uint32_t i = 0; i < kEntries; ++i) add(*hash, checksumOf(i), i + 1);
  EXPECT_EQ(hash->cacheCount(), kEntries);
  EXPECT_LT(hash->cacheMemory(), uint64_t(kEntries) * 4 * sizeof(Entry));
  EXPECT_EQ(hash->hashCount(), 0u);
  for (uint32_t i = 0; i < kEntries; i += 97) EXPECT_EQ(packagesFor(*hash, checksumOf(i)), expected(i));
  hash->adHocFinalize();

  auto reopened = makeHash(kRead, 1 << 20);
  EXPECT_EQ(reopened->cacheCount(), kEntries);
  for (uint32_t i = 0; i < kEntries; i += 89) EXPECT_EQ(packagesFor(*reopened, checksumOf(i)), expected(i));
  {
    std::lock_guard<std::recursive_mutex> lock(reopened->cacheLock());
    reopened->startCacheWrite();
  }
  reopened->sleepUntilCacheWriteFinished();
  EXPECT_EQ(reopened->cacheCount(), 0u);
  // The emptied cache takes new entries again beside the table's.
  add(*reopened, checksumOf(kEntries + 10), kEntries + 1);
  EXPECT_EQ(reopened->cacheCount(), 1u);
  EXPECT_EQ(packagesFor(*reopened, checksumOf(kEntries + 10)), std::set<uint32_t>{kEntries + 1});
  for (uint32_t i = 0; i < kEntries; i += 83) EXPECT_EQ(packagesFor(*reopened, checksumOf(i)), expected(i));
  reopened->close();
}

TEST_F(DataHashTest, CloseStopsABackgroundWrite) {
  auto hash = makeHash(kCreate, 1 << 16);
  for (uint32_t i = 1; i <= 30000; ++i) add(*hash, uint64_t(i) * 0x9E3779B97F4A7C15ull, i);
  {
    std::lock_guard<std::recursive_mutex> lock(hash->cacheLock());
    hash->startCacheWrite();
  }
  hash->close();  // must stop and join the writer before the mapping goes
  EXPECT_FALSE(hash->cacheWriteInProgress());
}

TEST_F(DataHashTest, ConcurrentLookupsAndBackgroundWritesLoseNothing) {
  auto hash = makeHash(kCreate, 512);
  constexpr uint32_t kThreads = 4, kPerThread = 1200;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hash, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        uint32_t package = t * kPerThread + i + 1;
        // Every tenth block repeats an earlier checksum of this thread.
        uint64_t c = (i % 10 == 9 ? package - 5 : package) * 0x9E3779B97F4A7C15ull;
        auto lookup = hash->startTransaction(c);
        while (lookup->next()) {
        }
        lookup->addEntry(c, package);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  hash->sleepUntilCacheWriteFinished();
  // Everything into the table, so each checksum's candidates are all in one place.
  {
    std::lock_guard<std::recursive_mutex> lock(hash->cacheLock());
    hash->startCacheWrite();
  }
  hash->sleepUntilCacheWriteFinished();
  EXPECT_EQ(hash->cacheCount(), 0u);
  EXPECT_GT(hash->hashSize(), 1024u);
  EXPECT_EQ(hash->hashCount() + hash->cacheCount(), kThreads * kPerThread);
  for (uint32_t package = 1; package <= kThreads * kPerThread; ++package) {
    uint32_t i = (package - 1) % kPerThread;
    uint64_t c = (i % 10 == 9 ? package - 5 : package) * 0x9E3779B97F4A7C15ull;
    ASSERT_TRUE(packagesFor(*hash, c).count(package)) << package;
  }
  hash->close();
}

// Lookups (cache lock, then file lock) while the table is opened again and the negative
// map loaded (which takes both locks too) must take the locks in one order, or the two
// threads can hold one lock each and wait forever. The race runs in a child process with
// an alarm, so a deadlock fails the test instead of hanging the run.
TEST_F(DataHashTest, OpeningTheTableWhileLookupsRunTakesTheLocksInOneOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto race = [this] {
    ::alarm(120);
    auto hash = makeHash(kCreate);
    const uint64_t inTable = checksumAt(300);
    hash->addFileEntry({inTable, 5});
    constexpr int kRounds = 3000;
    std::thread lookups([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (packagesFor(*hash, inTable) != std::set<uint32_t>{5}) std::_Exit(3);
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      {
        std::lock_guard<std::recursive_mutex> lock(hash->cacheLock());
        hash->negativeMap()->releaseMap();
      }
      hash->willBeginReadingContent();
      if (!hash->negativeMap()->ready()) std::_Exit(4);
    }
    lookups.join();
    hash->close();
    std::_Exit(0);
  };
  EXPECT_EXIT(race(), ::testing::ExitedWithCode(0), "");
}

struct AdjunctCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* reason;  // null: loads
  uint32_t loaded;
};

std::vector<uint8_t> adjunctBytes(uint32_t version, uint32_t declared, uint32_t records, size_t recordSize) {
  std::vector<uint8_t> bytes(4);
  storeBigEndian32(bytes.data(), version);
  if (version == 2) {
    bytes.resize(10, 0);
    storeBigEndian32(bytes.data() + 6, declared);
  }
  for (uint32_t i = 0; i < records; ++i) {
    std::vector<uint8_t> record(recordSize, 0);
    storeBigEndian64(record.data(), 1000 + i);
    storeBigEndian32(record.data() + 8, 50 + i);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

TEST_F(DataHashTest, AdjunctFilesOfEveryFormAndDamage) {
  makeHash(kCreate)->adHocFinalize();
  auto cut = adjunctBytes(2, 3, 3, 12);
  cut.pop_back();
  auto cutLegacy = adjunctBytes(1, 0, 2, 13);
  cutLegacy.pop_back();
  const AdjunctCase cases[] = {
      {"version 2", adjunctBytes(2, 3, 3, 12), nullptr, 3},
      {"version 1", adjunctBytes(1, 0, 4, 13), nullptr, 4},
      {"unknown version", adjunctBytes(3, 1, 1, 12), "version of file too recent to read", 0},
      {"cut inside a record", cut, "adjunct hash file cut short", 0},
      {"legacy cut inside a record", cutLegacy, "adjunct hash file cut inside a record", 0},
      {"shorter than its version", {0, 0}, "adjunct hash file cut short", 0},
      {"zeroed", std::vector<uint8_t>(46, 0), "hash_adjunct.index is zeroed", 0},
      {"version 0 before records", adjunctBytes(0, 0, 2, 12), "hash_adjunct.index has no valid header", 0},
  };
  for (const AdjunctCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = WBFileContent::contentOfPath(at("hash_adjunct.index"));
    file->createAndOpen(O_RDWR | O_TRUNC, 0664);
    file->writeAtPosition(0, c.bytes.data(), c.bytes.size());
    file->close();
    if (c.reason) {
      try {
        makeHash(kRead);
        ADD_FAILURE() << "damaged adjunct accepted";
      } catch (const KLException& e) {
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_TRUE(e.hasFlag(".IndexBad"));
        EXPECT_NE(e.description().find("hash_adjunct.index"), std::string::npos);
      }
    } else {
      auto hash = makeHash(kRead);
      EXPECT_EQ(hash->cacheCount(), c.loaded);
      EXPECT_EQ(packagesFor(*hash, 1001), std::set<uint32_t>{51});
      hash->close();
    }
  }
}

// A hash whose header claims `size` slots over a file of 1024.
void writeHashClaimingSize(DataHash& hash, uint32_t size) {
  hash.resizeHash(size);
  hash.willShutdownFinish(true);
  hash.commit();
  hash.close();
  hash.promoteDeferringCleanup(nullptr);
}

TEST_F(DataHashTest, DamagedHashIndexIsReportedAsIndexDamage) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"size not a power of two", [&] { writeHashClaimingSize(*makeHash(kCreate), 1000); }},
      {"size not matching the file", [&] { writeHashClaimingSize(*makeHash(kCreate), 2048); }},
      {"flipped header byte",
       [&] {
         makeHash(kCreate)->adHocFinalize();
         auto bytes = testing::readFile(at("hash.index"));
         bytes[12] ^= 0x20;
         testing::writeFile(at("hash.index"), bytes);
       }},
      {"bytes appended",
       [&] {
         makeHash(kCreate)->adHocFinalize();
         testing::writeFile(at("hash.index"), testing::readFile(at("hash.index")) + std::string(12, '\0'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    try {
      makeHash(kRead);
      ADD_FAILURE() << "damaged hash.index accepted";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".IndexBad")) << e.description();
      EXPECT_NE(e.description().find("hash.index"), std::string::npos) << e.description();
    }
  }
}

}  // namespace
}  // namespace kavrell
