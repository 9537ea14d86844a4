/*
 * Runs the name indexes against real files in a temporary folder, mostly by writing an index,
 * reopening it and checking which packages are primaries and which are duplicates. The fixture's
 * open, reopen and finish stand in for the package that would drive the controller hooks. Because
 * finish ends with didShutdown, which empties the maps, results are checked on a freshly opened
 * index. Further tests cover failing and concurrent changes, background folding, old files, damage
 * and a stopped read.
 */
#include "repository/package/PackageNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/WBPath.h"
#include "repository/io/ByteStreamWriter.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Writes its header as an old client did: format 2, last client version 0x20000.
class OldClientNames : public PackageNames {
 public:
  using PackageNames::PackageNames;
  // Leaves out the base version, so the 2 written here stands in the file even though commit sets
  // format 3. The client version is exactly the limit, which still counts as legacy.
  void assembleHeader(ByteStreamWriter& writer) override {
    writer.writeUInt64(content()->eof());
    writer.writeUInt64(uint64_t(positionOfContent()));
    writer.writeUInt16(sequence());
    writer.writeUInt16(2);
    writer.writeUInt32(PackageNames::kLegacyNameClientVersion);
    writer.writeUInt32(kComponentFileVersionFloor);
    writer.writeUInt32(kComponentFileVersionFloor);
    writer.writeUInt32(writeCount());
  }
};

class PackageNamesTest : public ::testing::Test {
 protected:
  // There is no package behind these indexes, so the coder is null and the envelopes are plain.
  // Mode 1 skips the read and starts empty.
  template <class Names = PackageNames>
  std::shared_ptr<Names> open(uint64_t mode, const char* file = PackageNames::kFileName) {
    auto names = std::make_shared<Names>(file, WBPath::pathWithPath(folder.path()));
    names->prepareWithMode(mode);
    return names;
  }
  std::shared_ptr<PackageNames> create() { return open(1); }
  // Mode 4 has bits 1 and 8 clear: the file is read and duplicates stay duplicates. Waiting for
  // the read lets a test look at the maps straight away.
  std::shared_ptr<PackageNames> reopen() {
    auto names = open(4);
    names->waitUntilNamesRead();
    return names;
  }

  // Follows the order the hooks need: willCommit folds equal names before commit writes them, and
  // didShutdown clears the maps last. writeCount outlives this and may be checked afterwards.
  static void finish(PackageNames& names) {
    names.willShutdownFinish(true);
    names.willCommit();
    names.commit();
    names.close();
    names.promoteDeferringCleanup(nullptr);
    names.didShutdown();
  }

  // The maps are read here outside the names queue, so pending changes must be made first. A
  // result of 0 means the package is no duplicate.
  static uint32_t originalOf(PackageNames& names, uint32_t package) {
    names.drainQueue();
    return names.duplicates()->originalOfPackage(package);
  }
  static bool isPrimary(PackageNames& names, uint32_t package) {
    names.drainQueue();
    return names.primaries()->objectForIndex(package) != nullptr;
  }

  TemporaryFolder folder{"names"};
};

TEST_F(PackageNamesTest, NamesSurviveARewriteWithEachNameStoredOnce) {
  auto names = create();
  names->addPackage(7, "report.txt");
  names->addPackage(3, "report.txt");
  names->addPackage(9, "report.txt");
  names->addPackage(4, "other");
  names->addPackage(5, std::string("bad\xff\xfe name", 10));  // not UTF-8: kept byte for byte
  // Nothing is folded yet, so 9 still answers from a string of its own.
  EXPECT_EQ(names->nameOfPackage(9), "report.txt");
  EXPECT_EQ(names->nameOfPackage(8), std::nullopt);
  finish(*names);
  // Five packages carry three distinct names, and duplicates are not counted.
  EXPECT_EQ(names->writeCount(), 3u);

  auto read = reopen();
  EXPECT_TRUE(isPrimary(*read, 3));
  EXPECT_EQ(originalOf(*read, 7), 3u);
  EXPECT_EQ(originalOf(*read, 9), 3u);
  EXPECT_EQ(read->nameOfPackage(7), "report.txt");
  EXPECT_EQ(read->nameOfPackage(4), "other");
  EXPECT_EQ(read->nameOfPackage(5), std::string("bad\xff\xfe name", 10));
  EXPECT_EQ(read->formatVersion(), PackageNames::kControllerVersion);
  EXPECT_FALSE(read->namesIncomplete());
}

TEST_F(PackageNamesTest, ALowerNumberTakesOverANameAndDuplicatesFollowIt) {
  auto names = create();
  names->addPackage(10, "a");
  names->addPackage(12, "a");
  finish(*names);

  auto next = reopen();
  // 12 is stored as a duplicate of 10. When 5 takes the name, 12 must point at 5 as well, because
  // 10 no longer holds a string.
  next->addPackage(5, "a");
  finish(*next);
  auto read = reopen();
  EXPECT_TRUE(isPrimary(*read, 5));
  EXPECT_EQ(originalOf(*read, 10), 5u);
  EXPECT_EQ(originalOf(*read, 12), 5u);
  EXPECT_EQ(read->nameOfPackage(12), "a");
}

TEST_F(PackageNamesTest, RemovingAPrimaryHandsItsNameToItsFirstDuplicate) {
  auto names = create();
  for (uint32_t p : {3u, 7u, 9u}) names->addPackage(p, "shared");
  names->addPackage(20, "alone");
  finish(*names);

  auto next = reopen();
  next->removePackage(3);
  // 20 has no duplicates, so its name disappears with it, while the name of 3 passes to 7, the
  // lowest number left.
  next->removePackage(20);
  EXPECT_EQ(next->nameOfPackage(9), "shared");  // still reachable before the fold
  finish(*next);
  auto read = reopen();
  EXPECT_TRUE(isPrimary(*read, 7));
  EXPECT_EQ(originalOf(*read, 9), 7u);
  EXPECT_EQ(read->nameOfPackage(3), std::nullopt);
  EXPECT_EQ(read->nameOfPackage(20), std::nullopt);
  EXPECT_EQ(read->nameOfPackage(9), "shared");
}

TEST_F(PackageNamesTest, RemovedAndAddedAgainStaysAPrimary) {
  auto names = create();
  names->addPackage(3, "x");
  finish(*names);
  auto next = reopen();
  next->removePackage(3);
  // Takes the branch that lifts the removal mark. If the mark stayed, the fold would still drop
  // the package.
  next->addPackage(3, "x");
  finish(*next);
  EXPECT_EQ(reopen()->nameOfPackage(3), "x");
}

TEST_F(PackageNamesTest, GivingANamedPackageAnotherNameIsABug) {
  auto names = create();
  names->addPackage(3, "x");
  // Makes the first name final, so the two changes below travel in a batch of their own.
  names->drainQueue();
  std::atomic<bool> raised{false};
  setDispatchUncaughtHandler([&](const std::string&, std::exception_ptr) { raised = true; });
  names->addPackage(3, "y");
  names->addPackage(4, "z");  // handed over with the failing change: still made
  // The change fails on the names queue and not in addPackage, so the handler has to stay in place
  // until the queue is empty. It refers to a local variable and is taken away before that goes out
  // of scope.
  names->drainQueue();
  setDispatchUncaughtHandler(nullptr);
  EXPECT_TRUE(raised);
  EXPECT_EQ(names->nameOfPackage(3), "x");
  EXPECT_EQ(names->nameOfPackage(4), "z");
}

// Changes reach the names queue in batches; from several threads at once each thread's
// changes must still be made in its order (a new name before the removal it follows
// would be refused as a rename), and a lookup sees every change made before it.
TEST_F(PackageNamesTest, ChangesFromSeveralThreadsAreMadeInOrder) {
  auto names = create();
  constexpr uint32_t kThreads = 4;
  // That is 384 packages for each thread and 768 changes, so batches of 256 fill several times and
  // mix the changes of different threads.
  constexpr uint32_t kPerThread = 3 * PackageNames::kChangeBatch / 2;
  for (uint32_t p = 1; p <= kThreads * kPerThread; ++p) names->addPackage(p, "old" + std::to_string(p));
  finish(*names);
  auto next = reopen();
  std::atomic<int> failures{0};
  std::atomic<int> unseen{0};
  setDispatchUncaughtHandler([&](const std::string&, std::exception_ptr) { ++failures; });
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 1; i <= kPerThread; ++i) {
        // The ranges don't overlap: thread 0 has 1 to 384, thread 1 has 385 to 768. Each package
        // is therefore changed by one thread, and its order is well defined.
        const uint32_t p = t * kPerThread + i;
        next->removePackage(p);
        next->addPackage(p, "new" + std::to_string(p));
        // The lookup also hands over batches that are not yet full, at moments that differ between
        // threads.
        if (i % 100 == 0 && next->nameOfPackage(p) != "new" + std::to_string(p)) ++unseen;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  next->drainQueue();
  setDispatchUncaughtHandler(nullptr);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unseen, 0);
  finish(*next);
  auto read = reopen();
  for (uint32_t p = 1; p <= kThreads * kPerThread; ++p) ASSERT_EQ(read->nameOfPackage(p), "new" + std::to_string(p));
}

TEST_F(PackageNamesTest, BucketMapsFoldOnlyEqualNames) {
  NameBucketMap map;
  auto entry = [](uint32_t p, const char* n) { return NameBucketEntry{p, std::make_shared<const std::string>(n)}; };
  map = {entry(9, "b"), entry(2, "a"), entry(7, "b"), entry(1, "c"), entry(4, "b")};
  PackageNames::sortBucketMap(map);
  // The three packages named "b" give two duplicates, and both point at 4, the lowest of them. The
  // input order must not matter once the map is sorted.
  auto found = PackageNames::dupMapFromBucket(map);
  EXPECT_EQ(found->count(), 2u);
  EXPECT_EQ(found->originalOfPackage(7), 4u);
  EXPECT_EQ(found->originalOfPackage(9), 4u);
  EXPECT_EQ(PackageNames::dupMapFromBucket({entry(1, "a")})->count(), 0u);
  // Names that differ in case are different names.
  EXPECT_EQ(PackageNames::dupMapFromBucket({entry(1, "a"), entry(2, "A")})->count(), 0u);
}

TEST_F(PackageNamesTest, LargeIndexesFoldChangedBucketsThroughATemporaryMap) {
  auto names = create();
  // Forty primaries exceed this limit, so the fold leaves its duplicates in the temporary map and
  // writeNames has to merge them in.
  names->setLargeIndexThresholdForTesting(10);
  for (uint32_t p = 1; p <= 40; ++p) names->addPackage(p, "name" + std::to_string(p % 8));
  finish(*names);
  EXPECT_EQ(names->writeCount(), 8u);
  auto read = reopen();
  for (uint32_t p = 9; p <= 40; ++p) {
    // Packages 1 to 8 are the first with their names. 17 leaves 1 and belongs to 1; 16 leaves 0
    // and belongs to 8.
    EXPECT_EQ(originalOf(*read, p), p % 8 == 0 ? 8u : p % 8) << p;
    EXPECT_EQ(read->nameOfPackage(p), "name" + std::to_string(p % 8));
  }
}

TEST_F(PackageNamesTest, BackgroundFoldingRunsOnceEveryBucketHasNewNames) {
  auto names = create();
  // The usual pauses are 3 and 2 seconds, too long to wait for here.
  names->setDeDupDelaysForTesting(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  // Every bucket gets new names; a third of them are duplicates, too few to go on
  // folding after the first bucket.
  for (uint32_t p = 1; p <= 8000; ++p) {
    // The first half comes in pairs, so 1 and 2 are both "n1", and 3999 and 4000 are both "n2000";
    // the second half is unique. That makes 6000 distinct names over 512 buckets, about 12 in
    // each, enough to mark them all.
    names->addPackage(p, p <= 4000 ? "n" + std::to_string((p + 1) / 2) : "u" + std::to_string(p));
  }
  ASSERT_TRUE(testing::waitUntil([&] {
    names->drainQueue();
    // Idle is also the state before folding starts, so a duplicate must have been found as well.
    return names->duplicates()->count() > 0 && names->casualState() == PackageNames::kCasualIdle;
  }, std::chrono::seconds(20)));
  // One bucket was folded (a name added after it started may have marked it again);
  // the others wait for the next commit.
  EXPECT_GE(names->markedBucketCount(), PackageNames::kBucketCount - 1);
  EXPECT_LT(names->bucketEfficiency(), 0.5);
  finish(*names);
  auto read = reopen();
  EXPECT_EQ(read->nameOfPackage(4000), "n2000");
  EXPECT_EQ(originalOf(*read, 4000), 3999u);
}

TEST_F(PackageNamesTest, OldFilesReadWithLegacyNamesAndResolvedDuplicates) {
  auto old = open<OldClientNames>(1);
  old->addPackage(2, "a/b");
  old->addPackage(6, "a/b");
  old->addPackage(4, "plain");
  // The fold still runs for the old client, so the file holds 6 as a duplicate of 2.
  finish(*old);

  auto read = reopen();
  EXPECT_EQ(read->formatVersion(), 2);
  EXPECT_EQ(read->nameOfPackage(2), "a:b");
  EXPECT_EQ(read->nameOfPackage(4), "plain");
  // Format 2: the duplicate became a name of its own, and every bucket awaits folding.
  EXPECT_TRUE(isPrimary(*read, 6));
  EXPECT_EQ(read->markedBucketCount(), PackageNames::kBucketCount);
  // The test changes no name itself, so the index is marked dirty by hand to be rewritten.
  read->setDirty(true);
  finish(*read);
  auto again = reopen();
  EXPECT_EQ(again->formatVersion(), PackageNames::kControllerVersion);
  EXPECT_EQ(originalOf(*again, 6), 2u);
  EXPECT_EQ(again->nameOfPackage(6), "a:b");  // a later client's names read unchanged
}

TEST_F(PackageNamesTest, DisplayNamesAreKeptOnlyWhereTheyDiffer) {
  auto files = create();
  auto display = open<PackageDisplayNames>(1, PackageDisplayNames::kFileName);
  display->setFileNames(files);
  display->addPackage(3, "a.txt", std::string("a.txt"));
  display->addPackage(4, "b.txt", std::string("Bee"));
  display->addPackage(5, "c.txt", std::nullopt);
  EXPECT_EQ(display->nameOfPackage(3), "a.txt");
  EXPECT_EQ(display->nameOfPackage(4), "Bee");
  EXPECT_EQ(files->nameOfPackage(4), "b.txt");
  // Many at once, in the order asked: own names, fallbacks to the file names, unknowns.
  const std::vector<std::optional<std::string>> many{"Bee", std::nullopt, "a.txt", "c.txt", "Bee"};
  EXPECT_EQ(display->namesOfPackages({4, 9, 3, 5, 4}), many);
  // The qualified call skips the override and with it the fallback to the file names.
  EXPECT_EQ(display->PackageNames::nameOfPackage(5), std::nullopt);  // no display name of its own
  display->drainQueue();
  // Of the three items, 4 alone has a display name that differs.
  EXPECT_EQ(display->primaries()->recordCount(), 1);
  display->removePackage(4);
  finish(*display);
  finish(*files);
  // No file-name index is set and there is no package, so a name found here could come from the
  // display index alone.
  auto read = open<PackageDisplayNames>(4, PackageDisplayNames::kFileName);
  read->waitUntilNamesRead();
  EXPECT_EQ(read->nameOfPackage(4), std::nullopt);
  EXPECT_EQ(reopen()->nameOfPackage(4), std::nullopt);
}

TEST_F(PackageNamesTest, ADamagedFileIsLoggedAndNeverRewrittenInPart) {
  auto names = create();
  for (uint32_t p = 1; p <= 100; ++p) names->addPackage(p, "file" + std::to_string(p));
  finish(*names);
  std::string path = folder.at(PackageNames::kFileName);
  std::string good = testing::readFile(path);
  auto probe = reopen();
  size_t content = size_t(probe->positionOfContent());
  // The index is opened just to learn where the content begins, and let go before the file is
  // changed beneath it.
  probe.reset();
  std::string bad = good;
  // One flipped bit is enough to make the background read fail.
  bad[content + 20] ^= 0x40;  // inside the first envelope's records
  testing::writeFile(path, bad);

  auto damaged = reopen();
  EXPECT_TRUE(damaged->namesIncomplete());
  try {
    damaged->willShutdownFinish(true);
    damaged->willCommit();
    // writeNames throws before it cuts the content, which is why the file can be compared byte for
    // byte below.
    damaged->commit();
    FAIL() << "a partial names index was written";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
  }
  damaged->close();
  // The update is given up, not promoted, so the damaged file stays in place for the next part.
  damaged->abandon();
  EXPECT_EQ(testing::readFile(path), bad);

  // A rebuild from scratch may write again.
  auto rebuilt = reopen();
  // This open met the same damage and is marked incomplete too. Clearing the maps lifts the mark,
  // and commit is allowed again.
  rebuilt->removeAllPackages();
  rebuilt->addPackage(1, "file1");
  finish(*rebuilt);
  auto read = reopen();
  EXPECT_FALSE(read->namesIncomplete());
  EXPECT_EQ(read->nameOfPackage(1), "file1");
}

TEST_F(PackageNamesTest, StoppingTheReadKeepsWhatWasRead) {
  auto names = create();
  // The names alone take more than 620000 bytes, far beyond one envelope, so a stop can fall
  // between two envelopes.
  for (uint32_t p = 1; p <= 20000; ++p) names->addPackage(p, "a fairly long file name number " + std::to_string(p));
  finish(*names);
  auto read = open(4);
  read->stopReadingNames();
  read->waitUntilNamesRead();
  read->drainQueue();
  // The reader may have finished before the stop arrived, and both outcomes are right. What must
  // hold is that a short index says so; all names differ, so a full one has 20000 primaries.
  if (read->primaries()->recordCount() < 20000) {
    EXPECT_TRUE(read->namesIncomplete());
  }
}

}  // namespace
}  // namespace kavrell
