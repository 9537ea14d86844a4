/*
 * Drives the ring with real files in a temporary folder and compares what a consumer gets with
 * bytes the test generated itself. Most tests follow one path: write a file, open it, hand it to
 * readFile, then let consume walk the segments and collect bytes, lengths, holes and failures into
 * a Scan. Other tests take segments by hand to check holder counts, abort, terminate and lifetime.
 * Read errors are injected by replacing the file calls for the length of a test, and that
 * replacement is in place before the file is opened.
 */
#include "repository/io/CircularBufferBlaster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/WBVolumeInfo.h"
#include "platform/FileCaching.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// 65536 bytes, sixteen blocks of 4096. A whole number of pages keeps segment edges on page edges,
// which the cache and hole tests build on.
constexpr size_t kSeg = 64 * 1024;

// The fixed seed makes a failing run repeatable, and different seeds give different content, so
// bytes left over from another file show up as a mismatch.
std::string randomBytes(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

WBFileContentRef openFile(const std::string& path) {
  auto file = WBFileContent::contentOfPath(path);
  file->openForReading();
  return file;
}

// Copied while the segment is held, because the segment's own fields are valid only until it is
// released.
struct SegmentSeen {
  uint64_t length;
  bool unallocated;
  uint64_t remaining;
};

struct Scan {
  std::string bytes;  // unallocated segments as zeros
  std::vector<SegmentSeen> segments;
  std::vector<KLException> failures;
  std::vector<uint64_t> failurePositions;  // where in the scan each failing segment began
};

// Consumes a whole read the way the capture does: segment after segment until the last.
Scan consume(CircularBufferBlaster& ring) {
  Scan scan;
  // Each readFile starts filling at the first segment, so a scan has to begin there too, wherever
  // the previous one stopped.
  CircularBufferSegmentRef segment = ring.firstSegment();
  for (;;) {
    segment->readAndRetain();
    scan.segments.push_back({segment->length(), segment->unallocated(), segment->remainingInFile()});
    if (segment->exception()) {
      scan.failures.push_back(*segment->exception());
      // Taken before this segment's bytes are appended, so it is the offset where the segment
      // begins. A failure in the third full segment gives 2 * 65536 = 131072.
      scan.failurePositions.push_back(scan.bytes.size());
    }
    // An unallocated segment stands for a hole and may be far longer than the segment's buffer.
    // Its length must not be used to read from the buffer, so zeros are appended instead.
    if (segment->unallocated()) {
      scan.bytes.append(segment->length(), '\0');
    } else {
      EXPECT_LE(segment->length(), ring.segmentSize());
      scan.bytes.append(reinterpret_cast<const char*>(segment->segment()), segment->length());
    }
    // Read before the release: once the segment is free, the reader thread may refill it and
    // change the value.
    bool last = segment->remainingInFile() == 0;
    segment->releaseDataResource();
    if (last) return scan;
    segment = segment->next();
  }
}

class CircularBufferBlasterTest : public ::testing::Test {
 protected:
  std::string makeFile(const std::string& name, const std::string& content) {
    std::string path = folder_.at(name);
    testing::writeFile(path, content);
    return path;
  }
  testing::TemporaryFolder folder_{"ring"};
};

TEST_F(CircularBufferBlasterTest, ScansFilesOfEverySizeInOrder) {
  CircularBufferBlaster ring(3, kSeg, 4096);
  // The sizes sit on both sides of the edges: empty, one byte, just under a page, around one
  // segment, exactly the whole ring, and past it, where segments must be reused.
  const size_t sizes[] = {0, 1, 4095, kSeg - 1, kSeg, kSeg + 1, 3 * kSeg, 3 * kSeg + 8, 7 * kSeg + 4321};
  unsigned seed = 1;
  for (size_t size : sizes) {
    std::string content = randomBytes(size, seed++);
    auto file = openFile(makeFile("f" + std::to_string(size), content));
    ring.readFile(file, size, file->volumeInfo());
    Scan scan = consume(ring);
    EXPECT_EQ(scan.bytes, content) << size;
    EXPECT_TRUE(scan.failures.empty()) << size;
    // Rounds up to whole segments: kSeg + 1 bytes give 2, and 7 * kSeg + 4321 give 8. An empty
    // file still delivers one segment of length 0, without which the consumer would wait forever.
    EXPECT_EQ(scan.segments.size(), std::max<size_t>(1, (size + kSeg - 1) / kSeg)) << size;
    uint64_t seen = 0;
    for (const auto& s : scan.segments) {
      seen += s.length;
      EXPECT_EQ(s.remaining, size - seen) << size;
      EXPECT_FALSE(s.unallocated);
    }
  }
}

// The ring leaves the page cache as it found it: what it brought in is dropped once read,
// what was cached before stays, wherever the two meet (mid-segment, at odd ends).
TEST_F(CircularBufferBlasterTest, LeavesThePageCacheAsItFoundIt) {
  const size_t size = 40 * kSeg + 123;
  const std::string path = makeFile("cache", randomBytes(size, 9));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);  // clean pages, which a drop may take
  auto uncached = [&] {
    std::vector<FilePageRun> runs;
    EXPECT_EQ(uncachedRuns(fd, 0, size, runs), 0);
    return runs;
  };
  // Start from an empty cache, since writing the file left its pages there and the ring would then
  // have nothing to drop.
  ASSERT_EQ(dropCachedRange(fd, 0, size), 0);
  if (uncached().empty()) {
    ::close(fd);
    GTEST_SKIP() << "this file system keeps every page of its files in memory";
  }
  // Cached before the scan: a stretch from the middle of one segment into the next.
  const uint64_t cachedFrom = 10 * kSeg + kSeg / 2, cachedLength = kSeg;
  // Reading through this descriptor is what puts the stretch into the page cache. The cache
  // belongs to the file, not the descriptor, so the ring's own open file sees the same pages.
  std::string held(cachedLength, '\0');
  ASSERT_EQ(::pread(fd, held.data(), held.size(), off_t(cachedFrom)), ssize_t(held.size()));
  // (Read-ahead may have cached a little more than the stretch.)
  const std::vector<FilePageRun> before = uncached();
  ASSERT_FALSE(before.empty());
  // The first uncached run must end exactly where the stretch starts, at 10 * 65536 + 32768 =
  // 688128. This proves the set-up worked before the ring is tried.
  EXPECT_EQ(before.front(), (FilePageRun{0, cachedFrom}));
  CircularBufferBlaster ring(3, kSeg, 4096);
  auto file = openFile(path);
  ring.readFile(file, size, file->volumeInfo());
  Scan scan = consume(ring);
  EXPECT_EQ(scan.bytes.size(), size);
  // Comparing whole run lists catches both mistakes: pages the ring left behind, and pages it
  // dropped although they were cached before.
  EXPECT_EQ(uncached(), before);
  ::close(fd);
}

TEST_F(CircularBufferBlasterTest, RingLayoutAndMarginLieBeforeFirstSegment) {
  CircularBufferBlaster ring(3, kSeg, 8192);
  ASSERT_EQ(ring.segments().size(), 3u);
  EXPECT_EQ(ring.firstSegment()->segment(), ring.wholeBuffer() + 8192);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.wholeBuffer()) % 4096, 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ring.segments()[i]->segment(), ring.wholeBuffer() + 8192 + i * kSeg);
    EXPECT_EQ(ring.segments()[i]->lastSegment(), i == 2);
    // The modulo closes the ring: after index 2 comes index 0 again.
    EXPECT_EQ(ring.segments()[i]->next(), ring.segments()[(i + 1) % 3]);
  }
}

TEST_F(CircularBufferBlasterTest, ShortFileEndsReadWithEOFPositionOrQuietly) {
  std::string content = randomBytes(kSeg + 1000, 7);
  auto file = openFile(makeFile("short", content));
  for (bool throws : {true, false}) {
    CircularBufferBlaster ring(2, kSeg, 4096);
    ring.setReadPastEOFThrowsException(throws);
    // Asks for 327680 bytes of a file that has 66536. The read has to end by what the file holds,
    // not by the requested length.
    ring.readFile(file, 5 * kSeg);  // the caller expected more than the file holds
    Scan scan = consume(ring);
    EXPECT_EQ(scan.bytes, content);  // never bytes beyond the data
    ASSERT_EQ(scan.segments.size(), 2u);
    EXPECT_EQ(scan.segments[1].length, 1000u);
    // Zero although the request was not met. The consumer stops on this value alone, so anything
    // else would leave it waiting for a segment that never comes.
    EXPECT_EQ(scan.segments[1].remaining, 0u);
    if (throws) {
      ASSERT_EQ(scan.failures.size(), 1u);
      EXPECT_TRUE(scan.failures[0].hasFlag(".EOF"));
      // The position is where the data ended, 65536 + 1000 = 66536, not the requested length.
      EXPECT_EQ(scan.failures[0].details().at("Position").intValue(), int64_t(content.size()));
    } else {
      EXPECT_TRUE(scan.failures.empty());
    }
  }
}

TEST_F(CircularBufferBlasterTest, DamagedStretchIsReportedAndScanGoesOn) {
  std::string content = randomBytes(6 * kSeg, 11);
  std::string path = makeFile("damaged", content);
  FaultyFileCalls faulty;
  ScopedFileCalls scoped(faulty);
  // Byte 136072, inside the third segment. The 100 failing bytes lie within the one 4096-byte
  // block that starts at 33 * 4096 = 135168, so just that block may differ.
  uint64_t bad = 2 * kSeg + 5000;
  faulty.failReads(path, bad, 100);
  auto file = openFile(path);
  for (bool suspect : {false, true}) {
    CircularBufferBlaster ring(3, kSeg, 4096);
    ring.setBlastSuspectData(suspect);
    ring.readFile(file, content.size());
    Scan scan = consume(ring);
    // The damaged segment keeps its full length, so everything after it stays at its right offset.
    ASSERT_EQ(scan.bytes.size(), content.size());
    // Outside the failing block every byte is right.
    uint64_t blockStart = bad / 4096 * 4096;
    EXPECT_EQ(scan.bytes.substr(0, blockStart), content.substr(0, blockStart));
    EXPECT_EQ(scan.bytes.substr(blockStart + 4096), content.substr(blockStart + 4096));
    // Both settings deliver the same good bytes. The difference is whether the segment carries the
    // failure along with them.
    if (suspect) {
      EXPECT_TRUE(scan.failures.empty());
    } else {
      ASSERT_EQ(scan.failures.size(), 1u);
      EXPECT_EQ(scan.failurePositions[0], 2 * kSeg);
      EXPECT_EQ(scan.failures[0].name(), "IO");
      EXPECT_TRUE(scan.failures[0].details().count("re-read map"));
    }
  }
}

// A read that fails once and then succeeds is recovered by the block re-read.
class FailOnceCalls : public FaultyFileCalls {
 public:
  ssize_t pread(int fd, void* buffer, size_t length, off_t position) override {
    // Lets the first segment and reads of up to one block through, so the failure hits a large
    // read further into the file. The flag is set before returning, so later reads of the same
    // range succeed.
    if (!failed_ && length > 4096 && position > 0) {
      failed_ = true;
      errno = EIO;
      return -1;
    }
    return FaultyFileCalls::pread(fd, buffer, length, position);
  }

 private:
  bool failed_ = false;
};

TEST_F(CircularBufferBlasterTest, TransientFailureIsRecovered) {
  std::string content = randomBytes(4 * kSeg, 12);
  std::string path = makeFile("transient", content);
  FailOnceCalls calls;
  ScopedFileCalls scoped(calls);
  auto file = openFile(path);
  CircularBufferBlaster ring(3, kSeg, 4096);
  ring.readFile(file, content.size());
  Scan scan = consume(ring);
  EXPECT_EQ(scan.bytes, content);
  EXPECT_TRUE(scan.failures.empty());
}

TEST_F(CircularBufferBlasterTest, SparseFileGivesUnallocatedSegmentsForHoles) {
  std::string path = folder_.at("sparse");
  // The first piece is 69632 bytes, 17 whole pages, so the hole begins on a page edge, and so does
  // the second piece. A hole starting inside a page would be partly allocated.
  std::string first = randomBytes(kSeg + 4096, 21), second = randomBytes(3 * kSeg, 22);
  const uint64_t hole = 40 * kSeg, tailHole = 8 * kSeg;
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), ssize_t(first.size()));
    // Writing beyond the current end leaves the gap unwritten, which makes the hole in the middle.
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), off_t(first.size() + hole)), ssize_t(second.size()));
    // Growing the file without writing makes the second hole, which runs to the end of the file.
    ASSERT_EQ(::ftruncate(fd, off_t(first.size() + hole + second.size() + tailHole)), 0);
    ::fsync(fd);
    ::close(fd);
  }
  auto file = openFile(path);
  uint64_t size = file->eof();
  auto volume = file->volumeInfo();
  if (!volume->hasSparseFiles() || file->physicalSize() >= size) GTEST_SKIP() << "no holes on this file system";
  // A probe: hole reporting depends on the file system mapping its extents, so where this throws
  // there is nothing to test.
  try {
    file->physicalAllocationAtPosition(0, size);
  } catch (const KLException&) {
    GTEST_SKIP() << "file system cannot map extents";
  }
  std::string expected = first + std::string(hole, '\0') + second + std::string(tailHole, '\0');
  CircularBufferBlaster ring(3, kSeg, 4096);
  ring.setSparseAllocations(true);
  ring.readFile(file, size, volume);
  Scan scan = consume(ring);
  EXPECT_EQ(scan.bytes, expected);
  EXPECT_TRUE(scan.failures.empty());
  std::vector<uint64_t> holes;
  for (const auto& s : scan.segments) {
    if (s.unallocated) holes.push_back(s.length);
    else EXPECT_LE(s.length, kSeg);
  }
  // Each hole arrives as one segment of its full length, 40 and 8 times the segment size, not cut
  // into buffer-sized pieces.
  EXPECT_EQ(holes, std::vector<uint64_t>({hole, tailHole}));

  // Asked for more than the file holds: the hole map must not invent bytes past its end.
  CircularBufferBlaster eager(3, kSeg, 4096);
  eager.setSparseAllocations(true);
  eager.setReadPastEOFThrowsException(true);
  eager.readFile(file, size + 5 * kSeg, volume);
  Scan longer = consume(eager);
  EXPECT_EQ(longer.bytes, expected);
  ASSERT_EQ(longer.failures.size(), 1u);
  EXPECT_TRUE(longer.failures[0].hasFlag(".EOF"));
  EXPECT_EQ(longer.failures[0].details().at("Position").intValue(), int64_t(size));

  // Without the setting the holes are read like data.
  CircularBufferBlaster plain(3, kSeg, 4096);
  plain.readFile(file, size, volume);
  Scan read = consume(plain);
  EXPECT_EQ(read.bytes, expected);
  for (const auto& s : read.segments) EXPECT_FALSE(s.unallocated);
}

TEST_F(CircularBufferBlasterTest, AbortInMidReadThenRestartReadsTheNewFile) {
  std::string big = randomBytes(9 * kSeg, 31), other = randomBytes(2 * kSeg + 77, 32);
  auto bigFile = openFile(makeFile("big", big));
  auto otherFile = openFile(makeFile("other", other));
  CircularBufferBlaster ring(3, kSeg, 4096);
  // Nine segments of data for a ring of three: the reader cannot finish while the consumer holds
  // the first one, so the abort really meets a read under way.
  ring.readFile(bigFile, big.size());
  CircularBufferSegmentRef first = ring.firstSegment();
  first->readAndRetain();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->segment()), kSeg), big.substr(0, kSeg));
  // The reader thread is now waiting for a free segment; the abort frees them all.
  ring.abortRead();
  EXPECT_EQ(first->state(), CircularBufferSegment::kFree);
  first->releaseDataResource();  // a late release of the old read changes nothing
  ring.readFile(otherFile, other.size());
  Scan scan = consume(ring);
  EXPECT_EQ(scan.bytes, other);
  // And once more from the start of the big file, after a complete read.
  ring.readFile(bigFile, big.size());
  EXPECT_EQ(consume(ring).bytes, big);
}

TEST_F(CircularBufferBlasterTest, HoldersKeepSegmentInUseUntilLastRelease) {
  std::string content = randomBytes(kSeg, 41);
  auto file = openFile(makeFile("held", content));
  CircularBufferBlaster ring(2, kSeg, 0);
  ring.readFile(file, content.size());
  auto segment = ring.firstSegment();
  segment->readAndRetain();
  segment->retainDataResource();
  EXPECT_EQ(segment->retainCount(), 2);
  segment->releaseDataResource();
  EXPECT_EQ(segment->state(), CircularBufferSegment::kInUse);
  segment->releaseDataResource();
  EXPECT_EQ(segment->state(), CircularBufferSegment::kFree);
  segment->releaseDataResource();  // one too many: stays free
  EXPECT_EQ(segment->state(), CircularBufferSegment::kFree);
  EXPECT_EQ(segment->retainCount(), 0);
}

// Envelopes retain and release their segment from many threads at once: the segment
// stays in use while any holds it, and comes free once, after the last release.
TEST_F(CircularBufferBlasterTest, HoldersOnManyThreadsFreeTheSegmentOnce) {
  std::string content = randomBytes(kSeg, 43);
  auto file = openFile(makeFile("shared", content));
  CircularBufferBlaster ring(2, kSeg, 0);
  // Repeated on one ring, so a count or state left over from one round would disturb the next.
  for (int round = 0; round < 20; ++round) {
    ring.readFile(file, content.size());
    auto segment = ring.firstSegment();
    segment->readAndRetain();
    std::atomic<int> freedEarly{0};
    std::vector<std::thread> holders;
    for (int t = 0; t < 4; ++t) {
      holders.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          segment->retainDataResource();
          // This thread holds the segment, and so does the main thread throughout the loop, so any
          // other state means a release freed it too early.
          if (segment->state() != CircularBufferSegment::kInUse) ++freedEarly;
          segment->releaseDataResource();
        }
      });
    }
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(freedEarly, 0);
    EXPECT_EQ(segment->state(), CircularBufferSegment::kInUse);
    // Only the main thread's own hold from readAndRetain is left, so no retain or release was lost
    // between the threads.
    EXPECT_EQ(segment->retainCount(), 1);
    segment->releaseDataResource();
    EXPECT_EQ(segment->state(), CircularBufferSegment::kFree);
    ring.abortRead();
  }
}

TEST_F(CircularBufferBlasterTest, TerminateEndsThreadAndRefusesFurtherReads) {
  std::string content = randomBytes(5 * kSeg, 51);
  auto file = openFile(makeFile("t", content));
  CircularBufferBlaster ring(2, kSeg, 4096);
  ring.readFile(file, content.size());  // the reader blocks on the full ring
  // Must wake the reader out of its wait for a free segment, or joining the thread would hang.
  ring.terminate();
  ring.terminate();  // harmless
  EXPECT_THROW(ring.readFile(file, content.size()), KLException);
}

TEST_F(CircularBufferBlasterTest, SegmentsOutliveRingAndClosedFileIsReported) {
  std::string content = randomBytes(kSeg, 61);
  auto file = openFile(makeFile("c", content));
  // Declared outside the block so that the segment is still held after the ring has been
  // destroyed.
  CircularBufferSegmentRef kept;
  {
    CircularBufferBlaster ring(2, kSeg, 4096);
    ring.readFile(file, content.size());
    kept = ring.firstSegment();
    kept->readAndRetain();
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->segment()), kSeg), content);

  // Never opened for reading, so the ring's read has no open file to work on.
  auto closed = WBFileContent::contentOfPath(folder_.at("c"));
  CircularBufferBlaster ring(2, kSeg, 4096);
  ring.readFile(closed, content.size());
  Scan scan = consume(ring);
  ASSERT_EQ(scan.failures.size(), 1u);
  EXPECT_EQ(scan.failures[0].name(), "IO");
  // The failure comes in a segment of length 0 that also ends the scan, so no stale buffer content
  // is passed off as file data.
  EXPECT_TRUE(scan.bytes.empty());
}

TEST_F(CircularBufferBlasterTest, OddSizesAreLoggedAndUsed) {
  // Neither 10000 nor 100 is a page multiple. The 25000 bytes must arrive as 10000, 10000 and
  // 5000, which shows the sizes are used as given and not rounded.
  CircularBufferBlaster ring(2, 10000, 100);
  std::string content = randomBytes(25000, 71);
  auto file = openFile(makeFile("odd", content));
  ring.readFile(file, content.size());
  Scan scan = consume(ring);
  EXPECT_EQ(scan.bytes, content);
  EXPECT_EQ(scan.segments.size(), 3u);
}

}  // namespace
}  // namespace kavrell
