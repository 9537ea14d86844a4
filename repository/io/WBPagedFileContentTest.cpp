/*
 * Runs the paged content against real files in temporary folders and compares the results with
 * bytes kept in memory or read back from disk. Pieces and offsets are chosen so that transfers
 * take both ways, through the buffer and directly on the caller's memory, and meet where one could
 * hide or undo the other. Failures are brought about by a FaultyFileCalls put in place for a scope
 * by ScopedFileCalls. The random data and sizes have fixed seeds, so a failing run can be
 * repeated.
 */
#include "repository/io/WBPagedFileContent.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/testing/ContentTestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

using testing::fileBytes;
using testing::randomBytes;

// Defaults to a buffer of a single 4096-byte page, so even short transfers cross buffer
// boundaries.
std::shared_ptr<WBPagedFileContent> openPaged(const std::string& path, uint64_t pageSize = 4096, uint64_t count = 1) {
  auto content = WBPagedFileContent::make(WBPath::pathWithPath(path), pageSize, count);
  content->openForUpdating();
  return content;
}

// Writes data in pieces of varying sizes at increasing positions.
void writeInPieces(WBFileContent& content, const std::vector<uint8_t>& data, uint32_t seed) {
  std::mt19937 random(seed);
  size_t at = 0;
  while (at < data.size()) {
    // Pieces of 1 to 20000 bytes have unaligned heads and tails. With a 4096-byte buffer many also
    // have a direct middle part, while a 32768-byte buffer takes them all through memory.
    size_t piece = std::min<size_t>(data.size() - at, 1 + random() % 20000);
    // ASSERT_EQ needs a void function and leaves only this helper, not the calling test; the
    // caller's own comparisons then show the missing bytes.
    ASSERT_EQ(content.writeAtPosition(at, data.data() + at, piece), piece);
    at += piece;
  }
}

std::vector<uint8_t> readInPieces(WBFileContent& content, size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(length);
  size_t at = 0;
  while (at < length) {
    size_t piece = std::min<size_t>(length - at, 1 + random() % 30000);
    size_t n = content.readAtPosition(at, out.data() + at, piece);
    EXPECT_EQ(n, piece);
    // Without this, a read that answers 0 too early would loop forever, since EXPECT_EQ does not
    // stop the run.
    if (n == 0) break;
    at += n;
  }
  return out;
}

TEST(WBPagedFileContentTest, RoundTripsManySizesAndLayouts) {
  TemporaryFolder folder;
  struct Layout {
    uint64_t pageSize, count;
  };
  int file = 0;
  // Buffers of 4096 and of 4 × 8192 = 32768 bytes.
  for (Layout layout : {Layout{4096, 1}, Layout{8192, 4}}) {
    // Covers the empty file, one byte to either side of a page, a partial last page, exact
    // multiples of both buffers (65536) and a longer file.
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(3 * 4096 + 5),
                        size_t(65536), size_t(200000)}) {
      std::string path = folder.at("f" + std::to_string(file++));
      std::vector<uint8_t> data = randomBytes(size, static_cast<uint32_t>(size));
      {
        auto content = openPaged(path, layout.pageSize, layout.count);
        writeInPieces(*content, data, 7);
        // Asked before close, when the tail may still be in memory only, so eof() has to count it.
        EXPECT_EQ(content->eof(), size);
        content->close();
      }
      EXPECT_EQ(fileBytes(path), data) << size;
      auto content = openPaged(path, layout.pageSize, layout.count);
      EXPECT_EQ(readInPieces(*content, size, 9), data) << size;
      // A read past the end answers what is there.
      std::vector<uint8_t> tail(100);
      EXPECT_EQ(content->readAtPosition(size, tail.data(), tail.size()), 0u);
    }
  }
}

TEST(WBPagedFileContentTest, OverwritesWithinAndAcrossPages) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  std::vector<uint8_t> model = randomBytes(5 * 4096 + 300, 1);
  auto content = openPaged(path);
  content->writeAtPosition(0, model.data(), model.size());
  std::mt19937 random(3);
  for (int i = 0; i < 200; ++i) {
    // Reaches up to 4999 bytes past the current end, so some writes leave a gap, which may be
    // longer than the 4096-byte buffer.
    size_t at = random() % (model.size() + 5000);
    size_t length = 1 + random() % 9000;
    std::vector<uint8_t> piece = randomBytes(length, i);
    content->writeAtPosition(at, piece.data(), length);
    // The model fills such a gap with zeros, and the content has to do the same.
    if (model.size() < at + length) model.resize(at + length, 0);
    std::copy(piece.begin(), piece.end(), model.begin() + static_cast<long>(at));
    // Flushing now and then makes later writes meet an empty buffer as well as a dirty one.
    if (i % 50 == 0) content->flush();
  }
  EXPECT_EQ(content->eof(), model.size());
  EXPECT_EQ(readInPieces(*content, model.size(), 4), model);
  content->close();
  EXPECT_EQ(fileBytes(path), model);
}

TEST(WBPagedFileContentTest, SmallWriteBeyondEndCountsBeforeFlush) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  auto content = openPaged(path);
  const char ten[] = "0123456789";
  // The buffer starts at 4096, so the bytes go in at offset 904 and inBuffer_ becomes 914. Nothing
  // has been written to the file yet.
  content->writeAtPosition(5000, ten, 10);
  EXPECT_EQ(content->eof(), 5010u);
  // The 0xEE filling tells zeros that were really delivered from bytes left untouched.
  std::vector<uint8_t> out(20, 0xEE);
  // From 4996 to the buffered end at 5010 there are 14 bytes: 4 zeros of the gap and the 10
  // written.
  EXPECT_EQ(content->readAtPosition(4996, out.data(), 20), 14u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 14), "0123456789");
  content->flush();
  std::vector<uint8_t> onDisk = fileBytes(path);
  ASSERT_EQ(onDisk.size(), 5010u);
  EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 5000), std::vector<uint8_t>(5000, 0));
  // A transfer of nothing does nothing.
  EXPECT_EQ(content->readAtPosition(0, out.data(), 0), 0u);
  EXPECT_EQ(content->writeAtPosition(0, out.data(), 0), 0u);
}

TEST(WBPagedFileContentTest, DirectReadSeesDirtyBuffer) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  std::vector<uint8_t> base = randomBytes(4 * 8192, 2);
  testing::writeFile(path, std::string(base.begin(), base.end()));
  auto content = openPaged(path, 4096, 2);
  const char mark[] = "fresh bytes";
  // sizeof takes in the closing null, so 12 bytes are written and the string can be read back from
  // the plain pointer below. The buffer then starts at 8192 and is dirty.
  content->writeAtPosition(8192 + 100, mark, sizeof mark);
  ASSERT_TRUE(content->bufferDirty());
  // Aligned and whole buffers long: this read skips the buffer.
  std::vector<uint8_t> out(3 * 8192);
  // The 24576 bytes from 0 cover that buffer. Unless it is written first, the operation would
  // fetch the old bytes from the file.
  ASSERT_EQ(content->readAtPosition(0, out.data(), out.size()), out.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 8192 + 100), "fresh bytes");
  EXPECT_EQ(out[0], base[0]);
}

TEST(WBPagedFileContentTest, DirectWriteOverBufferIsNotUndoneByIt) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  auto content = openPaged(path);
  std::vector<uint8_t> stale(100, 0x11);
  // Leaves a dirty buffer at 4096 that holds 110 bytes.
  content->writeAtPosition(4096 + 10, stale.data(), stale.size());
  std::vector<uint8_t> fresh = randomBytes(3 * 4096, 5);
  // Goes directly to the file over the whole buffer. If the buffer were not dropped afterwards,
  // the read or the close below could bring the 0x11 bytes back.
  content->writeAtPosition(0, fresh.data(), fresh.size());
  std::vector<uint8_t> out(fresh.size());
  content->readAtPosition(0, out.data(), out.size());
  EXPECT_EQ(out, fresh);
  content->close();
  EXPECT_EQ(fileBytes(path), fresh);
}

TEST(WBPagedFileContentTest, DirectReadOfShortFileIsZeroPadded) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  std::vector<uint8_t> base = randomBytes(5 * 4096, 6);  // 2.5 buffers of 8 KiB
  testing::writeFile(path, std::string(base.begin(), base.end()));
  auto content = openPaged(path, 4096, 2);
  std::vector<uint8_t> out(3 * 8192, 0xEE);
  // One direct read of three buffers: 20480 bytes come from the file, and the last 4096 must be
  // zeros instead of the 0xEE put there before.
  EXPECT_EQ(content->readAtPosition(0, out.data(), out.size()), base.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(base.size())), base);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + static_cast<long>(base.size()), out.end()),
            std::vector<uint8_t>(out.size() - base.size(), 0));
}

TEST(WBPagedFileContentTest, SettingsAreCheckedAndFixedWhileOpen) {
  TemporaryFolder folder;
  auto content = WBPagedFileContent::make(WBPath::pathWithPath(folder.at("data")));
  for (uint64_t size : {4096, 8192, 65536}) {
    content->setPageSize(size);
    EXPECT_EQ(content->pageSize(), size);
    EXPECT_EQ(content->page2Exp(), __builtin_ctzll(size));
  }
  // 12288 is a multiple of 4096 but not 4096 times a power of two, so it is refused like the sizes
  // that are too small.
  for (uint64_t size : {0, 1, 2048, 6000, 12288}) {
    try {
      content->setPageSize(size);
      ADD_FAILURE() << size;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Bug");
      EXPECT_EQ(e.reason(), "invalid page size");
    }
  }
  content->setPageCount(0);
  EXPECT_EQ(content->pageCount(), 1u);
  content->setPageCount(3);
  // The page size is still 65536, the last one accepted above: refused sizes change nothing.
  EXPECT_EQ(content->bufferSize(), 3u * 65536);
  content->openForUpdating();
  EXPECT_THROW(content->setPageSize(4096), KLException);
  EXPECT_THROW(content->setPageCount(2), KLException);
  // cloneAtPath returns the base type, so the cast also checks that the clone is a paged content.
  // It must show 65536 and 3, not the values refused while open.
  auto clone = std::dynamic_pointer_cast<WBPagedFileContent>(content->cloneAtPath(WBPath::pathWithPath(folder.at("x"))));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->pageSize(), 65536u);
  EXPECT_EQ(clone->pageCount(), 3u);
}

TEST(WBPagedFileContentTest, FailedFlushKeepsBufferDirtyUntilWritten) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  std::vector<uint8_t> data = randomBytes(1000, 8);
  auto content = openPaged(path);
  FaultyFileCalls faulty;
  {
    ScopedFileCalls scoped(faulty);
    // Stays in the buffer, so the first write to reach the file calls is the one made by flush.
    content->writeAtPosition(100, data.data(), data.size());
    faulty.failWritesFrom(1, EIO);
    EXPECT_THROW(content->flush(), KLException);
    EXPECT_TRUE(content->bufferDirty());
    // close flushes before it closes anything, so the failure leaves the file open and the bytes
    // in memory for the second close.
    EXPECT_THROW(content->close(), KLException);
    EXPECT_TRUE(content->isOpen());
    faulty.clearFaults();
    content->close();
  }
  std::vector<uint8_t> onDisk = fileBytes(path);
  // The 100 bytes before the data come from the zero padding of the fill, the other 1000 are the
  // data.
  ASSERT_EQ(onDisk.size(), 1100u);
  EXPECT_EQ(std::vector<uint8_t>(onDisk.begin() + 100, onDisk.end()), data);
}

TEST(WBPagedFileContentTest, FailedDirectWriteKeepsCoveredBuffer) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  auto content = openPaged(path);
  std::vector<uint8_t> small(50, 0x22);
  content->writeAtPosition(4096 + 7, small.data(), small.size());
  FaultyFileCalls faulty;
  // Declared after the content, so it is destroyed first: the content's destructor then writes its
  // dirty buffer through the regular calls.
  ScopedFileCalls scoped(faulty);
  faulty.failWrite(1, ENOSPC);
  std::vector<uint8_t> big(3 * 4096, 0x33);
  // The direct write covers the dirty buffer at 4096. As it fails, the 50 bytes there are still
  // the only copy and must not be dropped.
  EXPECT_THROW(content->writeAtPosition(0, big.data(), big.size()), KLException);
  EXPECT_TRUE(content->bufferDirty());
}

TEST(WBPagedFileContentTest, RereadWithoutFailuresGivesCleanMap) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  std::vector<uint8_t> base = randomBytes(10000, 10);
  testing::writeFile(path, std::string(base.begin(), base.end()));
  auto content = openPaged(path);
  content->beginRereading();
  std::vector<uint8_t> out(6000);
  // Takes two fills of the 4096-byte buffer: 3096 bytes up to the first boundary, then 2904 from
  // the next one. The map has to stay empty across both.
  auto map = content->rereadAtPosition(1000, out.data(), out.size());
  content->endRereading();
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->exceptions().empty());
  EXPECT_EQ(std::vector<uint8_t>(base.begin() + 1000, base.begin() + 7000), out);
}

TEST(WBPagedFileContentTest, RereadFailuresNeverReachPlainReads) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  std::vector<uint8_t> base = randomBytes(8192, 11);
  testing::writeFile(path, std::string(base.begin(), base.end()));
  auto content = WBPagedFileContent::make(WBPath::pathWithPath(path));
  FaultyFileCalls faulty;
  ScopedFileCalls scoped(faulty);
  content->openForUpdating();
  faulty.failReads(path, 0, 512);
  std::vector<uint8_t> out(100);
  // Only 100 bytes are asked for, but the whole 4096-byte buffer is filled and keeps its own map
  // of failures, which is copied to this one.
  auto map = content->rereadAtPosition(0, out.data(), out.size());
  EXPECT_FALSE(map->exceptions().empty());
  // The buffer holds zeros where the block failed; a plain read must read again.
  EXPECT_THROW(content->readAtPosition(0, out.data(), out.size()), KLException);
  faulty.clearFaults();
  // The failed plain read left the buffer empty, so this one goes to the file and gets the real
  // bytes.
  ASSERT_EQ(content->readAtPosition(0, out.data(), out.size()), out.size());
  EXPECT_EQ(std::vector<uint8_t>(base.begin(), base.begin() + 100), out);
}

TEST(WBPagedFileContentTest, SequentialCallsMoveThePosition) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  auto content = openPaged(path);
  std::vector<uint8_t> data = randomBytes(9000, 12);
  EXPECT_EQ(content->writeData(data.data(), 5000), 5000u);
  EXPECT_EQ(content->writeData(data.data() + 5000, 4000), 4000u);
  EXPECT_EQ(content->position(), 9000u);
  content->setPosition(uint64_t(0));
  std::vector<uint8_t> out(9000);
  // Split at 4500 where the writes split at 5000, so the result does not depend on equal pieces.
  EXPECT_EQ(content->readIntoBuffer(out.data(), 4500), 4500u);
  EXPECT_EQ(content->readIntoBuffer(out.data() + 4500, 4500), 4500u);
  EXPECT_EQ(out, data);
}

TEST(WBPagedFileContentTest, ThreadsWritingDisjointRanges) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  auto content = openPaged(path, 4096, 2);
  constexpr int kThreads = 4;
  // With buffers of 8192 bytes, the one from 24576 to 32768 holds the end of the first slice and
  // the start of the second, which meet at 30000. Two threads changing it without the lock could
  // lose each other's bytes.
  constexpr size_t kSlice = 30000;  // not page aligned, so slices share buffers
  std::vector<std::vector<uint8_t>> slices;
  for (int t = 0; t < kThreads; ++t) slices.push_back(randomBytes(kSlice, 100 + t));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The slices can be shared by
    // reference, as they are complete before the first thread starts.
    threads.emplace_back([&, t] {
      for (size_t at = 0; at < kSlice; at += 1000)
        content->writeAtPosition(t * kSlice + at, slices[t].data() + at, std::min<size_t>(1000, kSlice - at));
    });
  }
  // Joined before close, so that no write can meet a closed file.
  for (auto& thread : threads) thread.join();
  content->close();
  std::vector<uint8_t> expected;
  for (auto& slice : slices) expected.insert(expected.end(), slice.begin(), slice.end());
  EXPECT_EQ(fileBytes(path), expected);
}

TEST(WBPagedFileContentTest, SetEofFlushesAndCuts) {
  TemporaryFolder folder;
  std::string path = folder.at("data");
  auto content = openPaged(path);
  std::vector<uint8_t> data = randomBytes(10000, 13);
  // The first 8192 bytes go directly to the file and the last 1808 stay in a dirty buffer beyond
  // the coming cut.
  content->writeAtPosition(0, data.data(), data.size());
  content->setEof(6000);
  EXPECT_FALSE(content->bufferDirty());
  // A buffer kept across the cut would still answer 10000 here, and the close below could lengthen
  // the file again.
  EXPECT_EQ(content->eof(), 6000u);
  content->close();
  EXPECT_EQ(fileBytes(path), std::vector<uint8_t>(data.begin(), data.begin() + 6000));
}

}  // namespace
}  // namespace kavrell
