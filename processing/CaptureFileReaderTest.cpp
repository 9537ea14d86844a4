/*
 * Exercises the capture of file data end to end: each test writes real files, captures them into a
 * temporary archive, and compares the blocks read back from that archive with the bytes on disk
 * and with the session's statistics. The fixture ties this together: open() builds package,
 * context, processor and reader, capture() fills a fresh record and returns its stored blocks, and
 * close() takes everything down in dependency order. Statistics start again with each open(),
 * while the archive's contents carry over, so tests reopen to see how later captures treat data
 * stored earlier. Failures are provoked through hooks, a cancelling delegate and injected file
 * errors.
 */
#include "processing/CaptureFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/NewForkDataList.h"
#include "platform/FileCalls.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureRepetitionRecognizer.h"
#include "processing/CatalogProcessor.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/NewFilePackage.h"
#include "repository/package/DataPackage.h"
#include "repository/sets/NewPackageList.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageSink.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RollingChecksum.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using testing::ArchiveFixture;

constexpr uint64_t kMiB = 1 << 20;

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Different seeds are used wherever a test relies on blocks not being in the archive yet; the same
// seed would turn new data into duplicates.
std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = char(random());
  return bytes;
}

// Lines that differ from each other (no block repeats) but compress well.
std::string compressibleText(size_t size, uint32_t seed) {
  // The number in line n is n * 7919 + seed, so it differs on every line. Texts whose seeds differ
  // by less than 7919, such as 83 and 84, share no line at all, which keeps their blocks distinct
  // too.
  std::string text;
  for (uint64_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line * 7919 + seed) + " of a file that compresses well\n";
  }
  // The loop stops at the first whole line that reaches the size, so the last line is usually cut
  // to make the length exact.
  text.resize(size);
  return text;
}

// A block stored for a file, as read back from the archive.
struct StoredBlock {
  // For a zero record, unallocated is set and bytes stays empty; only length tells how much of the
  // file it covers.
  uint32_t number = 0;
  uint64_t length = 0;
  bool unallocated = false;
  std::string bytes;
};

// A record-less stand-in for a folder walk: the problem lines of the files captured.
class CaptureFileReaderTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
    files_ = folder_.at("files");
    ::mkdir(files_.c_str(), 0755);
    // The files folder has to exist by now, because open() builds the processor on that directory.
    open(1);
  }
  void TearDown() override {
    // The hook is static and outlives the fixture, so it is cleared here as well for a test that
    // ended before clearing it itself.
    CaptureFileReader::setFirstSegmentHook(nullptr);
    close();
  }

  // Opens the archive for a capture with the schedule of the duplicate-search level.
  void open(int32_t level, std::shared_ptr<ProcessDelegate> command = nullptr) {
    // The order follows the dependencies: the context needs the package, and the reader takes
    // references to context and processor plus the transaction entry point of this package's data
    // hash. A reader therefore cannot be carried over to another package.
    package_ = openForCapture();
    context_ = std::make_shared<CaptureContext>(std::move(command), package_);
    context_->startStats();
    context_->scanSchedule() = CaptureContext::scheduleForLevel(level);
    processor_ = CatalogProcessor::make<CatalogProcessor>(WBDirectory::directoryWithPath(files_), nullptr);
    reader_ = std::make_unique<CaptureFileReader>(*context_, *processor_,
                                                  package_->dataHash()->startTransactionMethod());
  }
  void close() {
    // The reader goes first because it holds plain references to the context and the processor. A
    // test that has already closed and reset package_ after a failure skips finish() here, so
    // TearDown stays usable for it.
    reader_.reset();
    processor_.reset();
    context_.reset();
    if (package_) {
      package_->finish();
      package_->close();
      package_.reset();
    }
  }
  void reopen(int32_t level) {
    close();
    open(level);
  }

  // Blocks from here on are compressed (and so go through the write pipeline).
  void compressed() {
    // The level is set before the coder is fetched, so that the store gets the coder belonging to
    // that level. Both calls act on the package open now; reopen() replaces package_, so a test
    // needing compression calls this after opening.
    package_->setByteStreamCompressionLevel(1);
    package_->packageStore()->setByteStreamCoder(package_->byteStreamCoder());
  }
  std::string pathOf(const std::string& name) const { return files_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = pathOf(name);
    testing::writeFile(path, bytes);
    return path;
  }

  // Captures the file into a new record; answers its data fork's blocks.
  std::vector<StoredBlock> capture(const std::string& path, uint64_t retries = 2,
                                   std::shared_ptr<CaptureRepetitionRecognizer> recognizer = nullptr) {
    auto info = WBFileInfo::infoForPath(path);
    // The record is kept in a member so that a test can still inspect its fork, for instance its
    // length, after the blocks have been returned.
    record_ = std::make_unique<NewFilePackage>(package_->packageStore()->packageSink()->envelopeSink());
    reader_->captureFile(info, *record_, std::move(recognizer), retries, info->volumeInfo());
    return blocksOf(*record_);
  }
  std::vector<StoredBlock> blocksOf(NewFilePackage& record) {
    std::vector<StoredBlock> blocks;
    // A record without any fork yields no blocks, as forkWithIndex(0) would have nothing to refer
    // to.
    if (record.forkCount() == 0) return blocks;
    auto source = package_->packageStore()->packageSource();
    record.forkWithIndex(0).packageList()->iterateNumbers([&](uint32_t number, bool, bool&) {
      // Blocks are fetched from the archive by number instead of being taken from the reader, so a
      // comparison with the file covers storing and reading back. Zero records contribute only
      // their length.
      auto stored = std::dynamic_pointer_cast<DataPackage>(source->package(number, kPackageTypeData));
      StoredBlock block{number, stored->length(), stored->isUnallocated(), {}};
      if (!block.unallocated) block.bytes.assign(reinterpret_cast<const char*>(stored->data()), stored->length());
      blocks.push_back(block);
    });
    return blocks;
  }
  static std::string joined(const std::vector<StoredBlock>& blocks) {
    std::string all;
    // Zero runs are expanded to real null bytes, so the result can be compared directly with a
    // sparse file's contents as an ordinary read returns them.
    for (const auto& block : blocks) all += block.unallocated ? std::string(block.length, '\0') : block.bytes;
    return all;
  }
  static std::vector<uint64_t> lengths(const std::vector<StoredBlock>& blocks) {
    std::vector<uint64_t> all;
    for (const auto& block : blocks) all.push_back(block.length);
    return all;
  }
  static std::vector<uint32_t> numbers(const std::vector<StoredBlock>& blocks) {
    std::vector<uint32_t> all;
    for (const auto& block : blocks) all.push_back(block.number);
    return all;
  }
  // Counts cover only the captures since the last open(), as each open() makes a new context and
  // starts its statistics. A value needed across a reopen has to be saved first.
  CaptureStatistics& stats() { return *context_->sessionStats(); }

  std::string files_;
  RepositoryPackage::Ref package_;
  std::shared_ptr<CaptureContext> context_;
  CatalogProcessor::Ref processor_;
  std::unique_ptr<CaptureFileReader> reader_;
  std::unique_ptr<NewFilePackage> record_;
};

// ---- Blocks ----

TEST_F(CaptureFileReaderTest, FileIsCutIntoBlocksThatReadBackAsTheFile) {
  struct Case {
    uint64_t size;
    int32_t level;
    std::vector<uint64_t> expected;  // empty: every block full but the last
  };
  // 100000 bytes make three full blocks (98304 bytes) and a rest of 1696. The two large cases
  // exceed the ring's 3 MiB, so segments are reused; they give 160 full blocks and a last one of
  // 12345 bytes, which the generic checks below cover.
  const Case cases[] = {
      {100000, 0, {32768, 32768, 32768, 1696}},
      {100000, 1, {32768, 32768, 32768, 1696}},
      {1, 1, {1}},
      {32768, 0, {32768}},
      // Past the ring's end: the tail kept back goes through the wrap margin.
      {5 * kMiB + 12345, 1, {}},
      {5 * kMiB + 12345, 0, {}},
  };
  uint32_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, level " << c.level);
    // Reopening resets the counts, and a new seed per case keeps the data unknown to the archive,
    // which still holds the earlier cases. Both are needed for the exact logical size and the zero
    // duplicates expected below.
    reopen(c.level);
    std::string bytes = randomBytes(c.size, ++seed);
    auto blocks = capture(write("data", bytes));
    EXPECT_EQ(joined(blocks), bytes);
    if (!c.expected.empty()) {
      EXPECT_EQ(lengths(blocks), c.expected);
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].length, CaptureFileReader::kBlockLength);
    EXPECT_EQ(stats().logicalData(), int64_t(c.size));
    EXPECT_EQ(stats().duplicateData(), 0);
    // Random bytes are stored unencoded here, so the physical size is the data plus the overhead
    // of each record and must exceed the file size.
    EXPECT_GT(stats().physicalData(), int64_t(c.size));
  }
}

// Encoded blocks are counted when the pipeline writes them: the physical bytes are
// exactly the envelopes stored, and a block equal to one still in flight is that record.
TEST_F(CaptureFileReaderTest, EncodedBlocksAreCountedExactlyAsTheyAreWritten) {
  compressed();
  const std::string text = compressibleText(256 * 1024, 85);
  // The text is exactly 8 blocks long, so its second copy starts on a block boundary and repeats
  // the same 8 blocks. The random part adds 4 more, the last one short: 20 references to 12
  // different records.
  const std::string bytes = text + text + randomBytes(100000, 86);
  auto blocks = capture(write("twice", bytes));
  EXPECT_EQ(joined(blocks), bytes);
  const auto all = numbers(blocks);
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + 8, all.begin() + 8));
  // The set drops the repeated numbers, so that each stored envelope is added up once although the
  // file refers to eight of them twice.
  std::set<uint32_t> stored(all.begin(), all.end());
  auto source = package_->packageStore()->packageSource();
  uint64_t physical = 0;
  for (uint32_t number : stored) {
    physical += source->envelopeSource()->readEnvelopeLengthAt(package_->packageIndex()->positionOfPackage(number));
  }
  EXPECT_EQ(uint64_t(stats().physicalData()), physical);
  // The bound is the size of the unique data, 362144 bytes. The random part does not shrink, so
  // staying below it means that the compressed text saves more than all the envelopes add.
  EXPECT_LT(physical, bytes.size() - text.size());
  EXPECT_EQ(stats().duplicateData(), int64_t(text.size()));
  EXPECT_EQ(stats().logicalData(), int64_t(bytes.size()));
}

TEST_F(CaptureFileReaderTest, SecondCopyOfAFileStoresNothingNew) {
  std::string bytes = randomBytes(200000, 3);
  auto first = capture(write("one", bytes));
  const int64_t physical = stats().physicalData();
  // Level 0 turns the shifted search off. The copy's blocks lie at the same offsets, so the data
  // hash alone finds all seven, including the short last one of 3392 bytes.
  reopen(0);
  auto second = capture(write("two", bytes));
  EXPECT_EQ(numbers(second), numbers(first));
  EXPECT_EQ(stats().physicalData(), 0);
  EXPECT_EQ(stats().duplicateData(), int64_t(bytes.size()));
  EXPECT_GT(physical, 0);
}

TEST_F(CaptureFileReaderTest, InsertedByteIsFoundByTheShiftedSearch) {
  // Seven full blocks and a tail of 3392 bytes, so 8 records at first. With one byte in front, the
  // search has to store that byte as a block of its own and then find all 8 old records again, the
  // short tail included: 9 blocks, with 232768 duplicate bytes.
  std::string bytes = randomBytes(7 * 32768 + 3392, 11);
  auto before = capture(write("big", bytes));
  reopen(1);  // "Agressive": every eligible block is searched
  auto after = capture(write("big", "!" + bytes));
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after[0].bytes, "!");
  const auto afterNumbers = numbers(after);
  EXPECT_EQ(std::vector<uint32_t>(afterNumbers.begin() + 1, afterNumbers.end()), numbers(before));
  EXPECT_EQ(stats().duplicateData(), int64_t(bytes.size()));

  // Without the search (level "None") the shifted blocks all look new.
  reopen(0);
  // Cut at fixed offsets, every block now starts one byte earlier in the old data than its stored
  // counterpart, so none matches, although all but one byte of the file is already in the archive.
  auto unsearched = capture(write("other", "?" + bytes));
  EXPECT_EQ(joined(unsearched), "?" + bytes);
  EXPECT_EQ(stats().duplicateData(), 0);
}

// Two blocks with equal rolling checksums: the checksum is two linear sums, so swapping
// byte pairs at equal distances in opposite directions keeps both sums.
std::pair<std::string, std::string> blocksWithEqualChecksums() {
  // Swapping 'a' and 'b' at 100 and 101 leaves the plain sum alone and changes the
  // position-weighted sum by the difference of two neighbouring weights. The opposite swap at 9000
  // and 9001 changes it by the same amount the other way, so both sums end up equal while the
  // bytes differ.
  std::string x = randomBytes(32768, 21);
  x[100] = 'a';
  x[101] = 'b';
  x[9000] = 'b';
  x[9001] = 'a';
  std::string y = x;
  std::swap(y[100], y[101]);
  std::swap(y[9000], y[9001]);
  return {x, y};
}

TEST_F(CaptureFileReaderTest, BlocksWithEqualChecksumsAreBothStored) {
  auto [x, y] = blocksWithEqualChecksums();
  // These assertions check the premise: if the rolling checksum ever changed so that x and y no
  // longer collide, the test would stop here instead of passing without testing the comparison.
  RollingChecksum sums;
  const uint64_t checksum = sums.calculate(reinterpret_cast<const uint8_t*>(x.data()), x.size());
  ASSERT_EQ(sums.calculate(reinterpret_cast<const uint8_t*>(y.data()), y.size()), checksum);
  ASSERT_NE(x, y);

  auto first = capture(write("x", x));
  auto second = capture(write("y", y));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // A match taken on the checksum alone would give y the number of x and restore the wrong bytes,
  // so the numbers must differ and nothing may count as duplicate.
  EXPECT_NE(first[0].number, second[0].number);
  EXPECT_EQ(second[0].bytes, y);
  EXPECT_EQ(stats().duplicateData(), 0);
}

// An iterator over a fixed list of numbers: the previous version of a file.
class FixedListIterator : public PackageListIterator {
 public:
  explicit FixedListIterator(std::vector<uint32_t> numbers) : numbers_(std::move(numbers)) {}
  bool hasNext() override { return at_ < numbers_.size(); }
  // At the end it returns 0, the value findBlock also uses for no record.
  uint32_t next() override { return hasNext() ? numbers_[at_++] : 0; }
  void rewind() override { at_ = 0; }
  // Searches forward only and stops just behind the match, so next() then gives the record that
  // followed it. A number that is not found uses up the list until rewind().
  bool skipToPackage(uint32_t number) override {
    while (hasNext()) {
      if (numbers_[at_++] == number) return true;
    }
    return false;
  }
  // The unsigned subtraction cannot wrap, because at_ advances only while hasNext() holds and so
  // never passes the size.
  bool probablyContainsAFewMore(uint32_t count) override { return numbers_.size() - at_ >= count; }

 private:
  std::vector<uint32_t> numbers_;
  size_t at_ = 0;
};

TEST_F(CaptureFileReaderTest, PredictedBlockIsComparedBeforeItIsTaken) {
  auto [x, y] = blocksWithEqualChecksums();
  const std::string a = randomBytes(32768, 31), b = randomBytes(32768, 32), c = randomBytes(32768, 33);
  auto previous = capture(write("doc", a + b + x + c));
  ASSERT_EQ(previous.size(), 4u);
  // The new version has y where the previous one had x: after a and b the recognizer
  // predicts x, whose checksum y shares.
  auto recognizer = std::make_shared<CaptureRepetitionRecognizer>(
      std::make_unique<FixedListIterator>(numbers(previous)), 2);
  reopen(0);
  auto current = capture(write("doc", a + b + y + c), 2, recognizer);
  ASSERT_EQ(current.size(), 4u);
  EXPECT_EQ(current[0].number, previous[0].number);
  EXPECT_EQ(current[1].number, previous[1].number);
  // The third block must become a record of its own: taking the prediction on the equal checksum
  // would silently restore x in place of y.
  EXPECT_NE(current[2].number, previous[2].number);
  EXPECT_EQ(joined(current), a + b + y + c);
}

// ---- Sparse files ----

// A file of 1 MiB of data, a hole of `hole` bytes, and 1 MiB of data; false when the
// file system keeps no holes.
bool writeSparse(const std::string& path, uint64_t hole, uint32_t seed) {
  std::string data = randomBytes(kMiB, seed);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, data.data(), data.size(), 0) == ssize_t(data.size()) &&
            ::pwrite(fd, data.data(), data.size(), off_t(kMiB + hole)) == ssize_t(data.size());
  ::fsync(fd);
  struct stat info {};
  // Compares the space allocated, which st_blocks gives in units of 512 bytes, with the 2 MiB of
  // data plus half the hole. For a 40 MiB hole the limit is 22 MiB, while a fully allocated file
  // takes 42. The sync before it matters because delayed allocation can leave the block count
  // unsettled.
  ok = ok && ::fstat(fd, &info) == 0 && uint64_t(info.st_blocks) * 512 < 2 * kMiB + hole / 2;
  ::close(fd);
  return ok;
}

TEST_F(CaptureFileReaderTest, HolesBecomeZeroRecordsThatAreFoundAgain) {
  const std::string path = pathOf("sparse");
  if (!writeSparse(path, 40 * kMiB, 41)) GTEST_SKIP() << "no holes on this file system";
  auto blocks = capture(path);
  std::vector<uint64_t> zeroRuns;
  std::vector<uint32_t> zeroNumbers;
  uint64_t total = 0;
  for (const auto& block : blocks) {
    total += block.length;
    if (block.unallocated) {
      zeroRuns.push_back(block.length);
      zeroNumbers.push_back(block.number);
    }
  }
  // The 40 MiB hole is cut at the 16 MiB limit into 16 + 16 + 8. The two full runs have the same
  // length and so share one record, as checked next.
  EXPECT_EQ(zeroRuns, (std::vector<uint64_t>{16 * kMiB, 16 * kMiB, 8 * kMiB}));
  EXPECT_EQ(zeroNumbers[0], zeroNumbers[1]);
  EXPECT_EQ(total, 42 * kMiB);
  EXPECT_EQ(joined(blocks), testing::readFile(path));

  const std::string smaller = pathOf("smaller");
  // A hole of exactly 16 MiB makes one full zero run, which must resolve to the record the first
  // file stored. The new seed keeps the data around it different.
  ASSERT_TRUE(writeSparse(smaller, 16 * kMiB, 42));
  auto again = capture(smaller);
  std::vector<uint32_t> againZeros;
  for (const auto& block : again) {
    if (block.unallocated) againZeros.push_back(block.number);
  }
  EXPECT_EQ(againZeros, std::vector<uint32_t>{zeroNumbers[0]});
}

// ---- Files that change while they are read ----

void ageFile(const std::string& path) {
  // Sets access and modification time far into the past. Without this, writing the file and
  // editing it shortly afterwards could fall into the same timestamp step, and an edit that keeps
  // the size might leave the modification time as it was.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

TEST_F(CaptureFileReaderTest, FileChangedDuringTheReadIsReadAgainOrReported) {
  enum class Edit { SameSize, Grow, Shrink };
  struct Case {
    Edit edit;
    uint64_t retries;
    const char* warning;  // logged when the retries are used up
  };
  const Case cases[] = {
      {Edit::SameSize, 1, nullptr},
      {Edit::SameSize, 0, "File changed during capture"},
      {Edit::Grow, 1, nullptr},
      {Edit::Grow, 0, "File size changed during capture"},
      {Edit::Shrink, 1, nullptr},
      {Edit::Shrink, 0, "File size changed during capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "edit " << int(c.edit) << ", retries " << c.retries);
    testing::SharedCaptureLogr log;
    reopen(1);
    // 6 MiB is twice the ring, so much of the file is still unread when the hook runs after the
    // first 1 MiB segment. The edits touch offset 3 MiB, the end, or everything past 2 MiB, all
    // beyond the blocks already stored.
    const std::string original = randomBytes(6 * kMiB, 51);
    const std::string path = write("moving", original);
    ageFile(path);
    CaptureFileReader::setFirstSegmentHook([&](const WBFileInfo&, unsigned pass) {
      // Passes count from 1. Editing only in the first one leaves the file still during the
      // second, so a single retry is enough to get a clean copy.
      if (pass != 1) return;
      int fd = ::open(path.c_str(), O_WRONLY);
      bool done = false;
      if (c.edit == Edit::SameSize) done = ::pwrite(fd, "EDITED", 6, 3 * kMiB) == 6;
      if (c.edit == Edit::Grow) done = ::pwrite(fd, "MORE", 4, off_t(original.size())) == 4;
      if (c.edit == Edit::Shrink) done = ::ftruncate(fd, off_t(2 * kMiB)) == 0;
      EXPECT_TRUE(done);
      ::close(fd);
    });
    auto blocks = capture(path, c.retries);
    // The hook captures variables of this loop round by reference, so it has to be gone before
    // they are.
    CaptureFileReader::setFirstSegmentHook(nullptr);
    log.logger()->flushed();
    const std::string text = log.logger()->text();
    if (c.retries > 0) {
      EXPECT_EQ(joined(blocks), testing::readFile(path));
      EXPECT_EQ(uint64_t(record_->forkWithIndex(0).length()), testing::readFile(path).size());
      EXPECT_TRUE(context_->rescannedFiles());
      // The logical size counts the file once, at its final length: what the abandoned first pass
      // read must not be added to it.
      EXPECT_EQ(stats().logicalData(), int64_t(testing::readFile(path).size()));
      // Listed under "Recaptured files" (a line written once per process).
      EXPECT_NE(text.find("moving"), std::string::npos) << text;
    } else {
      // With no retries the torn copy is kept. Its contents are not compared, since how far the
      // ring had read ahead when the edit came depends on timing.
      EXPECT_FALSE(context_->rescannedFiles());
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
      EXPECT_NE(text.find("Warning"), std::string::npos);
      EXPECT_NE(text.find("moving"), std::string::npos);
    }
  }
}

TEST_F(CaptureFileReaderTest, UnchangedFileIsReadOnce) {
  testing::SharedCaptureLogr log;
  std::string bytes = randomBytes(2 * kMiB, 61);
  // With zero retries, a change detected by mistake would show up as a warning in the log, and
  // with retries it would be hidden by a second pass.
  auto blocks = capture(write("still", bytes), 0);
  EXPECT_EQ(joined(blocks), bytes);
  EXPECT_FALSE(context_->rescannedFiles());
  EXPECT_EQ(log.logger()->text().find("changed during capture"), std::string::npos);
}

// ---- Failures ----

TEST_F(CaptureFileReaderTest, CancelStopsTheReadAndTheRingServesTheNextFile) {
  close();
  open(1, std::make_shared<testing::CountingDelegate>(2));
  std::string bytes = randomBytes(4 * kMiB, 71);
  const std::string path = write("long", bytes);
  KLException e = testing::raised([&] { capture(path); });
  EXPECT_EQ(e.name(), KLException::Cancel);
  // Blocks were stored for a record that will not be written.
  EXPECT_TRUE(package_->packageStore()->hasFlags(1));

  // The ring belongs to the thread and was stopped in the middle of a file. Capturing the same
  // file in full shows that no leftover segments or state reach the next read.
  reopen(1);
  EXPECT_EQ(joined(capture(path)), bytes);
}

TEST_F(CaptureFileReaderTest, ArchiveWriteFailureIsAnArchiveErrorAndFileReadFailureStaysTheFiles) {
  std::string bytes = randomBytes(3 * kMiB, 81);
  const std::string path = write("victim", bytes);
  {
    FaultyFileCalls faults;
    ScopedFileCalls scoped(faults);
    faults.failWritesFrom(3, EIO);
    KLException e = testing::raised([&] { capture(path); });
    EXPECT_EQ(e.name(), KLException::Data);
    EXPECT_EQ(e.reason(), "archive I/O error");
    EXPECT_TRUE(package_->packageStore()->hasFlags(1));
    // Closed directly, without finish(), since the writes are still failing. Resetting package_ is
    // also why open() follows instead of reopen(), whose close() has nothing left to finish.
    package_->close();
    package_.reset();
  }
  open(0);
  {
    FaultyFileCalls faults;
    ScopedFileCalls scoped(faults);
    // A large file is read ahead; a small one on the capture's thread, then by the ring
    // when that read fails: both report the file's own failure.
    const std::string small = write("small", randomBytes(50000, 82));
    // The offsets choose the path: 2 MiB lies in the third segment of the large file, and 40000 in
    // the second block of the small one, which ends at 50000. Both must come out as IO with the
    // original errno, not as the archive's Data failure.
    faults.failReads(path, 2 * kMiB, 10, EIO);
    faults.failReads(small, 40000, 10, EIO);
    for (const std::string& failing : {path, small}) {
      KLException e = testing::raised([&] { capture(failing); });
      EXPECT_EQ(e.name(), KLException::IO) << failing;
      EXPECT_EQ(testing::posixErr(e), EIO) << failing;
    }
  }
  // The ring reads the next file after both.
  EXPECT_EQ(joined(capture(write("next", "after the failures"))), "after the failures");
}

// With compression the blocks are encoded on worker threads and written later: a failed
// write surfaces where the archive is next written (here, maybe only in the next file),
// and still names the file whose block it was.
TEST_F(CaptureFileReaderTest, FailedWriteOfAnEncodedBlockNamesItsFile) {
  compressed();
  const std::string victim = write("victim", compressibleText(3 * kMiB, 83));
  const std::string next = write("next", compressibleText(kMiB, 84));
  FaultyFileCalls faults;
  ScopedFileCalls scoped(faults);
  faults.failWritesFrom(3, EIO);
  // The flush at the end forces out blocks still in the pipeline, so the failure surfaces at the
  // latest there. Wherever it is raised, even while the next file is captured, the path must be
  // that of the file the block came from.
  KLException e = testing::raised([&] {
    capture(victim);
    capture(next);
    package_->packageStore()->packageSink()->writePendingPackages();
  });
  EXPECT_EQ(e.name(), KLException::Data);
  EXPECT_EQ(e.reason(), "archive I/O error");
  ASSERT_TRUE(e.details().count("Path"));
  EXPECT_EQ(e.details().at("Path").stringValue(), victim);
  EXPECT_TRUE(e.details().count("Cause"));
  // The package is abandoned and reset by hand because TearDown would otherwise call finish() on
  // an archive whose writes still fail.
  package_->setAbandon(true);
  package_->close();
  package_.reset();
}

TEST_F(CaptureFileReaderTest, VanishedFileRaisesItsOwnFailure) {
  KLException e = testing::raised([&] { capture(pathOf("gone")); });
  EXPECT_EQ(e.name(), KLException::IO);
  EXPECT_EQ(testing::posixErr(e), ENOENT);
  // The flag that a cancelled capture or a failed write leaves set stays clear here, as no block
  // was stored before the failure.
  EXPECT_FALSE(package_->packageStore()->hasFlags(1));
}

// ---- Symbolic links ----

TEST_F(CaptureFileReaderTest, LinkTargetIsOneDataRecord) {
  // 4095 bytes is the longest target Linux accepts, PATH_MAX less the terminating null. It still
  // fits into one block, so one record must hold it whole.
  const std::string target(4095, 'x');
  const std::string path = pathOf("link");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  record_ = std::make_unique<NewFilePackage>(package_->packageStore()->packageSink()->envelopeSink());
  reader_->captureLink(WBFileInfo::infoForPath(path), *record_);
  auto blocks = blocksOf(*record_);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, target);
  EXPECT_EQ(stats().logicalData(), 4095);
  EXPECT_EQ(stats().duplicateData(), 0);
}

}  // namespace
}  // namespace kavrell
