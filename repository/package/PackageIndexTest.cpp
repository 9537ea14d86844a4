/*
 * Exercises the package index on real files in a temporary folder, from plain queries to damaged
 * files, full volumes and many threads. A typical case builds and commits an index, opens it again
 * in another mode, changes it or the bytes on disk, and compares the answers after one more
 * opening, so both the state in memory and its written form are checked. Indexes are opened
 * through the fixture, which sets a provider of reserved numbers before preparation, and ended by
 * one finalizing call. After a failed commit the order is close, which raises the kept failure
 * again, then abandon, then a read-only opening that shows what the disk holds. Page sizes are
 * read from the index rather than assumed, so numbers near page borders are computed from them.
 */
#include "repository/package/PackageIndex.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/ByteOrder.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageIndexEnumerator.h"

namespace kavrell {
namespace {

// These are the mode values for prepareWithMode. An index opened with kRead also takes changes and
// commits them, while one opened with kReadOnly keeps its changes in memory.
constexpr uint64_t kCreate = 1;
constexpr uint64_t kReadOnly = 2;
constexpr uint64_t kRead = 4;

// Gives each number its own position, a non-zero multiple of 64, so the three low bits stay free
// for the class. Number 3 gives 4096 + 192 = 4288, and with class 2 its status value is 4290. The
// number is widened before the multiplication, so large numbers do not wrap.
uint64_t positionFor(uint32_t number) { return 4096 + 64 * uint64_t(number); }

// Writes a package.index header that claims `count` status words without any behind it.
class LyingHeader : public RepositoryFileController {
 public:
  // Uses the real index's file name, so a PackageIndex opened in the same folder reads this header
  // as its own.
  LyingHeader(WBPathRef directory, uint32_t count)
      : RepositoryFileController(PackageIndex::kFileName, std::move(directory)), count_(count) {}
  // The base part must come first, because the index reads its extras after the common header.
  // Only the index count and the next number follow; without the count of assigned words the
  // header has the form of an older file, which leaves the table length as the thing that
  // disagrees.
  void assembleHeader(ByteStreamWriter& writer) override {
    RepositoryFileController::assembleHeader(writer);
    writer.writeUInt32(count_);
    writer.writeUInt32(1);
  }

 private:
  uint32_t count_;
};

// GoogleTest builds a new fixture object for each test, so each test starts with its own folder
// and no index file in it.
class PackageIndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<PackageIndex> openIndex(uint64_t mode, PackageIndex::ReservedNumbersProvider reserved = nullptr) {
    auto index = std::make_shared<PackageIndex>(WBPath::pathWithPath(folder_.path()));
    // The provider must be in place before preparation, since a writable index asks for the
    // reserved numbers at that point and not again later.
    if (reserved) index->setReservedNumbersProvider(std::move(reserved));
    index->prepareWithMode(mode);
    return index;
  }

  // Commits, closes and promotes as the package does at the end of an action.
  static void finish(const std::shared_ptr<PackageIndex>& index) { index->adHocFinalize(); }

  std::string indexPath() const { return folder_.at("package.index"); }
  std::string adjunctPath() const { return folder_.at("package_adjunct.index"); }

  std::vector<uint8_t> readBytes(const std::string& path) const {
    std::string text = testing::readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) const {
    testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
  }

  // A committed index holding numbers 1 to `count`, classes cycling 0 to 3.
  void makeIndex(uint32_t count) {
    // Number n gets class n % 4, so makeIndex(3) holds a data, a file and a directory record but
    // none of class 0. The numbers have no gap, so the next number handed out after reopening is
    // count + 1.
    auto index = openIndex(kCreate);
    for (uint32_t n = 1; n <= count; ++n) index->recordPackage(n, positionFor(n), n % 4);
    finish(index);
  }

  // An adjunct file: version, then pages of (first, values).
  static std::vector<uint8_t> adjunctBytes(uint32_t version,
                                           const std::vector<std::pair<uint32_t, std::vector<uint64_t>>>& pages) {
    // Builds the wire form by hand, in big-endian order: a 4-byte version, then for each page a
    // 4-byte first number, a 4-byte count and 8 bytes per value. One page of 8 values gives 4 + 8
    // + 64 = 76 bytes. Nothing is checked here, so invalid versions, pages and values can be
    // written as well.
    std::vector<uint8_t> bytes(4);
    storeBigEndian32(bytes.data(), version);
    for (const auto& [first, values] : pages) {
      size_t at = bytes.size();
      bytes.resize(at + 8 + 8 * values.size());
      storeBigEndian32(bytes.data() + at, first);
      storeBigEndian32(bytes.data() + at + 4, uint32_t(values.size()));
      for (size_t i = 0; i < values.size(); ++i) storeBigEndian64(bytes.data() + at + 8 + 8 * i, values[i]);
    }
    return bytes;
  }

  testing::TemporaryFolder folder_{"package-index"};
};

// Passes only if the attempt raises a KLException that carries the .IndexBad flag and names the
// damaged file in its description. An exception of another type is not caught here and fails the
// test.
void expectIndexBad(const std::function<void()>& attempt, const std::string& fileName) {
  try {
    attempt();
    ADD_FAILURE() << "no exception";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".IndexBad")) << e.description();
    EXPECT_NE(e.description().find(fileName), std::string::npos) << e.description();
  }
}

TEST_F(PackageIndexTest, NewIndexHandsOutOneFirst) {
  auto index = openIndex(kCreate);
  EXPECT_TRUE(index->isEmpty());
  EXPECT_EQ(index->nextPackageNumber(), 1u);
  // Handing out number 1 already moves the end to 2, although the number stays unassigned until a
  // record is stored under it. Otherwise a second caller could be given the same number.
  EXPECT_EQ(index->highestPackageNumber(), 2u);
  EXPECT_EQ(index->classOfPackage(1), 4);
  EXPECT_FALSE(index->isAssigned(1));
  finish(index);
}

TEST_F(PackageIndexTest, RecordRelocateRemoveThenReopen) {
  auto index = openIndex(kCreate);
  for (uint32_t n = 1; n <= 40; ++n) index->recordPackage(n, positionFor(n), n % 4);
  // This position needs more than 32 bits, so a truncation anywhere on the way would show. Its low
  // three bits are zero, as a status word requires. Relocating gives no class, so number 7 must
  // keep its class 7 % 4 = 3.
  index->relocatePackage(7, 0x123456789A8ull);
  index->removePackage(8);
  // Runs once before the commit and once after reopening, so the index must answer alike from its
  // state in memory and from the file. Of 40 records one is removed, which leaves 39, while the
  // end stays at 41 because 40 is still in use.
  auto check = [](PackageIndex& i) {
    EXPECT_EQ(i.positionOfPackage(7), 0x123456789A8ull);
    EXPECT_EQ(i.classOfPackage(7), 3);
    EXPECT_EQ(i.classOfPackage(8), 4);
    EXPECT_EQ(i.positionOfPackage(8), 0u);
    PackageIndexStatus s = i.status(9);
    EXPECT_TRUE(s.assigned);
    EXPECT_EQ(s.position, positionFor(9));
    EXPECT_EQ(s.packageClass, 1u);
    EXPECT_EQ(i.classOfPackage(40), 0);
    EXPECT_EQ(i.classOfPackage(41), 4);
    EXPECT_EQ(i.countPackages(), 39u);
    EXPECT_EQ(i.highestPackageNumber(), 41u);
  };
  check(*index);
  finish(index);
  EXPECT_FALSE(std::filesystem::exists(adjunctPath()));

  auto reopened = openIndex(kRead);
  check(*reopened);
  EXPECT_EQ(reopened->overlayPageCount(), 0u);
  // The table grows by whole overlay pages, so its count is a multiple of the page's elements even
  // though only 40 numbers were used. The file ends exactly after the last word: with 512 elements
  // a page, that is 3072 bytes after the header.
  EXPECT_EQ(reopened->indexCount() % reopened->elementsPerOverlay(), 0u);
  EXPECT_EQ(std::filesystem::file_size(indexPath()),
            uint64_t(reopened->positionOfContent()) + 6 * uint64_t(reopened->indexCount()));
  // The removed number is handed out again before any fresh one.
  EXPECT_EQ(reopened->nextPackageNumber(), 8u);
  EXPECT_EQ(reopened->nextPackageNumber(), 41u);
  finish(reopened);
}

TEST_F(PackageIndexTest, StatusWordsAreSixByteBigEndian) {
  auto index = openIndex(kCreate);
  // The position fills the 48 bits up to the highest one, and the class goes into its free low
  // bits: 0xA0B0C0D0E0F8 with class 2 becomes 0xA0B0C0D0E0FA.
  index->recordPackage(2, 0xA0B0C0D0E0F8ull, 2);
  finish(index);
  auto reopened = openIndex(kReadOnly);
  const int64_t start = reopened->positionOfContent();
  std::vector<uint8_t> bytes = readBytes(indexPath());
  const uint8_t expected[6] = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xFA};
  // Number 2 has its word at byte 2 * 6 = 12 of the table. The words of numbers 0 and 1 before it
  // must be zero, since a zero word means unassigned.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + start + 12, bytes.begin() + start + 18),
            std::vector<uint8_t>(expected, expected + 6));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + start, bytes.begin() + start + 12), std::vector<uint8_t>(12, 0));
  finish(reopened);
}

TEST_F(PackageIndexTest, RecordingBeyondTheFileGrowsItByWholePages) {
  makeIndex(5);
  auto index = openIndex(kRead);
  const uint32_t perPage = index->elementsPerOverlay();
  EXPECT_EQ(index->indexCount(), perPage);
  // Picks a number in the second page, past the end of the file: with 512 elements a page it is
  // 1000, and the page covers 512 to 1023. One overlay page is enough for it, and the commit must
  // then grow the table from 512 to 1024 words.
  const uint32_t far = perPage * 2 - 24;
  index->recordPackage(far, positionFor(far), 1);
  EXPECT_EQ(index->overlayPageCount(), 1u);
  EXPECT_EQ(index->classOfPackage(far), 1);
  EXPECT_EQ(index->highestPackageNumber(), far + 1);
  finish(index);
  auto reopened = openIndex(kReadOnly);
  EXPECT_EQ(reopened->indexCount(), perPage * 2);
  EXPECT_EQ(reopened->positionOfPackage(far), positionFor(far));
  EXPECT_EQ(reopened->positionOfPackage(3), positionFor(3));
  finish(reopened);
}

TEST_F(PackageIndexTest, FreshOnlyAndReuse) {
  makeIndex(10);
  auto index = openIndex(kRead);
  // Records each number as soon as it is handed out, so it is no longer free and the next call has
  // to find another one.
  auto take = [&](uint32_t expected) {
    uint32_t n = index->nextPackageNumber();
    EXPECT_EQ(n, expected);
    index->recordPackage(n, positionFor(n), 1);
  };
  index->removePackage(5);
  take(5);
  index->removePackage(3);
  // While reuse is off the freed number 3 is passed over and 11 is handed out. Once reuse is on
  // again 3 comes first, and then 13, because 12 was taken as a fresh number in between.
  index->setOnlyFreshPackageNumbers(true);
  take(11);
  EXPECT_EQ(index->nextFreshPackageNumber(), 12u);
  index->recordPackage(12, positionFor(12), 1);
  index->setOnlyFreshPackageNumbers(false);
  take(3);
  take(13);
  finish(index);
}

TEST_F(PackageIndexTest, ReservedNumbersAreNeverHandedOut) {
  makeIndex(10);
  auto reserved = [] {
    auto set = BigPackageSet::make();
    set->addPackage(4);
    set->addPackage(6);
    set->addPackage(60);
    return set;
  };
  auto index = openIndex(kRead, reserved);
  // Only 1 to 10 hold records, but the reserved number 60 counts as in use, so the end is 61.
  EXPECT_EQ(index->highestPackageNumber(), 61u);
  index->removePackage(4);
  index->removePackage(6);
  index->removePackage(7);
  // Numbers 4 and 6 are free in the table too, but a stack still holds them, so the first number
  // that may be reused is 7.
  EXPECT_EQ(index->nextPackageNumber(), 7u);
  // Every free number below 61 that is not reserved, then fresh ones.
  std::vector<uint32_t> handed;
  // The 51 calls give 11 to 59, which are 49 numbers, then 61 and 62. None of them is recorded, so
  // this also shows that a number handed out is not offered twice.
  for (int i = 0; i < 51; ++i) handed.push_back(index->nextPackageNumber());
  EXPECT_EQ(handed.front(), 11u);
  EXPECT_EQ(handed.back(), 62u);
  for (uint32_t n : handed) EXPECT_TRUE(n != 4 && n != 6 && n != 60) << n;
  finish(index);

  // A read-only index asks no stack.
  bool asked = false;
  auto readOnly = openIndex(kReadOnly, [&] {
    asked = true;
    return BigPackageSet::make();
  });
  EXPECT_FALSE(asked);
  finish(readOnly);
}

TEST_F(PackageIndexTest, TrailingFreeNumbersAreFreshAfterReopen) {
  makeIndex(12);
  auto index = openIndex(kRead);
  index->removePackage(12);
  index->removePackage(11);
  index->removePackage(9);
  finish(index);
  auto reopened = openIndex(kRead);
  // After the removals 10 is the last number with a record, so the end falls back to 11 and the
  // freed 11 and 12 are fresh again. Number 9 lies below the end and is therefore reused before
  // them.
  EXPECT_EQ(reopened->highestPackageNumber(), 11u);
  EXPECT_EQ(reopened->nextPackageNumber(), 9u);
  EXPECT_EQ(reopened->nextPackageNumber(), 11u);
  EXPECT_EQ(reopened->nextPackageNumber(), 12u);
  finish(reopened);
}

TEST_F(PackageIndexTest, ClassSetsAndAgreement) {
  auto index = openIndex(kCreate);
  // Leaves out the multiples of 5, which gives gaps inside the used range. The 80 numbers that
  // remain split evenly, 20 for each class.
  for (uint32_t n = 1; n < 100; ++n) {
    if (n % 5 != 0) index->recordPackage(n, positionFor(n), n % 4);
  }
  EXPECT_EQ(index->highestPackageNumber(), 100u);
  struct Case {
    uint32_t mask;
    uint64_t count;
  };
  // Numbers 1-99 without the 19 multiples of 5; class n % 4.
  for (Case c : {Case{0x02, 20}, Case{0x01, 20}, Case{0x0F, 80}, Case{0x0C, 40}, Case{0x00, 0}}) {
    // Bit 1 << class selects a class, so 0x0C asks for classes 2 and 3 and must find 20 + 20 = 40
    // numbers. An empty mask gives an empty set, not a null pointer.
    auto set = index->packageSetForClasses(c.mask);
    EXPECT_EQ(set->packageCount(), c.count) << c.mask;
    for (uint32_t n = 1; n < 100; ++n) {
      bool member = n % 5 != 0 && (c.mask & (1u << (n % 4)));
      ASSERT_EQ(set->containsPackage(n), member) << c.mask << " " << n;
    }
  }
  // The free numbers do not end with the table: everything from 100 up to the highest number a set
  // accepts belongs to them. Number 0 is no package number and stays out.
  auto unassigned = index->packageSetForClasses(PackageIndex::kUnassignedMask);
  EXPECT_TRUE(unassigned->containsPackage(5));
  EXPECT_FALSE(unassigned->containsPackage(0));
  EXPECT_FALSE(unassigned->containsPackage(6));
  EXPECT_TRUE(unassigned->containsPackage(100));
  EXPECT_TRUE(unassigned->containsPackage(0xFFFFFF00));
  // Counts the 19 gaps below 100 and the numbers from 100 through 0xFFFFFF00; the upper bound is
  // written one higher because that last number is included.
  EXPECT_EQ(unassigned->packageCount(), 19u + (0xFFFFFF01u - 100u));

  auto data = index->dataPackageSet();
  EXPECT_EQ(data->packageCount(), 20u);
  EXPECT_EQ(index->dataPackageSet(), data);  // cached
  index->recordPackage(101, positionFor(101), 1);
  // The old set is still held by `data`, so the new one cannot lie at the same address and
  // comparing the two pointers proves that the cached set was replaced.
  auto refreshed = index->dataPackageSet();
  EXPECT_NE(refreshed, data);
  EXPECT_TRUE(refreshed->containsPackage(101));
  // A data number that becomes a list leaves the cached set too.
  index->recordPackage(1, positionFor(1), 0);
  EXPECT_FALSE(index->dataPackageSet()->containsPackage(1));

  auto directories = BigPackageSet::make();
  directories->addPackage(3);
  directories->addPackage(7);
  // Both members have class 3, since 7 % 4 is 3 as well. Adding 2, a class 2 record, is what turns
  // the answer to false further down.
  EXPECT_TRUE(index->packageSet(*directories, 3));
  directories->addPackage(10);  // unassigned numbers are passed over
  EXPECT_TRUE(index->packageSet(*directories, 3));
  directories->addPackage(2);
  EXPECT_FALSE(index->packageSet(*directories, 3));
  // A set without a single assigned number agrees with whatever class is asked for, as there is no
  // member that could contradict it.
  auto onlyFree = BigPackageSet::make();
  onlyFree->addPackageRange(PackageRange{200, 50});
  EXPECT_TRUE(index->packageSet(*onlyFree, 1));
  finish(index);
}

TEST_F(PackageIndexTest, EnumeratorWalksEveryNumberAndSeesNewOnes) {
  auto index = openIndex(kCreate);
  index->recordPackage(1, positionFor(1), 1);
  index->recordPackage(2, positionFor(2), 2);
  index->recordPackage(5, positionFor(5), 3);
  auto walk = index->indexEnumerator();
  std::vector<std::tuple<uint32_t, bool, uint32_t, uint64_t>> seen;
  while (walk->next()) {
    seen.emplace_back(walk->number(), walk->isAssigned(), walk->packageClass(), walk->position());
    // The walk read its end as 6 when it began, one past number 5. On reaching 6 it asks the index
    // again, gets 8 because of this record, and goes on through 7.
    if (walk->number() == 3) index->recordPackage(7, positionFor(7), 0);
  }
  std::vector<std::tuple<uint32_t, bool, uint32_t, uint64_t>> expected = {
      {1, true, 1, positionFor(1)}, {2, true, 2, positionFor(2)}, {3, false, 4, 0}, {4, false, 4, 0},
      {5, true, 3, positionFor(5)}, {6, false, 4, 0},           {7, true, 0, positionFor(7)}};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(walk->next());

  index->recordPackage(12, positionFor(12), 2);
  auto jump = index->indexEnumerator();
  // The walk stores the number before the wanted one, here 9, and the next step lands on 10. Two
  // more steps pass the free 11 and reach 12, where the end of 13 stops the walk.
  jump->setNext(10);
  ASSERT_TRUE(jump->next());
  EXPECT_EQ(jump->number(), 10u);
  EXPECT_FALSE(jump->isAssigned());
  EXPECT_EQ(jump->packageClass(), 4u);
  ASSERT_TRUE(jump->next());
  ASSERT_TRUE(jump->next());
  EXPECT_EQ(jump->number(), 12u);
  EXPECT_EQ(jump->packageClass(), 2u);
  EXPECT_FALSE(jump->next());
  finish(index);
}

TEST_F(PackageIndexTest, OverflowCounterFoldsOverlaysIntoTheFile) {
  makeIndex(3);
  auto index = openIndex(kRead);
  const uint32_t perPage = index->elementsPerOverlay();
  // The three numbers lie in three different pages beyond the one page the file has, so each
  // record needs a new overlay page and moves the overflow counter on. Numbers within one page
  // would not do that.
  index->recordPackage(perPage * 2, positionFor(1), 1);  // the first page arms the counter
  index->recordPackage(perPage * 3, positionFor(2), 1);  // the scribble copy starts
  index->waitForChanges();
  // The fold writes into the scribble copy, so the copy has to be complete before the third
  // record; without this wait the outcome would depend on how fast the copy runs.
  index->scribbleController()->sleepUntilCopyFinished();
  index->recordPackage(perPage * 4, positionFor(3), 1);  // the copy is ready: fold
  index->waitForChanges();  // the change, which queues the fold
  index->waitForChanges();  // the fold
  EXPECT_EQ(index->overlayPageCount(), 0u);
  // The highest number, perPage * 4, is the first element of the fifth page, so the table must
  // have grown from one page to five.
  EXPECT_EQ(index->indexCount(), perPage * 5);
  EXPECT_FALSE(index->backgroundException().has_value());
  EXPECT_EQ(index->positionOfPackage(perPage * 3), positionFor(2));
  EXPECT_EQ(index->positionOfPackage(2), positionFor(2));
  // Later changes go into the written copy directly.
  index->recordPackage(perPage * 4 + 1, positionFor(4), 2);
  EXPECT_EQ(index->overlayPageCount(), 0u);
  finish(index);
  auto reopened = openIndex(kReadOnly);
  EXPECT_EQ(reopened->positionOfPackage(perPage * 2), positionFor(1));
  EXPECT_EQ(reopened->classOfPackage(perPage * 4 + 1), 2);
  EXPECT_EQ(reopened->positionOfPackage(1), positionFor(1));
  finish(reopened);
}

TEST_F(PackageIndexTest, AdjunctPagesLoadAsOverlays) {
  makeIndex(8);
  // The page size is needed before the adjunct file can be laid out, so a read-only index is
  // opened just to ask for it and closed again before the file is written.
  auto probe = openIndex(kReadOnly);
  const uint32_t perPage = probe->elementsPerOverlay();
  finish(probe);
  // Each value starts as "no change", because a zero would mean that the number was removed. Only
  // the entries set below alter the index; number 4, for example, must still be answered from the
  // file.
  std::vector<uint64_t> page(perPage, PackageIndex::kNotOverlaid);
  page[2] = 0;                       // number 2 removed
  page[3] = positionFor(33) | 2;     // number 3 moved and now a file
  std::vector<uint64_t> farPage(perPage, PackageIndex::kNotOverlaid);
  farPage[7] = positionFor(77) | 1;  // a number past the file
  writeBytes(adjunctPath(), adjunctBytes(2, {{0, page}, {perPage * 3, farPage}}));

  auto index = openIndex(kRead);
  EXPECT_EQ(index->overlayPageCount(), 2u);
  EXPECT_EQ(index->classOfPackage(2), 4);
  EXPECT_EQ(index->positionOfPackage(3), positionFor(33));
  EXPECT_EQ(index->classOfPackage(3), 2);
  EXPECT_EQ(index->positionOfPackage(4), positionFor(4));
  EXPECT_EQ(index->positionOfPackage(perPage * 3 + 7), positionFor(77));
  EXPECT_EQ(index->highestPackageNumber(), perPage * 3 + 8);
  // The number cleared by the adjunct is free and lies below the end, so it is handed out first.
  // It is not recorded afterwards, which is why the reopened index still reports it as unassigned.
  EXPECT_EQ(index->nextPackageNumber(), 2u);
  EXPECT_TRUE(index->needsCommit());
  // Committed here the overlays are folded into the (small) file and the adjunct goes.
  if (index->scribbleController()->cost() < int64_t(2 * 8 * index->bytesPerOverlay())) {
    finish(index);
    EXPECT_FALSE(std::filesystem::exists(adjunctPath()));
    auto reopened = openIndex(kReadOnly);
    EXPECT_EQ(reopened->overlayPageCount(), 0u);
    EXPECT_EQ(reopened->positionOfPackage(3), positionFor(33));
    EXPECT_EQ(reopened->positionOfPackage(perPage * 3 + 7), positionFor(77));
    EXPECT_EQ(reopened->classOfPackage(2), 4);
    finish(reopened);
  } else {
    finish(index);
  }
}

TEST_F(PackageIndexTest, ExpensiveCopySavesOverlaysToTheAdjunct) {
  // A file larger than eight overlay pages: one changed page is cheaper to save apart.
  auto index = openIndex(kCreate);
  const uint32_t perPage = index->elementsPerOverlay();
  // With 512 elements a page this is 10240 words, or 61440 bytes of table, against 32768 bytes for
  // eight overlay pages. The step of 3 assigns 1, 4 and 7 and leaves 2, 3, 5 and 6 free.
  const uint32_t count = perPage * 20;
  for (uint32_t n = 1; n < count; n += 3) index->recordPackage(n, positionFor(n), 1);
  finish(index);
  auto changed = openIndex(kRead);
  if (changed->scribbleController()->cheap()) {
    // The index is finished before the skip, because GTEST_SKIP returns from the test at once and
    // the lines below it do not run.
    finish(changed);
    GTEST_SKIP() << "the volume clones files: every commit rewrites the index";
  }
  const std::vector<uint8_t> before = readBytes(indexPath());
  changed->removePackage(4);
  changed->recordPackage(5, positionFor(500), 3);
  changed->recordPackage(6, positionFor(600), 1);  // made and erased in one action
  changed->removePackage(6);
  finish(changed);
  EXPECT_EQ(readBytes(indexPath()), before);
  ASSERT_TRUE(std::filesystem::exists(adjunctPath()));
  // Numbers 4, 5 and 6 share the first page, so the file holds the version, one page head and one
  // page of values: 4 + 8 + 4096 = 4108 bytes with 512 elements a page.
  EXPECT_EQ(std::filesystem::file_size(adjunctPath()), 4 + 8 + 8 * uint64_t(perPage));

  auto reopened = openIndex(kRead);
  EXPECT_EQ(reopened->overlayPageCount(), 1u);
  EXPECT_EQ(reopened->classOfPackage(4), 4);
  EXPECT_EQ(reopened->positionOfPackage(5), positionFor(500));
  EXPECT_EQ(reopened->positionOfPackage(7), positionFor(7));
  // The index file never held number 6, and an adjunct that clears a number the file lacks is
  // refused when loaded. So the saved page must say "no change" for 6 and not zero, or this index
  // could not have been opened.
  EXPECT_FALSE(reopened->isAssigned(6));
  EXPECT_EQ(reopened->nextPackageNumber(), 2u);
  finish(reopened);
}

// A new index takes nothing of the old adjunct, which stays beside the old index until the
// new one is committed (an open that dies first leaves the old index whole).
TEST_F(PackageIndexTest, CreateIgnoresAnOldAdjunctAndRemovesItAtCommit) {
  makeIndex(3);
  // This page assigns number 0 as well, which loading would refuse. Creating an index must
  // therefore not read it at all, and number 1 must be unassigned afterwards.
  writeBytes(adjunctPath(), adjunctBytes(2, {{0, std::vector<uint64_t>(8, positionFor(1) | 1)}}));
  auto index = openIndex(kCreate);
  EXPECT_TRUE(std::filesystem::exists(adjunctPath()));
  EXPECT_EQ(index->classOfPackage(1), 4);
  finish(index);
  EXPECT_FALSE(std::filesystem::exists(adjunctPath()));
}

TEST_F(PackageIndexTest, DamagedAdjunctIsIndexBad) {
  makeIndex(3);
  const std::vector<uint64_t> page(8, PackageIndex::kNotOverlaid);
  std::vector<uint64_t> badWord(8, PackageIndex::kNotOverlaid);
  // Gives 4160 + 4 = 4164, which sets the bit that has to be zero in a status word. The next page
  // has the opposite damage: a class, but position 0.
  badWord[1] = positionFor(1) | 4;  // class bit 2
  std::vector<uint64_t> classWithoutPosition(8, PackageIndex::kNotOverlaid);
  classWithoutPosition[1] = 2;
  std::vector<uint64_t> numberZero(8, PackageIndex::kNotOverlaid);
  numberZero[0] = positionFor(1) | 1;
  std::vector<uint64_t> clearsUnheld(8, PackageIndex::kNotOverlaid);
  clearsUnheld[5] = 0;  // the file holds 1 to 3 only: a zeroed value, not a removal
  const std::vector<uint8_t> whole = adjunctBytes(2, {{0, page}});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // The cut files come from a whole one of 76 bytes: 3 bytes end within the version, 9 within the
  // first page head, which spans bytes 4 to 11, and 75 within the last value. The page that starts
  // at 0xFFFFFFFC with 8 values would run past the highest number and wrap around in 32 bits.
  std::vector<Case> cases = {
      {"version 3", adjunctBytes(3, {{0, page}}), "version of file invalid or too recent to read"},
      {"version 0", adjunctBytes(0, {}), "version of file invalid or too recent to read"},
      {"empty", {}, "adjunct file length invalid"},
      {"cut in the version", std::vector<uint8_t>(whole.begin(), whole.begin() + 3), "adjunct file length invalid"},
      {"cut in a page head", std::vector<uint8_t>(whole.begin(), whole.begin() + 9), "adjunct file length invalid"},
      {"cut in the values", std::vector<uint8_t>(whole.begin(), whole.end() - 1), "adjunct file length invalid"},
      {"page of no values", adjunctBytes(2, {{0, {}}}), "adjunct page invalid"},
      {"page past the last number", adjunctBytes(2, {{0xFFFFFFFC, page}}), "adjunct page invalid"},
      {"class bit 2", adjunctBytes(2, {{0, badWord}}), "package index entry invalid"},
      {"class without position", adjunctBytes(2, {{0, classWithoutPosition}}), "package index entry invalid"},
      {"number 0 assigned", adjunctBytes(2, {{0, numberZero}}), "package index entry invalid"},
      {"clears a number the file lacks", adjunctBytes(2, {{0, clearsUnheld}}), "package index entry invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(adjunctPath(), c.bytes);
    try {
      openIndex(kRead);
      ADD_FAILURE() << "accepted";
    } catch (const KLException& e) {
      // Compares the exact reason, so a case passes only when the intended check refused the file,
      // not when some other check happened to fail first.
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_TRUE(e.hasFlag(".IndexBad"));
      EXPECT_NE(e.description().find("package_adjunct.index"), std::string::npos) << e.description();
    }
  }
  // Version 1 reads like version 2.
  std::vector<uint64_t> change(8, PackageIndex::kNotOverlaid);
  // The file holds number 2, so this zero is a real removal and is accepted, unlike the zero for
  // number 5 above.
  change[2] = 0;
  writeBytes(adjunctPath(), adjunctBytes(1, {{0, change}}));
  auto index = openIndex(kReadOnly);
  EXPECT_EQ(index->classOfPackage(2), 4);
  EXPECT_EQ(index->classOfPackage(3), 3);
  finish(index);
}

TEST_F(PackageIndexTest, DamagedIndexFileIsIndexBad) {
  makeIndex(6);
  const std::vector<uint8_t> good = readBytes(indexPath());
  auto probe = openIndex(kReadOnly);
  // The table starts right after the header, so this offset is also the length of the header. It
  // is read from the undamaged file, before the bytes are changed.
  const size_t start = size_t(probe->positionOfContent());
  finish(probe);

  // Every flipped byte of the header envelope.
  for (size_t at = 0; at < start; ++at) {
    std::vector<uint8_t> damaged = good;
    // Flipping one bit with XOR always changes the byte, whatever it held, so each round writes a
    // file that differs from the good one.
    damaged[at] ^= 0x10;
    writeBytes(indexPath(), damaged);
    SCOPED_TRACE(at);
    expectIndexBad([&] { openIndex(kReadOnly); }, "package.index");
  }

  // Status words that cannot be positions: class bit 2, a class without a position.
  struct Word {
    uint32_t number;
    uint64_t value;
  };
  for (Word w : {Word{3, positionFor(3) | 4}, Word{3, 1}, Word{3, 0xFFFF00000007ull}}) {
    std::vector<uint8_t> damaged = good;
    // Number 3 has its word 18 bytes into the table. The first value, 4288 + 4, sets bit 2; the
    // second is class 1 at position 0; the third has all three low bits set.
    storeBigEndian48(damaged.data() + start + 6 * w.number, w.value);
    writeBytes(indexPath(), damaged);
    // A read-only index still opens, because a bad word is noticed only when it is read. Number 2
    // beside it answers normally, while asking for number 3 or counting all records meets the bad
    // word and raises.
    auto index = openIndex(kReadOnly);
    EXPECT_EQ(index->classOfPackage(2), 2);
    expectIndexBad([&] { index->status(3); }, "package.index");
    expectIndexBad([&] { index->countPackages(); }, "package.index");
    finish(index);
  }
  writeBytes(indexPath(), good);
}

// Zeroed words read as free numbers: an index that may hand numbers out is refused at
// preparation when its words disagree with the count its header was written with.
TEST_F(PackageIndexTest, LostWordsAreRefusedBeforeAnyNumberIsHandedOut) {
  // With 512 elements a page, 600 records reach into the second page. The three numbers tried are
  // the first, one in the middle and the last, so a count that missed an end of the table would be
  // noticed.
  makeIndex(600);
  const std::vector<uint8_t> good = readBytes(indexPath());
  auto probe = openIndex(kReadOnly);
  const size_t start = size_t(probe->positionOfContent());
  finish(probe);
  for (uint32_t number : {1u, 300u, 600u}) {
    SCOPED_TRACE(number);
    std::vector<uint8_t> damaged = good;
    std::fill(damaged.begin() + long(start + 6 * number), damaged.begin() + long(start + 6 * number + 6), 0);
    writeBytes(indexPath(), damaged);
    try {
      // The header counts 600 assigned words but the table now has 599. A zeroed word looks like a
      // free number, so without the refusal the index could hand out a number whose record still
      // exists.
      openIndex(kRead);
      ADD_FAILURE() << "accepted";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "package index entry count invalid");
      EXPECT_TRUE(e.hasFlag(".IndexBad"));
    }
    // Reading goes on: the lost record is reported when it is asked for.
    auto reader = openIndex(kReadOnly);
    EXPECT_FALSE(reader->isAssigned(number));
    // Looks at a number that was left alone, which is 2 when number 1 is the lost one and 1
    // otherwise.
    EXPECT_TRUE(reader->isAssigned(number == 1 ? 2 : 1));
    finish(reader);
  }
  writeBytes(indexPath(), good);
  // The restored file opens again, which ties the refusals to the zeroed words. No number from 1
  // to 600 is free, so the next one is 601.
  auto index = openIndex(kRead);
  EXPECT_EQ(index->nextPackageNumber(), 601u);
  finish(index);
}

TEST_F(PackageIndexTest, CountThatDisagreesWithTheFileLengthIsIndexBad) {
  // The header promises 1000 words, or 6000 bytes, and none follow. This is refused even for
  // reading, since the table is read through a mapping and access beyond the end of a file can end
  // the process with SIGBUS.
  auto liar = std::make_shared<LyingHeader>(WBPath::pathWithPath(folder_.path()), 1000);
  liar->prepareWithMode(kCreate);
  liar->adHocFinalize();
  try {
    openIndex(kReadOnly);
    ADD_FAILURE() << "accepted";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "package index length invalid");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
    EXPECT_NE(e.description().find("package.index"), std::string::npos);
  }
}

TEST_F(PackageIndexTest, CallerMistakesAreRefusedAtOnce) {
  auto index = openIndex(kCreate);
  // Each call breaks one rule: number 0, a number one past the highest, a position that is no
  // multiple of 8 (4164), position 0, a class above 3, a position of 2^48 that needs a 49th bit,
  // and the removal of number 0.
  EXPECT_THROW(index->recordPackage(0, positionFor(1), 1), KLException);
  EXPECT_THROW(index->recordPackage(0xFFFFFF01, positionFor(1), 1), KLException);
  EXPECT_THROW(index->recordPackage(1, positionFor(1) + 4, 1), KLException);
  EXPECT_THROW(index->recordPackage(1, 0, 1), KLException);
  EXPECT_THROW(index->recordPackage(1, positionFor(1), 4), KLException);
  EXPECT_THROW(index->recordPackage(1, uint64_t(1) << 48, 1), KLException);
  EXPECT_THROW(index->removePackage(0), KLException);
  // The refused calls changed nothing and left no kept failure behind, since the finishing commit
  // below would otherwise raise it.
  EXPECT_EQ(index->countPackages(), 0u);
  finish(index);
}

TEST_F(PackageIndexTest, BackgroundFailureIsRaisedAtCommitAndClose) {
  auto index = openIndex(kCreate);
  index->recordPackage(1, positionFor(1), 1);
  index->relocatePackage(2, positionFor(2));  // 2 holds no record: fails on the queue
  index->waitForChanges();
  ASSERT_TRUE(index->backgroundException().has_value());
  EXPECT_EQ(index->backgroundException()->reason(), "cannot relocate unassigned package");
  EXPECT_EQ(index->classOfPackage(2), 4);
  // The failure stays kept after it is raised, so commit and close both report it. Close still
  // leaves the index closed, and abandon then drops the uncommitted file, so no index appears in
  // the folder.
  EXPECT_THROW(index->commit(), KLException);
  EXPECT_THROW(index->close(), KLException);
  EXPECT_FALSE(index->open());
  index->abandon();
  EXPECT_FALSE(std::filesystem::exists(indexPath()));
}

TEST_F(PackageIndexTest, FailedAdjunctWriteLeavesNoAdjunct) {
  auto index = openIndex(kCreate);
  const uint32_t perPage = index->elementsPerOverlay();
  for (uint32_t n = 1; n < perPage * 20; n += 5) index->recordPackage(n, positionFor(n), 1);
  finish(index);
  auto changed = openIndex(kRead);
  if (changed->scribbleController()->cheap()) {
    finish(changed);
    GTEST_SKIP() << "the volume clones files: every commit rewrites the index";
  }
  // Number 6 is assigned because the step of 5 begins at 1. Removing it touches a single page of a
  // 20-page table, so the commit saves that page to the adjunct file.
  changed->removePackage(6);
  FaultyFileCalls faults;
  {
    ScopedFileCalls scoped(faults);
    // Writes fail from the first one on, while the scope object is alive. The calls are restored
    // at the end of the block, so the cleanup and the later opening run on working file calls.
    faults.failWritesFrom(1, ENOSPC);
    try {
      changed->commit();
      ADD_FAILURE() << "committed on a full volume";
    } catch (const KLException& e) {
      // The user sees the reason alone: it names the file and what the system answered.
      EXPECT_NE(e.reason().find(folder_.path() + "/package"), std::string::npos) << e.reason();
      EXPECT_NE(e.reason().find("(No space left on device)"), std::string::npos) << e.reason();
    }
    faults.clearFaults();
  }
  EXPECT_THROW(changed->close(), KLException);
  changed->abandon();
  EXPECT_FALSE(std::filesystem::exists(adjunctPath()));
  EXPECT_FALSE(std::filesystem::exists(folder_.at("package_adjunct_scribble.index")));
  auto reopened = openIndex(kReadOnly);
  // The removal was never committed, so the record is there again with class 1.
  EXPECT_EQ(reopened->classOfPackage(6), 1);
  finish(reopened);
}

// File calls under which no block can be allocated (fallocate mode 0): a full volume as
// the space a mapping needs is reserved.
class FullVolumeForMappings : public RealFileCalls {
 public:
  // Fails as the system call does, with -1 and errno set. Other modes go to the real call, because
  // only mode 0 allocates blocks for the grown file.
  int fallocate(int fd, int mode, off_t position, off_t length) override {
    if (mode != 0) return RealFileCalls::fallocate(fd, mode, position, length);
    errno = ENOSPC;
    return -1;
  }
};

// The status words are written through a shared mapping of the grown file. On a full
// volume the growth fails as a write does (IO, ENOSPC) instead of ending the process with
// SIGBUS, and the committed index is as it was.
TEST_F(PackageIndexTest, FullVolumeFailsTheGrowthOfTheMappedWordsAndKeepsTheCommittedIndex) {
  makeIndex(4);
  const std::vector<uint8_t> before = readBytes(indexPath());
  auto index = openIndex(kRead);
  // The committed file has one page of words and these numbers fill three, so the commit must grow
  // the file before it can write them through the mapping.
  const uint32_t beyond = index->elementsPerOverlay() * 3;
  for (uint32_t n = 5; n <= beyond; n += 7) index->recordPackage(n, positionFor(n), 1);
  FullVolumeForMappings full;
  {
    ScopedFileCalls scoped(full);
    try {
      index->commit();
      ADD_FAILURE() << "the commit succeeded without space for the words";
    } catch (const KLException& e) {
      // The error must arrive as an ordinary IO exception with the system's number, so that the
      // caller can treat it like any other failed write.
      EXPECT_EQ(e.name(), KLException::IO) << e.description();
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOSPC) << e.description();
    }
  }
  EXPECT_THROW(index->close(), KLException);
  index->abandon();
  EXPECT_EQ(readBytes(indexPath()), before);
  auto reopened = openIndex(kReadOnly);
  EXPECT_EQ(reopened->countPackages(), 4u);
  for (uint32_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(reopened->positionOfPackage(n), positionFor(n));
    EXPECT_EQ(reopened->classOfPackage(n), int(n % 4));
  }
  finish(reopened);
}

// Whether this process may mount a file system of its own (in a mount namespace of a
// child, so nothing outside sees it).
bool canMountPrivately(const std::string& directory) {
  // The attempt is made in a child, so the parent's mount namespace stays as it is whatever the
  // outcome.
  pid_t child = ::fork();
  if (child == 0) {
    // The root is made private before the mount, since with shared propagation the new tmpfs could
    // also appear in the parent's namespace. The child ends with _exit, which skips the exit
    // handlers and buffers it copied from the parent.
    bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") == 0;
    ::_exit(mounted ? 0 : 1);
  }
  int status = 0;
  // A failed fork gives -1 and ends the check before waitpid is reached. A child killed by a
  // signal counts as "cannot mount" too.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The real thing: an index on a small tmpfs grows, commit after commit, until the volume
// is full. The commit that finds no room fails as a write does (never SIGBUS), and the
// last committed index reads back whole. The volume lives in a child's mount namespace.
TEST_F(PackageIndexTest, IndexGrowingUntilTheVolumeIsFullNeverDiesOfSIGBUS) {
  const std::string volume = folder_.at("small");
  std::filesystem::create_directories(volume);
  if (!canMountPrivately(volume)) GTEST_SKIP() << "no private tmpfs can be mounted here";
  // In this style GoogleTest starts the test binary again and runs this test up to EXPECT_EXIT in
  // the new process, so the lines above run there too and the child has its own folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fill = [&] {
    // The exit code tells what happened: 2 when the volume could not be set up, 3 for a failure
    // other than ENOSPC, 4 when the last committed index is not whole, 5 when the volume never
    // filled up, and 0 for the expected course.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=512k") != 0) {
      std::_Exit(2);
    }
    auto open = [&](uint64_t mode) {
      auto index = std::make_shared<PackageIndex>(WBPath::pathWithPath(volume));
      index->prepareWithMode(mode);
      return index;
    };
    finish(open(kCreate));
    uint32_t committed = 0;
    for (uint32_t round = 1; round < 16; ++round) {
      auto index = open(kRead);
      // Each round doubles the words: the copy of the committed file fits, and the file
      // then grows sparse by as much again, with words written into every new page
      // through the mapping. The volume fills up during that growth.
      const uint32_t highest = 4096u << round;
      try {
        // A step of 97 numbers is 582 bytes of table, less than a 4096-byte page, so no new page
        // is left without a word.
        for (uint32_t n = committed + 1; n <= highest; n += 97) index->recordPackage(n, positionFor(n), 1);
        // The highest number marks the round: after the failure it must be missing, while the one
        // of the last successful round must still be found.
        index->recordPackage(highest, positionFor(highest), 1);
        finish(index);
        // Set only after the index is finished, so it names the last round whose records must
        // survive.
        committed = highest;
      } catch (const KLException& e) {
        auto err = e.details().find("POSIXErr");
        if (err == e.details().end() || err->second.intValue() != ENOSPC) std::_Exit(3);
        // Close raises the kept failure once more, which is expected here; it still has to be
        // called before the index is abandoned.
        try {
          index->close();
        } catch (const KLException&) {
        }
        index->abandon();
        auto reopened = open(kReadOnly);
        bool whole = committed > 0 && reopened->positionOfPackage(committed) == positionFor(committed) &&
                     !reopened->isAssigned(highest);
        reopened->close();
        std::_Exit(whole ? 0 : 4);
      }
    }
    std::_Exit(5);  // never full
  };
  // A process killed by SIGBUS has no exit code, so it fails this check just as a code other than
  // 0 does.
  EXPECT_EXIT(fill(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PackageIndexTest, ReadOnlyIndexKeepsChangesInMemory) {
  makeIndex(4);
  const std::vector<uint8_t> before = readBytes(indexPath());
  auto index = openIndex(kReadOnly);
  index->removePackage(2);
  EXPECT_EQ(index->classOfPackage(2), 4);
  // The removal is answered from memory, but a read-only index has nothing to commit: finishing it
  // leaves the index file byte for byte as it was and writes no adjunct file.
  EXPECT_FALSE(index->needsCommit());
  finish(index);
  EXPECT_EQ(readBytes(indexPath()), before);
  EXPECT_FALSE(std::filesystem::exists(adjunctPath()));
}

TEST_F(PackageIndexTest, ChangesFromManyThreads) {
  auto index = openIndex(kCreate);
  constexpr uint32_t kPerThread = 400;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        // The threads take turns through the numbers: thread 0 gets 1, 5, 9 and so on, and thread
        // 3 ends at 1600. No number is used twice, but neighbours in the same page are written by
        // different threads, so an unprotected page would lose changes.
        uint32_t n = 1 + t + 4 * i;
        index->recordPackage(n, positionFor(n), n % 4);
        // Each thread must see its own change at once, without waiting for the others.
        EXPECT_EQ(index->positionOfPackage(n), positionFor(n));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(index->countPackages(), 4u * kPerThread);
  finish(index);
  auto reopened = openIndex(kReadOnly);
  EXPECT_EQ(reopened->countPackages(), 4u * kPerThread);
  EXPECT_EQ(reopened->classOfPackage(4 * kPerThread), int((4 * kPerThread) % 4));
  finish(reopened);
}

// Changes are made on the callers' threads while the fold that the overflow counter
// starts runs on the index's queue: none is lost on either side of the fold.
TEST_F(PackageIndexTest, ChangesFromManyThreadsDuringAFold) {
  makeIndex(3);
  auto index = openIndex(kRead);
  const uint32_t perPage = index->elementsPerOverlay();
  index->recordPackage(perPage * 2, positionFor(1), 1);  // arms the counter
  index->recordPackage(perPage * 3, positionFor(2), 1);  // starts the scribble copy
  // With the copy finished, the next new page can start the fold, so it falls into the time when
  // the threads below are making their changes.
  index->scribbleController()->sleepUntilCopyFinished();
  constexpr uint32_t kThreads = 4, kPerThread = 300;
  // For a given i the four threads write neighbouring numbers of one page, and each i moves to
  // another page. With 512 elements a page, i = 0 gives 2049 to 2052 and the 300 steps touch 300
  // pages.
  auto numberOf = [perPage](uint32_t t, uint32_t i) { return perPage * (4 + i) + 1 + t; };  // a new page each
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kPerThread; ++i) {
        index->recordPackage(numberOf(t, i), positionFor(t + 1), 2);
        EXPECT_EQ(index->positionOfPackage(numberOf(t, i)), positionFor(t + 1));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  index->waitForChanges();
  EXPECT_FALSE(index->backgroundException().has_value());
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(index->positionOfPackage(numberOf(t, kPerThread - 1)), positionFor(t + 1));
  finish(index);
  auto reopened = openIndex(kReadOnly);
  // Three records come from the first index, two from arming the counter and starting the copy,
  // and 4 * 300 from the threads, which makes 1205.
  EXPECT_EQ(reopened->countPackages(), 5u + kThreads * kPerThread);
  for (uint32_t t = 0; t < kThreads; ++t)
    for (uint32_t i = 0; i < kPerThread; i += 37) EXPECT_EQ(reopened->positionOfPackage(numberOf(t, i)), positionFor(t + 1));
  finish(reopened);
}

// A self-mending point commits, closes and promotes the index in the middle of an
// action; the index then goes on with the promoted file, whether the commit folded the
// overlays into it or saved them to the adjunct file.
TEST_F(PackageIndexTest, GoesOnAfterASelfMendingPoint) {
  // The two sizes lead to the two kinds of commit. The changes below touch two overlay pages, or
  // 65536 bytes when counted eightfold with pages of 4096 bytes; one page of words costs less than
  // that to copy, while 30 pages are 92160 bytes. A volume that clones files folds in both cases.
  for (uint32_t pages : {1u, 30u}) {
    SCOPED_TRACE(pages);
    auto created = openIndex(kCreate);
    const uint32_t perPage = created->elementsPerOverlay();
    for (uint32_t n = 1; n < perPage * pages; n += 7) created->recordPackage(n, positionFor(n), 2);
    finish(created);

    auto index = openIndex(kRead);
    index->removePackage(8);
    index->recordPackage(perPage * pages + 3, positionFor(3), 1);
    // The order matters: willAdvance is called while the changes are still uncommitted, and the
    // function it returns is run only after the promotion, when the committed file is in place and
    // can be opened again.
    auto advance = index->willAdvance();
    index->willCommit();
    index->commit();
    index->close();
    index->promoteDeferringCleanup(nullptr);
    index->didCommit();
    advance();
    EXPECT_TRUE(index->open());
    // The removal, the new record and the untouched number 15 must all be answered as before,
    // although the overlays were written out and the index now reads the promoted file.
    EXPECT_EQ(index->classOfPackage(8), 4);
    EXPECT_EQ(index->positionOfPackage(perPage * pages + 3), positionFor(3));
    EXPECT_EQ(index->positionOfPackage(15), positionFor(15));
    EXPECT_EQ(index->highestPackageNumber(), perPage * pages + 4);
    // One more change after the point shows that the index is still writable and that a second
    // commit builds on the first.
    index->recordPackage(perPage * pages + 9, positionFor(9), 3);
    finish(index);

    auto reopened = openIndex(kReadOnly);
    EXPECT_EQ(reopened->classOfPackage(8), 4);
    EXPECT_EQ(reopened->classOfPackage(perPage * pages + 3), 1);
    EXPECT_EQ(reopened->classOfPackage(perPage * pages + 9), 3);
    EXPECT_EQ(reopened->classOfPackage(15), 2);
    finish(reopened);
    // Clears the folder for the second size. Removing an adjunct file that does not exist is no
    // error for std::filesystem::remove; it just returns false.
    std::filesystem::remove(indexPath());
    std::filesystem::remove(adjunctPath());
  }
}

// A commit whose writes fail from any point on leaves the index as it was before the
// action, or (once promoted) wholly changed: never a mixture.
TEST_F(PackageIndexTest, FailedCommitLeavesOldOrNewIndex) {
  for (uint32_t pages : {1u, 30u}) {
    // Moving the first failing write forward stops the commit at different stages. A late value
    // may not be reached at all, and then the commit succeeds.
    for (uint64_t failAt : {1u, 2u, 3u, 5u, 8u}) {
      SCOPED_TRACE(::testing::Message() << pages << " pages, writes fail from " << failAt);
      // A failed round may leave files behind, so each combination starts from an empty folder.
      std::filesystem::remove_all(folder_.path());
      std::filesystem::create_directory(folder_.path());
      auto created = openIndex(kCreate);
      const uint32_t perPage = created->elementsPerOverlay();
      for (uint32_t n = 1; n < perPage * pages; n += 7) created->recordPackage(n, positionFor(n), 2);
      finish(created);

      auto index = openIndex(kRead);
      index->removePackage(8);
      index->recordPackage(perPage * pages + 3, positionFor(3), 1);
      index->waitForChanges();
      bool failed = false;
      {
        FaultyFileCalls faults;
        ScopedFileCalls scoped(faults);
        // The faults are limited to the finishing call: the block ends before close and abandon,
        // so the cleanup runs on working file calls.
        faults.failWritesFrom(failAt, EIO);
        try {
          finish(index);
        } catch (const KLException&) {
          failed = true;
        }
      }
      if (failed) {
        try {
          index->close();
        } catch (const KLException&) {
          // The kept failure again.
        }
        index->abandon();
      }
      auto reopened = openIndex(kReadOnly);
      // Number 8 tells which state was found, and the record added in the same action must agree
      // with it. A removal without the new record, or the reverse, would be a mixture.
      const bool changed = reopened->classOfPackage(8) == 4;
      EXPECT_EQ(reopened->classOfPackage(perPage * pages + 3), changed ? 1 : 4);
      EXPECT_EQ(reopened->positionOfPackage(15), positionFor(15));
      // A commit that reported success must show the new state. After a reported failure both
      // states are allowed, since the failure may come once the promotion is done.
      if (!failed) {
        EXPECT_TRUE(changed);
      }
      finish(reopened);
    }
  }
}

}  // namespace
}  // namespace kavrell
