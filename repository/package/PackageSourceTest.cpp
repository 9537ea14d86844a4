#include "repository/package/PackageSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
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

#include "repository/package/testing/PlacementStandIns.h"

namespace kavrell {
namespace {

// Counts positioned reads: a cluster is one read for many records.
class ReadCounter : public RealFileCalls {
 public:
  // Counts before forwarding, so a read that fails is counted too.
  ssize_t pread(int fd, void* buffer, size_t length, off_t position) override {
    ++reads;
    return RealFileCalls::pread(fd, buffer, length, position);
  }
  std::atomic<int> reads{0};
};

// Bytes of record `number`: recognisable and different for every number.
std::vector<uint8_t> bytesOf(uint32_t number, size_t length = 200) {
  // 31 is odd, so two numbers less than 256 apart differ in every byte at the same offset. Record
  // 1 begins 32, 39, 46 and record 2 begins 63, 70, 77.
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(number * 31 + i * 7 + 1);
  return bytes;
}

class PackageSourceTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop: the counter in the file name gives each round a new
  // file, and the sink, index and source are rebuilt with it so that no records carry over.
  void SetUp() override {
    file_ = WBFileContent::contentOfPath(folder_.at("repository" + std::to_string(++files_) + ".data"));
    file_->openForUpdating();
    sink_ = std::make_shared<FileSink>(file_);
    index_ = std::make_shared<testing::PackageLocationsStandIn>();
    // The source must be held by a shared_ptr, as decoding a record calls shared_from_this().
    source_ = std::make_shared<PackageSource>(std::make_shared<FileSource>(file_), index_);
  }

  // Writes data record `number` at a position and enters it in the index.
  uint64_t place(uint32_t number, uint64_t position, size_t length = 200) {
    auto bytes = bytesOf(number, length);
    NewDataPackage record(sink_);
    record.setNumber(number);
    record.setData(bytes.data(), bytes.size());
    auto envelope = record.theEnvelopePlease();
    sink_->writeEnvelope(*envelope, position);
    index_->recordPackage(number, position, kPackageClassData);
    return envelope->physicalLength();
  }

  // Records 1..count, `spacing` bytes apart from position 64.
  std::vector<PackageSource::BatchEntry> placeMany(uint32_t count, uint64_t spacing) {
    std::vector<PackageSource::BatchEntry> list;
    for (uint32_t n = 1; n <= count; ++n) {
      // The first record sits at 64 because position 0 means an unassigned number. With a spacing
      // of 256 the records lie at 64, 320, 576 and so on, so the spacing must exceed a whole
      // envelope.
      place(n, 64 + (n - 1) * spacing);
      // The position stays 0 here; blastPackageList looks it up and fills it in.
      list.push_back({0, n});
    }
    return list;
  }

  static void expectRecord(const std::shared_ptr<ContentPackage>& record, uint32_t number) {
    auto data = std::dynamic_pointer_cast<DataPackage>(record);
    // A fatal assertion leaves only this function, so the calling test goes on after a mismatch.
    ASSERT_TRUE(data);
    EXPECT_EQ(data->number(), number);
    auto expected = bytesOf(number);
    EXPECT_TRUE(data->equalsData(expected.data(), expected.size()));
  }

  // Reads the list; answers the numbers processed.
  std::set<uint32_t> blast(std::vector<PackageSource::BatchEntry>& list, int* batches = nullptr,
                           uint8_t expected = 0) {
    // Process blocks may run on several workers at once, so the set needs a lock. The batch
    // counter needs none, because the each-batch block runs on the calling thread.
    std::mutex lock;
    std::set<uint32_t> seen;
    source_->blastPackageList(
        list, expected,
        [&](const std::shared_ptr<ContentPackage>& record, const SourceEnvelopeRef& envelope) {
          ASSERT_TRUE(envelope);
          // Compares the bytes with those of the record's own number; that it is also the number
          // asked for is checked by the source before it calls the block.
          expectRecord(record, record->number());
          std::lock_guard<std::mutex> guard(lock);
          seen.insert(record->number());
        },
        [&] {
          if (batches) ++*batches;
        });
    return seen;
  }

  void flipByteAt(uint64_t position) {
    uint8_t byte = 0;
    file_->readAtPosition(position, &byte, 1);
    // The mask is not zero, so the byte changes whatever its value was.
    byte ^= 0x5A;
    file_->writeAtPosition(position, &byte, 1);
  }

  testing::TemporaryFolder folder_;
  int files_ = 0;
  WBFileContentRef file_;
  std::shared_ptr<FileSink> sink_;
  std::shared_ptr<testing::PackageLocationsStandIn> index_;
  std::shared_ptr<PackageSource> source_;
};

TEST_F(PackageSourceTest, ReadsRecordsByNumber) {
  placeMany(5, 512);
  for (uint32_t n = 1; n <= 5; ++n) expectRecord(source_->package(n), n);
  // Expecting type 0 accepts any record; the record's own type is accepted too.
  expectRecord(source_->package(3, 0), 3);
  expectRecord(source_->package(3, kPackageTypeData), 3);
  EXPECT_EQ(source_->envelopeNumber(2)->contentLength(), 8u + 200u);
  EXPECT_EQ(source_->description().rfind("Numbered+FileSource", 0), 0u);
}

TEST_F(PackageSourceTest, IndexDisagreementsAreIndexBad) {
  placeMany(2, 512);
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* reason;
  };
  // Number 2 now leads to record 1, which decodes well but carries the wrong number. The type case
  // reads number 1, whose entry is still right, because the number is checked before the type.
  index_->relocatePackage(2, index_->positionOfPackage(1));  // a stale entry
  const std::vector<Case> cases = {
      {"unassigned", [&] { source_->package(77); }, "unassigned package number"},
      {"stale", [&] { source_->package(2); }, "unexpected package number"},
      {"type", [&] { source_->package(1, kPackageTypeList); }, "unexpected package type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_TRUE(e.hasFlag(".IndexBad"));
    }
  }
}

TEST_F(PackageSourceTest, DamagedEnvelopeIsDataBadWithPosition) {
  placeMany(3, 512);
  const uint64_t position = index_->positionOfPackage(2);
  flipByteAt(position + 40);
  try {
    source_->package(2);
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
    // package() adds only the record number to a failure, so the position has to come from the
    // envelope read.
    EXPECT_TRUE(e.details().count("Position")) << e.what();
  }
  expectRecord(source_->package(3), 3);
}

TEST_F(PackageSourceTest, BatchReadsEveryRecordOnceAndClustersDenseRuns) {
  ReadCounter counter;
  auto list = placeMany(40, 256);
  // Installed after the records are written, so only the reads of the batch are counted.
  ScopedFileCalls calls(counter);
  int batches = 0;
  auto seen = blast(list, &batches);
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_LT(counter.reads.load(), 10);
  // Forty records are too few for the sequential pass to call the each-batch block, which it first
  // does after 128, so a call here proves that a cluster was read.
  EXPECT_GE(batches, 1);
  // The positions were filled in.
  for (const auto& entry : list) EXPECT_EQ(entry.position, index_->positionOfPackage(entry.number));
}

TEST_F(PackageSourceTest, SparseOrShortBatchesAreReadOneByOne) {
  struct Case {
    uint32_t count;
    uint64_t spacing;
  };
  // Three entries are below the four a cluster needs. Four entries 65536 apart span 196608 bytes,
  // far more than three blocks of 4096, so they are read singly as well.
  for (const Case c : {Case{3, 256}, Case{4, 65536}}) {
    SCOPED_TRACE(c.count);
    ReadCounter counter;
    auto list = placeMany(c.count, c.spacing);
    ScopedFileCalls calls(counter);
    int batches = 0;
    EXPECT_EQ(blast(list, &batches).size(), c.count);
    EXPECT_GE(counter.reads.load(), int(c.count));
    EXPECT_EQ(batches, 0);
  }
}

TEST_F(PackageSourceTest, EachBatchRunsOnceForThreeHundredSequentialRecords) {
  auto list = placeMany(300, 8192);
  int batches = 0;
  EXPECT_EQ(blast(list, &batches).size(), 300u);
  // The sequential pass calls the block after 128 records and next after 384, which 300 records do
  // not reach.
  EXPECT_EQ(batches, 1);
}

// Batch reads share their workers: a read started from a record's processing (which
// runs on one of them) must still finish, and every read sees all of its records.
TEST_F(PackageSourceTest, BatchReadStartedWhileProcessingARecordFinishes) {
  auto list = placeMany(300, 8192);
  std::atomic<int> nestedSeen{0};
  std::atomic<int> outerSeen{0};
  source_->blastPackageList(list, 0, [&](const std::shared_ptr<ContentPackage>& record, const SourceEnvelopeRef&) {
    ++outerSeen;
    // Ten of the 300 numbers are multiples of 30, and each starts a nested read of all 300
    // records, hence 3000 in the end.
    if (record->number() % 30 != 0) return;
    // Each nested read needs a list of its own, as blastPackageList writes positions into the list
    // it is given.
    std::vector<PackageSource::BatchEntry> again;
    for (uint32_t n = 1; n <= 300; ++n) again.push_back({0, n});
    source_->blastPackageList(again, 0, [&](const auto&, const auto&) { ++nestedSeen; });
  });
  EXPECT_EQ(outerSeen.load(), 300);
  EXPECT_EQ(nestedSeen.load(), 10 * 300);
}

// Clustered and one by one; few records are decoded on the calling thread, many are
// handed to the workers in runs, and a run's failure must not drop its other records.
TEST_F(PackageSourceTest, BatchFailureCarriesPositionAndNumberAfterTheOthers) {
  struct Case {
    uint32_t count;
    uint64_t spacing;
  };
  for (const Case c : {Case{12, 256}, Case{12, 8192}, Case{300, 256}, Case{300, 8192}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " records " << c.spacing << " apart");
    SetUp();
    auto list = placeMany(c.count, c.spacing);
    // The last record in file order, so every other one has been dispatched before it.
    const uint64_t position = index_->positionOfPackage(c.count);
    flipByteAt(position + 60);
    std::set<uint32_t> seen;
    std::mutex lock;
    try {
      source_->blastPackageList(list, 0, [&](const std::shared_ptr<ContentPackage>& record, const SourceEnvelopeRef&) {
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(record->number());
      });
      ADD_FAILURE() << "no exception";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
      EXPECT_EQ(e.details().at("Position").unsignedValue(), position);
      EXPECT_EQ(e.details().at("PkgNumber").unsignedValue(), c.count);
    }
    // A recorded failure stops further reading, so the count holds only because the damaged record
    // comes last: 11 of 12 or 299 of 300 are still processed.
    EXPECT_EQ(seen.size(), c.count - 1);
  }
}

TEST_F(PackageSourceTest, BatchPassesRefuseStaleIndexEntries) {
  for (uint64_t spacing : {uint64_t(256), uint64_t(65536)}) {
    SCOPED_TRACE(spacing);
    SetUp();
    auto list = placeMany(6, spacing);
    // Entries 4 and 5 now share a position, so both reads yield record 4 and only the one made for
    // number 5 fails.
    index_->relocatePackage(5, index_->positionOfPackage(4));
    try {
      blast(list);
      ADD_FAILURE() << "no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "unexpected package number");
      EXPECT_TRUE(e.hasFlag(".IndexBad"));
      // The detail holds the number asked for, not the 4 found in the envelope.
      EXPECT_EQ(e.details().at("Expected").intValue(), 5);
    }
  }
}

TEST_F(PackageSourceTest, BatchChecksTheExpectedType) {
  auto list = placeMany(5, 256);
  try {
    // All five records fail the check; only the first failure is raised, and the reason is the
    // same whichever it was.
    blast(list, nullptr, kPackageTypeList);
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unexpected package type");
  }
}

TEST_F(PackageSourceTest, BlastOfASetReadsItsMembersAndAnUnassignedNumberFails) {
  placeMany(10, 256);
  PackageNumberSet set;
  std::atomic<int> count{0};
  source_->blastPackagesInSet(set, 0, [&](const auto&, const auto&) { ++count; });
  EXPECT_EQ(count.load(), 0);
  for (uint32_t n : {2u, 3u, 5u, 7u, 9u}) set.addPackage(n);
  source_->blastPackagesInSet(set, kPackageTypeData, [&](const auto&, const auto&) { ++count; });
  EXPECT_EQ(count.load(), 5);
  set.addPackage(44);
  // The position of every member is looked up before the first envelope is read, so number 44
  // fails the whole call without processing the five good records.
  EXPECT_THROW(source_->blastPackagesInSet(set, 0, [&](const auto&, const auto&) {}), KLException);
}

}  // namespace
}  // namespace kavrell
