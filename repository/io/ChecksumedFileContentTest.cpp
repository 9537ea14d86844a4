/*
 * Exercises a file content that keeps a second file of Adler-32 checksums, four bytes for a page
 * of data. Most tests build a pair of files in a temporary folder, act on them through the
 * content, close it and then compare the raw bytes on disk with a plain in-memory model and with
 * checksums computed separately here. Damage is made by flipping bytes, truncating or replacing
 * the checksum file, or by faulty file calls that fail, kill or cut power at a chosen moment. The
 * failure tests rest on one order: the checksum is written before its data, so an interruption
 * shows up as a mismatch when the page is read.
 */
#include "repository/io/ChecksumedFileContent.h"

#include <gtest/gtest.h>

#include <csignal>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/ByteOrder.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/testing/ContentTestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

using testing::fileBytes;
using testing::randomBytes;

void putFile(const std::string& path, const std::vector<uint8_t>& data) {
  testing::writeFile(path, std::string(data.begin(), data.end()));
}

// XOR with a nonzero constant changes the byte whatever it was, and a second call at the same
// position restores it. ReaderPassesOverOnlyTheEndPageOfAnInterruptedAppend relies on that to undo
// its damage between cases.
void flipByte(const std::string& path, uint64_t position) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(position));
  char c = 0;
  file.read(&c, 1);
  c = static_cast<char>(c ^ 0x5A);
  // Reading moved the stream on by one, so the position has to be set again; the file stream also
  // requires a seek between a read and a write.
  file.seekp(static_cast<std::streamoff>(position));
  file.write(&c, 1);
}

// The checksums a data file should have, computed independently of the content.
std::vector<uint8_t> expectedChecksums(const std::vector<uint8_t>& data, size_t pageSize) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += pageSize) {
    // The page starts as zeros, so a short last page is summed as if padded to full size. With
    // 4097 bytes and 4096-byte pages there are two entries, the second over one data byte and 4095
    // zeros; empty data gives no entries.
    std::vector<uint8_t> page(pageSize, 0);
    std::copy(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(std::min(at + pageSize, data.size())),
              page.begin());
    // The inner call with Z_NULL yields Adler-32's starting value, from which the page is then
    // summed.
    uint32_t sum = static_cast<uint32_t>(adler32(adler32(0, Z_NULL, 0), page.data(), static_cast<uInt>(pageSize)));
    uint8_t entry[4];
    storeLittleEndian32(entry, sum);
    out.insert(out.end(), entry, entry + 4);
  }
  return out;
}

// A data file and its checksum file in a folder of their own. The folder must stay the first
// member, because both paths are initialised from it. The sums path is right only for 4096-byte
// pages, since the page size is part of the checksum file's name.
struct Files {
  TemporaryFolder folder;
  std::string data = folder.at("repository.data");
  std::string sums = folder.at("repository_4k.checksum32");

  std::shared_ptr<ChecksumedFileContent> open(uint64_t pageSize = 4096, uint64_t count = 1) const {
    auto content = ChecksumedFileContent::make(WBPath::pathWithPath(data), pageSize, count);
    content->openForUpdating();
    return content;
  }
  // Leaves the content open after the flush, so callers either close it at once or go on working
  // with it. Empty input is allowed and gives a pair of empty files.
  std::shared_ptr<ChecksumedFileContent> write(const std::vector<uint8_t>& bytes) const {
    auto content = open();
    content->writeAtPosition(0, bytes.data(), bytes.size());
    content->flush();
    return content;
  }
  // Writes the bytes at the position in a child process that is killed just before its
  // killAt-th write; answers the child's status (0 when it finished, 128 + SIGKILL).
  int writeInChildKilledAt(uint64_t killAt, uint64_t position, const std::vector<uint8_t>& bytes) const {
    return testing::runInChild([&] {
      FaultyFileCalls faulty;
      ScopedFileCalls scoped(faulty);
      auto content = open();
      faulty.killAtWrite(killAt);
      content->writeAtPosition(position, bytes.data(), bytes.size());
      // Closing inside the child makes the writes of bytes still buffered happen there too, where
      // the kill can hit them.
      content->close();
      return 0;
    });
  }
};

// Hands back the exception so that callers can inspect its flags and details. A read that succeeds
// is recorded as a test failure, and the returned placeholder carries no flags, so the callers'
// flag checks fail as well.
KLException readFailure(WBFileContent& content, uint64_t position, size_t length) {
  std::vector<uint8_t> out(length);
  try {
    content.readAtPosition(position, out.data(), length);
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "read succeeded";
  return KLException("none", "none");
}

TEST(ChecksumedFileContentTest, RoundTripsKeepChecksumFileInAgreement) {
  // The sizes sit on and around a page edge and then span several pages: 70000 bytes are 17 full
  // pages and 368 bytes. Size 0 writes nothing and expects both files to be empty.
  for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(5 * 4096 + 77),
                      size_t(70000)}) {
    for (uint64_t count : {1, 8}) {
      Files files;
      std::vector<uint8_t> data = randomBytes(size, static_cast<uint32_t>(size));
      {
        auto content = files.open(4096, count);
        std::mt19937 random(1);
        for (size_t at = 0; at < size;) {
          // Pieces of 1 to 12000 bytes make writes start and end inside pages, so a page's
          // checksum has to come out right even when the page is filled by several writes.
          size_t piece = std::min<size_t>(size - at, 1 + random() % 12000);
          content->writeAtPosition(at, data.data() + at, piece);
          at += piece;
        }
        content->close();
      }
      EXPECT_EQ(fileBytes(files.data), data);
      EXPECT_EQ(fileBytes(files.sums), expectedChecksums(data, 4096)) << size << " count " << count;
      // A new content has nothing buffered from the writing, so this read checks the stored bytes
      // against the stored checksums.
      auto content = files.open(4096, count);
      EXPECT_NO_THROW(content->validateCompanions());
      std::vector<uint8_t> out(size);
      if (size) {
        EXPECT_EQ(content->readAtPosition(0, out.data(), size), size);
      }
      EXPECT_EQ(out, data);
    }
  }
}

TEST(ChecksumedFileContentTest, OverwritesUpdateEveryTouchedPage) {
  Files files;
  std::vector<uint8_t> model = randomBytes(6 * 4096, 2);
  auto content = files.write(model);
  std::mt19937 random(5);
  for (int i = 0; i < 100; ++i) {
    // The position may lie up to 8999 bytes past the end, so some writes can leave a gap. With
    // 24576 bytes, a piece of 100 bytes at 30000 makes the file 30100 long, and bytes 24576 to
    // 29999 must be zeros.
    size_t at = random() % (model.size() + 9000);
    std::vector<uint8_t> piece = randomBytes(1 + random() % 10000, i);
    content->writeAtPosition(at, piece.data(), piece.size());
    // Growing the model has to come before the copy, which would otherwise run past the vector's
    // end; the zero fill stands for the gap.
    if (model.size() < at + piece.size()) model.resize(at + piece.size(), 0);
    std::copy(piece.begin(), piece.end(), model.begin() + static_cast<long>(at));
  }
  content->close();
  EXPECT_EQ(fileBytes(files.data), model);
  EXPECT_EQ(fileBytes(files.sums), expectedChecksums(model, 4096));
}

TEST(ChecksumedFileContentTest, WriteFarPastEndSealsTheGap) {
  Files files;
  auto content = files.open();
  const char word[] = "far";
  // Four bytes, the terminating zero included, land at 20490 and make the file 20494 long. That is
  // six pages and 24 bytes of checksums. Pages 0 to 4 were never written themselves, yet they need
  // the checksum of a zero page, or the read after reopening would be refused.
  content->writeAtPosition(5 * 4096 + 10, word, sizeof word);
  content->close();
  std::vector<uint8_t> data = fileBytes(files.data);
  EXPECT_EQ(fileBytes(files.sums), expectedChecksums(data, 4096));
  auto reopened = files.open();
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(reopened->readAtPosition(0, out.data(), out.size()), data.size());
}

TEST(ChecksumedFileContentTest, FlippedByteFailsNamingItsPage) {
  Files files;
  std::vector<uint8_t> data = randomBytes(4 * 4096, 3);
  files.write(data)->close();
  flipByte(files.data, 2 * 4096 + 123);
  auto content = files.open(4096, 1);
  // Buffered and direct reads both refuse the page.
  for (auto [position, length] : {std::pair<uint64_t, size_t>{2 * 4096 + 5, 10}, {0, 4 * 4096}}) {
    KLException e = readFailure(*content, position, length);
    EXPECT_EQ(e.reason(), "bad checksum");
    EXPECT_TRUE(e.hasFlag(".badchecksum"));
    EXPECT_EQ(e.details().at("Position"), PlistValue(uint64_t(2 * 4096)));
    EXPECT_EQ(e.details().at("Path"), PlistValue(files.data));
    EXPECT_TRUE(e.details().count("Length"));
  }
  // The good pages still read.
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(content->readAtPosition(4096, out.data(), out.size()), out.size());
  // A re-read records the bad page in the map instead of raising.
  std::vector<uint8_t> all(4 * 4096);
  auto map = content->rereadAtPosition(0, all.data(), all.size());
  auto failures = map->exceptions();
  // One failure covering exactly the third page shows that the good pages around it are not
  // blamed.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]->range(), (WBFileRange{2 * 4096, 4096}));
  EXPECT_TRUE(failures[0]->exception()->hasFlag(".badchecksum"));
  // With validation fatal the re-read raises.
  content->setValidationFatal(true);
  EXPECT_THROW(content->rereadAtPosition(0, all.data(), all.size()), KLException);
}

TEST(ChecksumedFileContentTest, PartialWriteNeverResealsDamagedPage) {
  Files files;
  std::vector<uint8_t> data = randomBytes(2 * 4096, 4);
  files.write(data)->close();
  flipByte(files.data, 100);
  std::vector<uint8_t> sumsBefore = fileBytes(files.sums);
  auto content = files.open();
  const char patch[] = "patch";
  // The six bytes at 2000 replace only part of page 0, whose byte 100 is damaged. Computing a new
  // checksum over the mix would make that damage look valid, so the write itself throws, and the
  // close afterwards must leave the checksum file as it was.
  EXPECT_THROW(content->writeAtPosition(2000, patch, sizeof patch), KLException);
  content->close();
  EXPECT_EQ(fileBytes(files.sums), sumsBefore);
  // A write that replaces the whole page is allowed and heals it.
  auto again = files.open();
  std::vector<uint8_t> page = randomBytes(4096, 9);
  // Nothing of the old page survives a full replacement, so its bad checksum no longer matters.
  again->writeAtPosition(0, page.data(), page.size());
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(again->readAtPosition(0, out.data(), out.size()), 4096u);
  EXPECT_EQ(out, page);
}

TEST(ChecksumedFileContentTest, RereadKeepsReadFailureOverChecksumFailure) {
  Files files;
  std::vector<uint8_t> data = randomBytes(3 * 4096, 5);
  files.write(data)->close();
  flipByte(files.data, 4096 + 8);
  flipByte(files.data, 2 * 4096 + 8);
  auto content = ChecksumedFileContent::make(WBPath::pathWithPath(files.data));
  FaultyFileCalls faulty;
  ScopedFileCalls scoped(faulty);
  // Opening comes after the faulty calls are installed, so the open goes through them as well.
  content->openForUpdating();
  // The second page now has two faults: its first 512 bytes cannot be read and its byte 8 is
  // flipped. The third page is only flipped. The map must give the read error for the former, as
  // that is the real cause, and the checksum failure for the latter.
  faulty.failReads(files.data, 4096, 512);
  // The re-read is bracketed in the same way as in CircularBufferBlaster::rereadSegment.
  content->beginRereading();
  std::vector<uint8_t> out(3 * 4096);
  auto map = content->rereadAtPosition(0, out.data(), out.size());
  content->endRereading();
  KLExceptionRef atFailure = map->exceptionAtPosition(4096);
  ASSERT_TRUE(atFailure);
  EXPECT_FALSE(atFailure->hasFlag(".badchecksum"));
  EXPECT_EQ(atFailure->details().at("POSIXErr"), PlistValue(int64_t(EIO)));
  // A page that reads but is wrong carries the checksum failure.
  KLExceptionRef wrong = map->exceptionAtPosition(2 * 4096 + 1024);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(wrong->hasFlag(".badchecksum"));
  EXPECT_FALSE(map->exceptionAtPosition(0));
}

TEST(ChecksumedFileContentTest, TruncatedChecksumFileIsReportedAndNotWrittenOver) {
  Files files;
  std::vector<uint8_t> data = randomBytes(3 * 4096 + 10, 6);
  files.write(data)->close();
  std::vector<uint8_t> sums = fileBytes(files.sums);
  // The 12298 data bytes make four pages and 16 bytes of checksums. Six bytes hold the entry of
  // page 0 and half of that of page 1, so page 0 can still be checked while page 2 has no entry.
  std::filesystem::resize_file(files.sums, 6);
  std::vector<uint8_t> truncated = fileBytes(files.sums);
  auto content = files.open();
  try {
    content->validateCompanions();
    ADD_FAILURE() << "no failure";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "checksum file length incorrect");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
    EXPECT_EQ(e.details().at("Path"), PlistValue(files.sums));
  }
  EXPECT_TRUE(content->companionsNeedRepair());
  // Pages it still covers read; the others lack their checksum.
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(content->readAtPosition(0, out.data(), out.size()), out.size());
  KLException missing = readFailure(*content, 2 * 4096, 100);
  EXPECT_TRUE(missing.hasFlag(".missingchecksum"));
  // Nothing is written until the file is rebuilt on purpose.
  EXPECT_THROW(content->writeAtPosition(0, "x", 1), KLException);
  EXPECT_THROW(content->setEof(100), KLException);
  content->close();
  // Both files must be byte for byte what they were before the refused changes, even after the
  // close.
  EXPECT_EQ(fileBytes(files.sums), truncated);
  EXPECT_EQ(fileBytes(files.data), data);
  auto repaired = files.open();
  // This puts the length of the checksum file right but not the lost values. The validation that
  // follows therefore passes, while page 2 changes from a missing checksum to a bad one.
  repaired->repairEOF();
  EXPECT_NO_THROW(repaired->validateCompanions());
  // The pages it lacked read as bad until their checksums are rebuilt.
  EXPECT_TRUE(readFailure(*repaired, 2 * 4096, 10).hasFlag(".badchecksum"));
  // Validation is off while the known good data is written over pages whose stored checksums are
  // wrong. The rewrite brings back all four entries, the one for the 10-byte last page included.
  repaired->setValidateChecksums(false);
  repaired->writeAtPosition(0, data.data(), data.size());
  repaired->setValidateChecksums(true);
  repaired->close();
  EXPECT_EQ(fileBytes(files.sums), sums);
}

TEST(ChecksumedFileContentTest, SetEofKeepsLastPageChecksum) {
  struct Case {
    size_t from, to;
  };
  // The cases cut inside a page, grow over several pages, cut at a page edge, empty the file and
  // grow it from nothing. From 8192 to 5000, the second page keeps 904 bytes and must be summed
  // again with 3192 zeros after them. From 4097 to 20000, the old short page stays and zero pages
  // follow, five entries in all.
  for (Case c : {Case{8192, 5000}, Case{4097, 20000}, Case{10000, 8192}, Case{5000, 0}, Case{0, 4097}}) {
    Files files;
    std::vector<uint8_t> data = randomBytes(c.from, 7);
    auto content = files.write(data);
    content->setEof(c.to);
    EXPECT_EQ(content->eof(), c.to);
    content->close();
    // One resize models both directions: it drops the tail when shrinking and appends zeros when
    // growing.
    data.resize(c.to, 0);
    EXPECT_EQ(fileBytes(files.data), data);
    EXPECT_EQ(fileBytes(files.sums), expectedChecksums(data, 4096)) << c.from << " -> " << c.to;
  }
}

TEST(ChecksumedFileContentTest, FailedWriteLeavesNothingMarkedWritten) {
  Files files;
  std::vector<uint8_t> data = randomBytes(3 * 4096, 8);
  files.write(data)->close();
  auto content = ChecksumedFileContent::make(WBPath::pathWithPath(files.data));
  FaultyFileCalls faulty;
  ScopedFileCalls scoped(faulty);
  content->openForUpdating();
  std::vector<uint8_t> patch = randomBytes(300, 9);
  // The 300 bytes lie inside the second page and stay in the buffer, so no write has gone out when
  // the fault is set up below.
  content->writeAtPosition(4096 + 50, patch.data(), patch.size());
  // The checksum goes out, then the data write fails.
  faulty.failWrite(2, EIO);
  EXPECT_THROW(content->flush(), KLException);
  // The file now holds the new checksum beside the old data, so the buffer has the only good copy
  // of the page. It must stay dirty, or the close would not write it again and the page would
  // remain unreadable.
  EXPECT_TRUE(content->bufferDirty());
  // Reads still answer the buffered bytes, not what the file holds.
  std::vector<uint8_t> out(300);
  content->readAtPosition(4096 + 50, out.data(), out.size());
  EXPECT_EQ(out, patch);
  content->close();  // writes again, now without a fault
  std::copy(patch.begin(), patch.end(), data.begin() + 4096 + 50);
  EXPECT_EQ(fileBytes(files.data), data);
  EXPECT_EQ(fileBytes(files.sums), expectedChecksums(data, 4096));
}

TEST(ChecksumedFileContentTest, PowerCutKeepsWhatWasSynced) {
  Files files;
  std::vector<uint8_t> synced = randomBytes(5 * 4096 + 100, 10);
  // Declared outside the inner block, while its installation ends with that block, so the
  // reopening below uses the ordinary file calls.
  FaultyFileCalls faulty;
  {
    ScopedFileCalls scoped(faulty);
    auto content = files.open();
    content->writeAtPosition(0, synced.data(), synced.size());
    content->flush();
    std::vector<uint8_t> later = randomBytes(2 * 4096 + 500, 11);
    // One unsynced write overwrites bytes 4103 to 12794 within the synced data, and the next
    // appends at 20580. Neither may show after the power cut.
    content->writeAtPosition(4096 + 7, later.data(), later.size());
    content->writeAtPosition(synced.size(), later.data(), later.size());
    content->flushBuffer();  // written, never synced
    faulty.powerCut();
    // Whatever is still buffered has to go before the close, which could otherwise write the later
    // bytes out after the cut.
    content->discardBuffer();
    content->close();
  }
  auto reopened = files.open();
  EXPECT_NO_THROW(reopened->validateCompanions());
  std::vector<uint8_t> out(synced.size());
  EXPECT_EQ(reopened->readAtPosition(0, out.data(), out.size()), synced.size());
  EXPECT_EQ(out, synced);
}

TEST(ChecksumedFileContentTest, KillBetweenChecksumAndDataWriteIsReportedOnRead) {
  // A killed writer leaves every prefix of its writes (checksum first, then data): the
  // page reads as the old bytes, the new bytes, or a reported mismatch, never wrong bytes.
  std::vector<uint8_t> old = randomBytes(3 * 4096, 12);
  std::vector<uint8_t> patch = randomBytes(4096, 13);
  std::vector<uint8_t> patched = old;
  std::copy(patch.begin(), patch.end(), patched.begin() + 4096);
  // The write of a whole page is two writes: its checksum, then the page.
  enum Outcome { Old, Mismatch, New };
  struct Case {
    uint64_t killAt;
    Outcome outcome;
  };
  // Killed before write 1, neither file has changed. Before write 2, the new checksum stands
  // beside the old page. There is no write 3, so that child finishes, returns 0 and leaves the new
  // page.
  for (Case c : {Case{1, Old}, Case{2, Mismatch}, Case{3, New}}) {
    const uint64_t killAt = c.killAt;
    SCOPED_TRACE(killAt);
    Files files;
    files.write(old)->close();
    int status = files.writeInChildKilledAt(killAt, 4096, patch);
    auto reopened = files.open();
    std::vector<uint8_t> out(old.size());
    EXPECT_EQ(status, c.outcome == New ? 0 : 128 + SIGKILL);
    if (c.outcome == Mismatch) {
      EXPECT_TRUE(readFailure(*reopened, 0, out.size()).hasFlag(".badchecksum"));
      continue;
    }
    reopened->readAtPosition(0, out.data(), out.size());
    EXPECT_EQ(out, c.outcome == Old ? old : patched);
  }
}

TEST(ChecksumedFileContentTest, ReaderPassesOverOnlyTheEndPageOfAnInterruptedAppend) {
  // An append killed after its checksums: the page holding the end of the file carries
  // the checksum of bytes that never arrived. A reader told the committed end reads that
  // page as it stands when it starts below the committed end; any other bad page, or an
  // end page wholly past the committed end, still fails.
  const std::vector<uint8_t> old = randomBytes(2 * 4096 + 2048, 21);
  const std::vector<uint8_t> tail = randomBytes(3000, 22);
  Files files;
  files.write(old)->close();
  int status = files.writeInChildKilledAt(2, old.size(), tail);
  ASSERT_EQ(status, 128 + SIGKILL);
  ASSERT_EQ(std::filesystem::file_size(files.data), old.size());
  struct Case {
    uint64_t committedEnd;
    bool flipFirstPage;
    bool reads;
  };
  // The end page starts at 8192. Committed ends of 10240 and 10239 lie above that, so the page is
  // read as it stands; 8192 does not, and 0 gives no allowance either. In the last case the damage
  // is in page 0, which is not the end page and so still fails.
  for (Case c : {Case{0, false, false}, Case{old.size(), false, true}, Case{old.size() - 1, false, true},
                 Case{2 * 4096, false, false}, Case{old.size(), true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.committedEnd << " " << c.flipFirstPage);
    if (c.flipFirstPage) flipByte(files.data, 100);
    auto content = ChecksumedFileContent::make(WBPath::pathWithPath(files.data), 4096, 1);
    // The cases share one pair of files, so the content is opened for reading only, and a flipped
    // byte is flipped back at the end of its round.
    content->openForReading();
    content->setCommittedEndOfInterruptedWrite(c.committedEnd);
    std::vector<uint8_t> out(old.size());
    if (c.reads) {
      content->readAtPosition(0, out.data(), out.size());
      EXPECT_EQ(out, old);
    } else {
      EXPECT_TRUE(readFailure(*content, 0, out.size()).hasFlag(".badchecksum"));
    }
    content->close();
    if (c.flipFirstPage) flipByte(files.data, 100);
  }
}

TEST(ChecksumedFileContentTest, CompanionNamesAndDiscovery) {
  EXPECT_EQ(PageChecksumFormat::checksumFileName("repository.data", 4096), "repository_4k.checksum32");
  struct Case {
    const char* name;
    bool companion;
  };
  // A companion's name needs the data file's base name, an underscore, digits followed by k, and
  // exactly this extension. Any page size will do here, unlike nameIsCompanion below, which
  // accepts only the content's own size.
  for (Case c : {Case{"repository_16k.checksum32", true}, Case{"repository_4k.checksum32", true},
                 Case{"repository_16k.checksum32x", false}, Case{"repository.checksum32", false},
                 Case{"repository_k.checksum32", false}, Case{"other_4k.checksum32", false},
                 Case{"repository_1x6k.checksum32", false}}) {
    EXPECT_EQ(ChecksumedFileContent::nameCouldBeCompanionTo(c.name, "repository.data"), c.companion) << c.name;
  }
  Files files;
  auto path = WBPath::pathWithPath(files.data);
  putFile(files.data, randomBytes(10, 1));
  // Zero means that no checksum file was found, and the content made for such a path is a plain
  // one.
  EXPECT_EQ(ChecksumedFileContent::discoveredChecksumPageSizeForPath(path, 4096), 0u);
  EXPECT_FALSE(checksummed(ChecksumedFileContent::discoveredFileContentForPath(path, 4096)));
  // An empty file is enough, since discovery goes by the name. The size found, 8192, wins over the
  // 4096 passed in, but once both files exist the answer is 4096.
  putFile(files.folder.at("repository_8k.checksum32"), {});
  EXPECT_EQ(ChecksumedFileContent::discoveredChecksumPageSizeForPath(path, 4096), 8192u);
  auto found = checksummedContent(ChecksumedFileContent::discoveredFileContentForPath(path, 4096));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pageSize(), 8192u);
  putFile(files.sums, {});
  EXPECT_EQ(ChecksumedFileContent::discoveredChecksumPageSizeForPath(path, 4096), 4096u);
  // The 8K file is detritus for a 4K content.
  auto content = ChecksumedFileContent::make(path);
  EXPECT_TRUE(content->nameIsCompanion("repository_4k.checksum32"));
  EXPECT_FALSE(content->nameIsCompanion("repository_8k.checksum32"));
  content->deleteDetritusCompanions();
  EXPECT_FALSE(std::filesystem::exists(files.folder.at("repository_8k.checksum32")));
  EXPECT_TRUE(std::filesystem::exists(files.sums));
  EXPECT_TRUE(std::filesystem::exists(files.data));
}

TEST(ChecksumedFileContentTest, FileOperationsCarryTheChecksumFile) {
  Files files;
  std::vector<uint8_t> data = randomBytes(9000, 12);
  auto content = files.write(data);
  content->close();
  content->moveTo(files.folder.at("moved.data"), false);
  EXPECT_TRUE(std::filesystem::exists(files.folder.at("moved_4k.checksum32")));
  EXPECT_FALSE(std::filesystem::exists(files.sums));
  EXPECT_EQ(content->checksumFilePath(), files.folder.at("moved_4k.checksum32"));

  auto other = ChecksumedFileContent::make(WBPath::pathWithPath(files.folder.at("other.data")));
  other->openForUpdating();
  other->writeAtPosition(0, "abc", 3);
  content->openForUpdating();
  // The contents trade paths and keep their own bytes: this one now stands at other.data with its
  // 9000 bytes, and its checksums moved along. That is why deleting it at the end removes the
  // other.data pair.
  content->swapWith(*other);
  EXPECT_EQ(content->path(), files.folder.at("other.data"));
  EXPECT_EQ(fileBytes(files.folder.at("other.data")), data);
  EXPECT_EQ(fileBytes(files.folder.at("other_4k.checksum32")), expectedChecksums(data, 4096));

  // Checksums over 8192-byte pages cannot serve a content with 4096-byte pages, so the swap is
  // refused. The first content is still closed and deleted normally afterwards.
  auto mismatched = ChecksumedFileContent::make(WBPath::pathWithPath(files.folder.at("big.data")), 8192, 1);
  try {
    content->swapWith(*mismatched);
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "can't swap mismatched checksummed files");
  }
  content->close();
  other->close();
  content->deleteFile();
  EXPECT_FALSE(std::filesystem::exists(files.folder.at("other.data")));
  EXPECT_FALSE(std::filesystem::exists(files.folder.at("other_4k.checksum32")));
}

TEST(ChecksumedFileContentTest, OpeningTakesBothFilesOrNeither) {
  Files files;
  // Checksums left without their data file describe nothing: a new data file starts clean.
  putFile(files.sums, randomBytes(12, 1));
  auto fresh = files.open();
  EXPECT_FALSE(fresh->companionsNeedRepair());
  EXPECT_EQ(fileBytes(files.sums).size(), 0u);
  fresh->close();
  // A checksum file that cannot be opened leaves the data file closed too.
  std::filesystem::remove(files.sums);
  // A directory under the checksum file's name makes opening that file fail while the data file
  // itself could be opened.
  std::filesystem::create_directory(files.sums);
  auto content = ChecksumedFileContent::make(WBPath::pathWithPath(files.data));
  EXPECT_THROW(content->openForUpdating(), KLException);
  EXPECT_FALSE(content->isOpen());
  EXPECT_FALSE(content->checksumFile()->isOpen());
}

TEST(ChecksumedFileContentTest, CloneKeepsSettings) {
  Files files;
  auto content = ChecksumedFileContent::make(WBPath::pathWithPath(files.data), 16384, 2);
  // Both settings are turned away from what a new content has, as the flipped byte test shows, so
  // a clone that lost them would be noticed. The companion's name follows the clone's own path and
  // the 16K page size.
  content->setValidationFatal(true);
  content->setValidateChecksums(false);
  auto clone = checksummedContent(content->cloneAtPath(WBPath::pathWithPath(files.folder.at("b.data"))));
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->pageSize(), 16384u);
  EXPECT_EQ(clone->pageCount(), 2u);
  EXPECT_TRUE(clone->validationFatal());
  EXPECT_FALSE(clone->validateChecksums());
  EXPECT_EQ(clone->checksumFilePath(), files.folder.at("b_16k.checksum32"));
  ASSERT_EQ(clone->companionContent().size(), 1u);
}

}  // namespace
}  // namespace kavrell
