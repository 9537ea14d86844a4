/*
 * Checks the package sink against a real file, while the package index and the free space are
 * plain containers that the tests read and edit directly. Records go in through the sink and come
 * back through a package source sharing the same file and index, so a re-pointed record is read
 * from its new position at once. Covered are new records, rewriting with and without in-place
 * changes, erasing, relocation and a failing write. Expected positions follow from the first
 * record landing at 64.
 */
#include "repository/package/PackageSink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <tuple>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/package/DataPackage.h"
#include "repository/package/NewDataPackage.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {
namespace {

// Answers 0 for a number without an entry, which erasePackage reports as an unassigned number.
class SinkIndexStandIn : public PackageLocations {
 public:
  uint64_t positionOfPackage(uint32_t number) override {
    auto found = entries.find(number);
    return found == entries.end() ? 0 : found->second.first;
  }
  uint32_t nextPackageNumber() override { return next++; }
  void recordPackage(uint32_t number, uint64_t position, uint32_t packageClass) override {
    entries[number] = {position, packageClass};
  }
  // at() throws for a number that was not recorded, so re-pointing an unknown record fails the
  // test instead of adding an entry.
  void relocatePackage(uint32_t number, uint64_t position) override { entries.at(number).first = position; }
  void removePackage(uint32_t number) override { entries.erase(number); }

  std::map<uint32_t, std::pair<uint64_t, uint32_t>> entries;
  // Not moved on by a record that brings its own number: after 1, 2 and a given 9 it stands at 3.
  uint32_t next = 1;
};

// Appends at the end; holes given with addHole are allocatable, holes the sink frees
// are only recorded (they stay out of use until the action's next consistent point).
class FreeSpaceStandIn : public FreeSpaceAllocator {
 public:
  // Takes the hole at the lowest position that is long enough, not the tightest one, and appends
  // when there is none.
  uint64_t allocateBestFit(uint64_t length) override {
    for (auto& [position, size] : holes) {
      if (size < length) continue;
      // Copied because allocateAt erases the map entry that position refers to.
      const uint64_t at = position;
      allocateAt(at, length);
      return at;
    }
    const uint64_t at = end;
    end += length;
    return at;
  }
  bool canAllocateAt(uint64_t position, uint64_t length) override {
    auto found = holes.find(position);
    return found != holes.end() && found->second >= length;
  }
  // Uses the front of the hole and keeps the rest: 112 taken from 512 at 4096 leaves 400 at 4208.
  // at() throws when no hole starts at the position.
  void allocateAt(uint64_t position, uint64_t length) override {
    const uint64_t size = holes.at(position);
    holes.erase(position);
    if (size > length) holes[position + length] = size - length;
  }
  void makeHoleAt(uint64_t position, uint64_t length, uint32_t flags) override {
    freed.emplace_back(position, length, flags);
  }

  // The first append lands here; being above 0, it cannot be confused with the index's answer for
  // an unknown number.
  uint64_t end = 64;
  std::map<uint64_t, uint64_t> holes;
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> freed;
};

class PackageSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = WBFileContent::contentOfPath(folder_.at("repository.data"));
    file_->openForUpdating();
    fileSink_ = std::make_shared<FileSink>(file_);
    index_ = std::make_shared<SinkIndexStandIn>();
    space_ = std::make_shared<FreeSpaceStandIn>();
    sink_ = PackageSink::make(fileSink_, index_, space_);
    source_ = std::make_shared<PackageSource>(std::make_shared<FileSource>(file_), index_);
  }

  // Two seeds differ in every byte, so records of equal length cannot be mistaken for each other;
  // seed 1 gives 1, 14, 27.
  std::vector<uint8_t> bytes(size_t length, uint8_t seed) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(seed + i * 13);
    return data;
  }

  // Writes a data record; answers its number.
  uint32_t write(const std::vector<uint8_t>& data, uint32_t number = 0) {
    NewDataPackage record(fileSink_);
    // 0 stands for no number, so the sink assigns the next one.
    record.setNumber(number);
    record.setData(data.data(), data.size());
    sink_->writePackage(record);
    return record.number();
  }

  bool rewrite(uint32_t number, const std::vector<uint8_t>& data) {
    NewDataPackage record(fileSink_);
    record.setNumber(number);
    record.setData(data.data(), data.size());
    return sink_->rewritePackage(record, *source_);
  }

  // ASSERT_TRUE leaves only this helper: a missing record is not dereferenced, but the calling
  // test goes on.
  void expectData(uint32_t number, const std::vector<uint8_t>& data) {
    auto record = std::dynamic_pointer_cast<DataPackage>(source_->package(number, kPackageTypeData));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->equalsData(data.data(), data.size()));
  }

  // Reads past the index, so the bytes of a record that has since moved or been erased can still
  // be compared.
  std::vector<uint8_t> fileBytes(uint64_t position, uint64_t length) {
    std::vector<uint8_t> out(length);
    file_->readAtPosition(position, out.data(), length);
    return out;
  }

  testing::TemporaryFolder folder_;
  WBFileContentRef file_;
  std::shared_ptr<FileSink> fileSink_;
  std::shared_ptr<SinkIndexStandIn> index_;
  std::shared_ptr<FreeSpaceStandIn> space_;
  std::shared_ptr<PackageSink> sink_;
  std::shared_ptr<PackageSource> source_;
};

TEST_F(PackageSinkTest, WritesNewRecordsWithNumbersClassesAndReferences) {
  auto references = std::make_shared<PackageNumberSet>();
  sink_->setPackageReferences(references);
  EXPECT_EQ(fileSink_->packageSink(), sink_);
  auto a = bytes(100, 1);
  auto b = bytes(300, 2);
  NewDataPackage record(fileSink_);
  record.setData(a.data(), a.size());
  const uint64_t length = sink_->writePackage(record);
  EXPECT_EQ(record.number(), 1u);
  // The content of a data record is 8 bytes longer than its data.
  EXPECT_EQ(length, PhysicalForContentLength(8 + 100));
  EXPECT_EQ(write(b), 2u);
  EXPECT_EQ(write(a, 9), 9u);  // a record that has a number keeps it
  EXPECT_EQ(index_->entries.at(2).second, uint32_t(kPackageClassData));
  EXPECT_EQ(index_->entries.at(2).first, 64 + length);
  expectData(1, a);
  expectData(2, b);
  expectData(9, a);
  EXPECT_TRUE(references->containsPackage(1) && references->containsPackage(2) && references->containsPackage(9));
  // The lowest of the three positions, that of the first record, and not the latest.
  EXPECT_EQ(sink_->lowestNewUncompressedPackagePosition(), 64u);
}

TEST_F(PackageSinkTest, RewriteInPlaceFollowsTheSpaceAfterTheRecord) {
  // Without in-place changes (a scribble copy) a record that fits is rewritten where it is.
  sink_->setChangesInPlace(false);
  const uint32_t n = write(bytes(96, 3));
  const uint32_t after = write(bytes(40, 4));
  const uint64_t position = index_->positionOfPackage(n);
  const uint64_t oldLength = PhysicalForContentLength(8 + 96);
  // The steps below depend on this: 8 more bytes of data must lengthen the envelope by exactly the
  // hole of 8 made for it.
  ASSERT_EQ(PhysicalForContentLength(8 + 104), oldLength + 8);

  EXPECT_FALSE(rewrite(n, bytes(104, 5)));  // no hole after it
  expectData(n, bytes(96, 3));

  // The hole lies over the start of the record `after`, which the longer envelope overwrites, so
  // that record must not be read from here on.
  space_->holes[position + oldLength] = 8;  // pretend the next record is a hole of 8
  EXPECT_TRUE(rewrite(n, bytes(104, 5)));
  EXPECT_EQ(index_->positionOfPackage(n), position);
  expectData(n, bytes(104, 5));
  EXPECT_TRUE(space_->holes.empty());

  EXPECT_TRUE(rewrite(n, bytes(88, 6)));  // shrinks by 16
  expectData(n, bytes(88, 6));
  ASSERT_EQ(space_->freed.size(), 1u);
  // The envelope had grown to oldLength + 8, and the 16 bytes given back are its tail, starting at
  // position + oldLength - 8.
  EXPECT_EQ(space_->freed[0], std::make_tuple(position + oldLength + 8 - 16, uint64_t(16), uint32_t(3)));
  (void)after;
}

// Relies on changesInPlace being true by default.
TEST_F(PackageSinkTest, RewriteOfAFileChangedInPlaceNeverOverwritesTheCommittedRecord) {
  const auto original = bytes(96, 7);
  const uint32_t n = write(original);
  const uint32_t neighbour = write(bytes(40, 8));
  const uint64_t position = index_->positionOfPackage(n);
  const uint64_t length = PhysicalForContentLength(8 + 96);
  const auto committed = fileBytes(position, length);
  // Too short for a whole envelope, as the smallest one written below has 88 bytes of content.
  // allocateBestFit therefore skips it; a longer hole would let a new record land on the
  // neighbour.
  space_->holes[position + length] = 64;  // room after it is not used either

  // The same size, longer and shorter: even a version that would fit must move. Each round
  // rewrites what the round before wrote.
  for (size_t newLength : {size_t(96), size_t(104), size_t(80)}) {
    SCOPED_TRACE(newLength);
    space_->freed.clear();
    const uint64_t before = index_->positionOfPackage(n);
    // Read before the rewrite, because the old envelope's length changes by round: the third round
    // frees the one holding 104 bytes of data, not the original 96.
    const uint64_t beforeLength = source_->envelopeSource()->readEnvelopeLengthAt(before);
    EXPECT_TRUE(rewrite(n, bytes(newLength, uint8_t(newLength))));
    EXPECT_NE(index_->positionOfPackage(n), before);
    expectData(n, bytes(newLength, uint8_t(newLength)));
    ASSERT_EQ(space_->freed.size(), 1u);
    EXPECT_EQ(space_->freed[0], std::make_tuple(before, beforeLength, uint32_t(3)));
  }
  // The first envelope was freed in the first round, yet its bytes are still those committed.
  EXPECT_EQ(fileBytes(position, length), committed);
  expectData(neighbour, bytes(40, 8));
}

TEST_F(PackageSinkTest, EraseFreesTheSpaceAndForgetsTheNumber) {
  auto references = std::make_shared<PackageNumberSet>();
  sink_->setPackageReferences(references);
  const uint32_t n = write(bytes(100, 9));
  const uint64_t position = index_->positionOfPackage(n);
  const auto committed = fileBytes(position, PhysicalForContentLength(108));
  sink_->erasePackage(n, *source_);
  EXPECT_EQ(index_->positionOfPackage(n), 0u);
  EXPECT_FALSE(references->containsPackage(n));
  ASSERT_EQ(space_->freed.size(), 1u);
  EXPECT_EQ(space_->freed[0], std::make_tuple(position, PhysicalForContentLength(108), uint32_t(3)));
  EXPECT_EQ(fileBytes(position, committed.size()), committed);  // the fill comes later
  // Caught by hand because the reason and the flag are checked too, not just the type.
  try {
    sink_->erasePackage(n, *source_);
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unassigned package number");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
  }
}

TEST_F(PackageSinkTest, RelocationFreesTheOldSpaceAndTakesTheNew) {
  const uint32_t n = write(bytes(100, 10));
  const uint64_t old = index_->positionOfPackage(n);
  space_->holes[4096] = 512;
  // Only the bookkeeping is exercised: the lengths are the caller's and nothing was written at
  // 4096, so the checks look at the index and the space, not at the data.
  sink_->packageNumber(n, old, 120, 4096, 112);
  EXPECT_EQ(index_->positionOfPackage(n), 4096u);
  EXPECT_EQ(space_->holes.at(4096 + 112), 400u);
  EXPECT_EQ(space_->freed.at(0), std::make_tuple(old, uint64_t(120), uint32_t(3)));
  space_->freed.clear();
  space_->holes[4096] = 112;  // the caller took it back as a hole of its own
  sink_->packageNumber(n, 4096, 112, 4096, 112);  // in place: the index stays
  EXPECT_EQ(index_->positionOfPackage(n), 4096u);
}

TEST_F(PackageSinkTest, AFailedWriteLeavesTheIndexesAsTheyWere) {
  // Declared before the scope that installs it, so it is destroyed after that scope has ended.
  FaultyFileCalls faults;
  ScopedFileCalls calls(faults);
  auto references = std::make_shared<PackageNumberSet>();
  sink_->setPackageReferences(references);
  faults.failWritesFrom(1, ENOSPC);
  NewDataPackage record(fileSink_);
  auto data = bytes(100, 11);
  record.setData(data.data(), data.size());
  EXPECT_THROW(sink_->writePackage(record), KLException);
  EXPECT_TRUE(index_->entries.empty());
  EXPECT_FALSE(references->containsPackage(record.number()));
  // The space was allocated before the write failed and is given back; the number taken for the
  // record has no index entry.
  ASSERT_EQ(space_->freed.size(), 1u);
  EXPECT_EQ(std::get<0>(space_->freed[0]), 64u);
}

}  // namespace
}  // namespace kavrell
