/*
 * Exercises DataHash while its table stays closed and new entries are recorded in numbered pending
 * files instead. Tests either write those files straight to disk or append through
 * startTransaction and addEntry, then read the records back with processUnhashedEntries. Appended
 * records are kept by calling willShutdownFinish(true) and then close(), and a second hash over
 * the same folder shows what survived. Record numbers run on from one file to the next, and a
 * removed record keeps its number with package 0. Damaged files must be refused with a
 * KLException.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/DataHash.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

using Entry = hashfile::HashEntry;
using Range = DataHash::RecordRange;
using kavrell::testing::TemporaryFolder;

class DataHashPendingTest : public ::testing::Test {
 protected:
  // Each call opens the same folder_, so a hash made after another was closed sees the files the
  // first one left; the tests check persistence this way.
  DataHash::Ref closedHash() {
    auto hash = DataHash::make("hash.index", WBPath::pathWithPath(folder_.path()));
    hash->prepareWithMode(0);  // the table stays closed: de-duplication deferred
    return hash;
  }
  std::string pending(int n) const { return folder_.at("hash_pending_" + std::to_string(n) + ".index"); }
  // A pending file of `count` records {checksum 1000 + k, package first + k}, with the
  // packages listed in `removed` stored as 0.
  void writePending(int n, uint32_t count, uint32_t first, std::vector<uint32_t> removed = {}, uint32_t version = 1) {
    std::vector<uint8_t> bytes(4 + 12 * size_t(count));
    storeBigEndian32(bytes.data(), version);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t package = first + k;
      if (std::find(removed.begin(), removed.end(), package) != removed.end()) package = 0;
      // The checksum comes from first + k, not from package, so a removed record loses only its
      // package: with first 1 and k 11, removing package 12 stores {1012, 0}.
      hashfile::storeEntry(bytes.data() + 4 + 12 * k, {1000 + uint64_t(first) + k, package});
    }
    testing::writeFile(pending(n), std::string(bytes.begin(), bytes.end()));
  }
  // Walks the records of range and returns {package, record number} pairs in the order they were
  // offered. The callback ends the walk by returning true; the default stopAfter is never reached,
  // so the whole range is read. It also expects checksum == 1000 + package, a rule that every
  // record added by a test using this helper has to follow.
  std::vector<std::pair<uint32_t, uint64_t>> process(DataHash& hash, Range range, uint64_t stopAfter = ~0ull) {
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    hash.processUnhashedEntries(range, [&](uint32_t package, uint64_t checksum, uint64_t record) {
      EXPECT_EQ(checksum, 1000 + uint64_t(package));
      seen.push_back({package, record});
      return seen.size() >= stopAfter;
    });
    return seen;
  }
  TemporaryFolder folder_;
};

TEST_F(DataHashPendingTest, NoPendingFiles) {
  auto hash = closedHash();
  EXPECT_FALSE(hash->hasUnhashedPackages());
  EXPECT_TRUE(hash->unhashedPackageRanges().empty());
  EXPECT_EQ(hash->unhashedPackageCount(), 0);
  EXPECT_EQ(hash->workingUnhashedFileIndex(), 0u);
}

TEST_F(DataHashPendingTest, HashlessTransactionAppendsToThePendingFile) {
  writePending(0, 3, 1);
  auto hash = closedHash();
  auto t = hash->startTransaction(2000);
  EXPECT_NE(dynamic_cast<HashlessTransaction*>(t.get()), nullptr);
  EXPECT_EQ(t->next(), nullptr);
  EXPECT_EQ(t->packageFlags(), 0x80);
  // The entry is stored under the checksum given here, not the 2000 the transaction was started
  // with; process() later expects 1077 for package 77.
  t->addEntry(1000 + 77, 77);
  hash->startTransaction(1000 + 78)->addEntry(1000 + 78, 78);
  EXPECT_EQ(hash->unhashedPackageCount(), 5);
  EXPECT_EQ(hash->cacheCount(), 0u);
  EXPECT_EQ(hash->hashCount(), 0u);
  hash->willShutdownFinish(true);  // promotes the working file
  hash->close();
  // The version takes 4 bytes and each record 12, so three written and two appended records give 4
  // + 60 = 64 bytes.
  EXPECT_EQ(testing::readFile(pending(0)).size(), 4u + 5 * 12);
  auto again = closedHash();
  EXPECT_EQ(again->unhashedPackageCount(), 5);
  auto seen = process(*again, {0, 5});
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3], (std::pair<uint32_t, uint64_t>{77, 3}));
  EXPECT_EQ(seen[4], (std::pair<uint32_t, uint64_t>{78, 4}));
}

TEST_F(DataHashPendingTest, RecordsAreNumberedAcrossFiles) {
  writePending(0, 15, 1, {12});
  writePending(1, 20, 100);
  auto hash = closedHash();
  // A range is the first record number and a count, so file 1 starts at 15, where the 15 records
  // of file 0 end.
  EXPECT_EQ(hash->unhashedPackageRanges(), (std::vector<Range>{{0, 15}, {15, 20}}));
  EXPECT_EQ(hash->workingUnhashedFileIndex(), 1u);
  EXPECT_EQ(hash->unhashedPackageCount(), 35);  // the removed record counts
  // Asks for records 10 to 19. Records 10 to 14 are the end of file 0 (packages 11 to 15) and 15
  // to 19 the start of file 1 (packages 100 to 104). Record 11 is skipped but still uses up one of
  // the ten, so nine come back.
  auto seen = process(*hash, {10, 10});
  std::vector<std::pair<uint32_t, uint64_t>> expected = {{11, 10}, {13, 12}, {14, 13}, {15, 14}, {100, 15},
                                                         {101, 16}, {102, 17}, {103, 18}, {104, 19}};
  EXPECT_EQ(seen, expected);  // record 11 (package 12) was removed
  // The block stops the walk: later files are not read.
  EXPECT_EQ(process(*hash, {13, 10}, 2).size(), 2u);
}

TEST_F(DataHashPendingTest, AFullFirstFileSendsRecordsToTheNext) {
  // 1,048,576 records (sparse, all removed) fill file 0.
  {
    auto file = WBFileContent::contentOfPath(pending(0));
    file->createAndOpen(O_RDWR | O_TRUNC, 0664);
    uint8_t version[4];
    storeBigEndian32(version, 1);
    file->writeAtPosition(0, version, 4);
    // Extending the file writes no records; the gap reads as zeros, and package 0 marks a record
    // as removed. The size is exactly the version plus a full set of records, which leaves no room
    // for another.
    file->setEof(4 + 12 * hashfile::kPendingRecordsPerFile);
    file->close();
  }
  auto hash = closedHash();
  hash->unhashedPackageRanges();
  EXPECT_EQ(hash->workingUnhashedFileIndex(), 1u);
  hash->startTransaction(1005)->addEntry(1005, 5);
  hash->willShutdownFinish(true);
  hash->close();
  EXPECT_EQ(testing::readFile(pending(1)).size(), 16u);
  auto again = closedHash();
  // The range is one record longer than file 0. All of its zeroed records are passed over without
  // a callback, yet they still count, so the only record of file 1 gets the number
  // kPendingRecordsPerFile.
  EXPECT_EQ(process(*again, {0, hashfile::kPendingRecordsPerFile + 1}),
            (std::vector<std::pair<uint32_t, uint64_t>>{{5, hashfile::kPendingRecordsPerFile}}));
}

TEST_F(DataHashPendingTest, RemovalClearsRecordsAndLeavesTheRestInTheSet) {
  writePending(0, 4, 1);
  writePending(1, 4, 5);
  auto hash = closedHash();
  auto set = PackageNumberSet::make();
  for (uint32_t p : {2u, 6u, 99u}) set->addPackage(p);
  // Packages found in the pending files are taken out of the set: 2 is in file 0 and 6 in file 1,
  // so only 99 remains. removePackagesUpdatingSet makes this call first and then searches the
  // table and the cache with what is left.
  hash->removeUnhashedPackagesUpdatingSet(*set);
  EXPECT_EQ(set->allPackages(), std::vector<uint32_t>{99});
  std::vector<uint32_t> left;
  for (const auto& [package, record] : process(*hash, {0, 8})) left.push_back(package);
  EXPECT_EQ(left, (std::vector<uint32_t>{1, 3, 4, 5, 7, 8}));
  hash->deleteUnhashedPackageIndex();
  EXPECT_FALSE(hash->hasUnhashedPackages());
  EXPECT_FALSE(WBPath::pathWithPath(pending(1))->exists());
}

TEST_F(DataHashPendingTest, DamagedPendingFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* reasonOnAppend;
    const char* reasonOnRead;
  };
  const Case cases[] = {
      {"unknown version", [&] { writePending(0, 2, 1, {}, 2); }, "invalid unhashed index file version",
       "invalid index file version"},
      {"cut inside a record",
       [&] {
         // Two records make 28 bytes; keeping 21 leaves the version, one whole record and 5 bytes
         // of the second.
         writePending(0, 2, 1);
         testing::writeFile(pending(0), testing::readFile(pending(0)).substr(0, 4 + 12 + 5));
       },
       "unhashed index file cut inside a record", "unhashed index file cut inside a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    // This stands outside the try block, so opening the hash must not throw: the damage is to be
    // reported by the first append or read. The same hash serves both attempts, so a refused
    // append must leave it able to refuse the read as well.
    auto hash = closedHash();
    for (bool append : {true, false}) {
      try {
        if (append) {
          hash->prepareUnhashedPackageFile();
        } else {
          process(*hash, {0, 2});
        }
        ADD_FAILURE() << "damaged pending file accepted";
      } catch (const KLException& e) {
        EXPECT_EQ(e.reason(), append ? c.reasonOnAppend : c.reasonOnRead);
        EXPECT_TRUE(e.hasFlag(".IndexBad"));
        EXPECT_NE(e.description().find("hash_pending_0.index"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace kavrell
