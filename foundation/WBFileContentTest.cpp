/*
 * Checks WBFileContent against real files in a temporary folder, from whole-file round trips to
 * locks, mappings and power cuts. A test usually makes an unopened content by name, opens it, acts
 * on it, and then compares what the object reports with what an independent read of the path
 * finds. Failures come from substitute file calls, which a ScopedFileCalls guard puts under the
 * content for the rest of its scope. Faults tied to a path must be set up before the content opens
 * that file, because the substitute learns which file a descriptor belongs to at open. Lock
 * conflicts are tried from a child process, which reports back through its exit status alone.
 */
#include "foundation/WBFileContent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>

#include <gtest/gtest.h>

#include "foundation/WBVolumeInfo.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCaching.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// GoogleTest builds a new fixture for each test, so each test gets its own folder_ object and the
// file names need to be unique only within one test.
class WBFileContentTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return folder_.at(name); }
  // The content comes back unopened, and the file need not exist yet; the tests rely on this to
  // create files through the content itself.
  WBFileContentRef content(const std::string& name) const { return WBFileContent::contentOfPath(file(name)); }
  // Converts char by char, so a byte such as \xff arrives as 255 whether or not char is signed.
  static std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

  TemporaryFolder folder_{"filecontent"};
};

TEST_F(WBFileContentTest, WholeFileRoundTripAndCreationState) {
  // The process's umask can be read only by setting it, so 022 is put in place for a moment and
  // the old value restored at once. It is needed below: with a mask of 022, a file created with
  // 0664 ends up as 0644.
  mode_t mask = ::umask(022);
  ::umask(mask);
  WBFileContentRef made = content("whole");
  EXPECT_EQ(made->eof(), 0u);  // missing and unopened
  made->openForUpdating();
  // Exactly O_RDWR is expected, although the file was just created: reopening with these flags
  // must not carry a creation flag along.
  EXPECT_EQ(made->reopenFlags(), static_cast<uint64_t>(O_RDWR));
  EXPECT_TRUE(made->isReadable());
  EXPECT_TRUE(made->isWritable());
  EXPECT_FALSE(made->isLocked());
  struct stat info;
  ASSERT_EQ(::stat(file("whole").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664 & ~mask);
  made->close();
  EXPECT_FALSE(made->isOpen());
  EXPECT_EQ(made->openFlags(), 0u);

  // Bytes that are not valid UTF-8 show that the data pass through without any text conversion.
  std::string text = "name\xff\xfe with raw bytes";
  made->writeWholeData(bytes(text));
  EXPECT_FALSE(made->isOpen());
  EXPECT_EQ(readFile(file("whole")), text);
  // The second text is shorter than the first, so any tail of the old content left behind would
  // show up in the read and in the length of 5.
  made->writeWholeData(bytes("short"));
  EXPECT_EQ(made->readWhole(), bytes("short"));
  EXPECT_EQ(made->eof(), 5u);
}

TEST_F(WBFileContentTest, ReadingAtTheEndRaisesWithTheEOFFlag) {
  writeFile(file("f"), "0123456789");
  WBFileContentRef f = content("f");
  f->openForReading();
  char buffer[16];
  EXPECT_EQ(f->readAtPosition(8, buffer, 16), 2u);  // partial reads come back as they are
  // Position 10 is exactly the end of the ten bytes and 20 lies beyond it. Both must raise, since
  // a read that yields no bytes is an error for this call, while the two bytes found from position
  // 8 were not.
  for (uint64_t at : {10u, 20u}) {
    KLException e = raised([&] { f->readAtPosition(at, buffer, 4); });
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "problem reading file");
    EXPECT_TRUE(e.hasFlag(".EOF"));
    EXPECT_EQ(e.details().at("Position").unsignedValue(), at);
    EXPECT_EQ(e.details().at("Path").stringValue(), file("f"));
  }
  // The raw variant answers 0 at the same position where the method above raised, for callers that
  // treat the end as an ordinary result.
  EXPECT_EQ(WBReadFileOrEOFAtPos(*f, 10, 4, buffer, "x"), 0u);
  // Sequential reads use the shared position: from 3, two bytes give "34" and leave it at 5.
  f->setPosition(3);
  EXPECT_EQ(f->readIntoBuffer(buffer, 2, "custom"), 2u);
  EXPECT_EQ(std::string(buffer, 2), "34");
  EXPECT_EQ(f->position(), 5u);
  f->close();
}

TEST_F(WBFileContentTest, OpenFailuresCarryFlagsAndPath) {
  KLException e = raised([&] { content("missing")->open(O_RDONLY); });
  EXPECT_EQ(e.reason(), "cannot open file");
  EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOENT);
  // O_RDONLY is 0 on Linux, hence four zero digits.
  EXPECT_EQ(e.details().at("flags").stringValue(), "0x0000");
  // The parent folder is missing, so even an open that may create the file has to fail. The access
  // detail is in hexadecimal: octal 0600 is 384, or 0x0180.
  e = raised([&] { WBFileContent::contentOfPath(file("no/such/file"))->createAndOpen(O_RDWR, 0600); });
  EXPECT_EQ(e.reason(), "cannot open or create file");
  EXPECT_EQ(e.details().at("access").stringValue(), "0x0180");

  // A second open of an open content is refused and keeps the first descriptor usable.
  writeFile(file("twice"), "abc");
  WBFileContentRef twice = content("twice");
  twice->open(O_RDWR);
  // Both ways of opening are tried, each with an access mode other than O_RDWR, so that a refused
  // call which had already overwritten the recorded flags would be noticed.
  for (auto again : {std::function<void()>([&] { twice->openForReading(); }),
                     std::function<void()>([&] { twice->createAndOpen(O_WRONLY, 0600); })}) {
    e = raised(again);
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "file already open");
    // A second descriptor on this file still gets the flags of the open that worked.
    EXPECT_EQ(twice->reopenFlags(), static_cast<uint64_t>(O_RDWR));
  }
  EXPECT_EQ(twice->readWhole(), bytes("abc"));
  twice->close();
}

TEST_F(WBFileContentTest, RereadRecordsInjectedReadErrorsBlockByBlock) {
  WBFileContentRef f = content("bad");
  f->openForUpdating();
  uint64_t block = f->volumeInfo()->blockSize();
  std::vector<uint8_t> data(block * 4);
  // The values count up from 1 and wrap at 256, so data that landed at a wrong offset within a
  // block would mostly fail to match.
  std::iota(data.begin(), data.end(), 1);
  f->writeAtPosition(0, data.data(), data.size());

  FaultyFileCalls faulty;
  // The fault is set on one byte, but a read that covers it fails as a whole. That is why the
  // plain read of all four blocks raises EIO and only smaller pieces can save the rest.
  faulty.failReads(file("bad"), block + 10, 1);  // one bad byte in the second block
  ScopedFileCalls guard(faulty);
  f->close();
  f->openForReading();  // the faulty calls learn the descriptor's file at open

  // The 0xEE filling tells bytes that were zeroed on purpose from bytes that were never touched.
  std::vector<uint8_t> buffer(data.size(), 0xEE);
  KLException first = raised([&] { f->readAtPosition(0, buffer.data(), buffer.size()); });
  EXPECT_EQ(first.details().at("POSIXErr").intValue(), EIO);

  f->beginRereading();
  // From the middle of the first block: pieces end on block boundaries.
  uint64_t start = block / 2;
  // With 4096-byte blocks the re-read starts at 2048 and covers 14336 bytes: a half block up to
  // 4096, then three full blocks. Only the piece from 4096 to 8192 contains the bad byte.
  std::unique_ptr<WBFileRangeMap> map = f->rereadAtPosition(start, buffer.data(), data.size() - start);
  f->endRereading();
  EXPECT_TRUE(f->caching());

  ASSERT_EQ(map->exceptions().size(), 1u);
  // One unreadable byte costs its whole block: the range starts at the second block and is one
  // block long.
  EXPECT_EQ(map->exceptions()[0]->range(), (WBFileRange{int64_t(block), int64_t(block)}));
  const KLException& e = *map->exceptions()[0]->exception();
  EXPECT_EQ(e.reason(), "problem re-reading file");
  EXPECT_EQ(e.details().at("API").stringValue(), "pread");
  EXPECT_EQ(e.details().at("Position").unsignedValue(), block);
  // An error in the middle does not shorten the logical range; only reaching the end of the file
  // does, as the test of the tail shows.
  EXPECT_EQ(map->logicalRange(), map->range());
  for (uint64_t i = 0; i < data.size() - start; ++i) {
    uint64_t at = start + i;
    uint8_t expected = (at >= block && at < 2 * block) ? 0 : data[at];
    ASSERT_EQ(buffer[i], expected) << at;
  }
  f->close();
}

// A re-read reaches the device: in re-read mode it first drops the cached pages of its
// range, and only those; outside re-read mode it drops nothing.
TEST_F(WBFileContentTest, RereadDropsOnlyTheCachedPagesOfItsRange) {
  WBFileContentRef f = content("cached");
  f->openForUpdating();
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> data(4 * page, 7);
  f->writeAtPosition(0, data.data(), data.size());
  f->flushSynchronous();  // clean pages, which a drop may take
  // Asks the page cache which parts of the file are not in memory. The check inside is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  auto uncached = [&] {
    std::vector<FilePageRun> runs;
    EXPECT_EQ(uncachedRuns(f->fd(), 0, data.size(), runs), 0);
    return runs;
  };
  // Cached page by page, without read-ahead: a page in a larger cached unit could not be
  // dropped alone.
  ASSERT_EQ(dropCachedRange(f->fd(), 0, data.size()), 0);
  if (uncached().empty()) GTEST_SKIP() << "this file system keeps every page of its files in memory";
  f->setReadingAhead(false);
  // Brings every page back into the cache, one read per page, so that the runs found later can
  // only come from the re-read.
  for (uint64_t at = 0; at < data.size(); at += page) ASSERT_EQ(f->readAtPosition(at, data.data(), page), page);
  if (!uncached().empty()) GTEST_SKIP() << "pages were dropped meanwhile";
  f->close();

  FaultyFileCalls faulty;
  // The failure is what makes the drop visible: a re-read that succeeded would bring the page
  // straight back into the cache, and nothing would be missing afterwards.
  faulty.failReads(file("cached"), page + 10, 1);  // the re-read of the second page fails
  ScopedFileCalls guard(faulty);
  f->openForReading();
  std::vector<uint8_t> buffer(page);
  f->rereadAtPosition(page, buffer.data(), page);
  EXPECT_TRUE(uncached().empty());  // not in re-read mode

  f->beginRereading();
  f->rereadAtPosition(page, buffer.data(), page);
  f->endRereading();
  // A single run at the second page, one page long: its neighbours on both sides stayed cached.
  EXPECT_EQ(uncached(), (std::vector<FilePageRun>{{page, page}}));
  f->close();
}

TEST_F(WBFileContentTest, RereadPastTheEndMarksTheTailAndZeroesIt) {
  WBFileContentRef f = content("short");
  f->openForUpdating();
  uint64_t block = f->volumeInfo()->blockSize();
  // With 4096-byte blocks the file has 14336 bytes and the buffer 40960, so 26624 bytes lie past
  // the end.
  uint64_t fileEnd = block * 3 + block / 2;  // ends in the middle of block 4
  std::vector<uint8_t> data(fileEnd, 7);
  f->writeAtPosition(0, data.data(), data.size());
  std::vector<uint8_t> buffer(block * 10, 0xEE);
  std::unique_ptr<WBFileRangeMap> map;
  size_t counted = 0;
  {
    // This call fills a map the caller supplies, which must cover the requested range, and answers
    // the number of bytes really read; rereadAtPosition hands back a map instead.
    map = std::make_unique<WBFileRangeMap>(0, int64_t(buffer.size()));
    counted = f->reread_Position(0, buffer.data(), buffer.size(), *map);
  }
  EXPECT_EQ(counted, fileEnd);
  ASSERT_EQ(map->exceptions().size(), 1u);
  // The missing tail is one exception, not one for each block, and it begins at the exact end of
  // the file rather than on a block boundary.
  EXPECT_EQ(map->exceptions()[0]->range(), (WBFileRange{int64_t(fileEnd), int64_t(buffer.size() - fileEnd)}));
  EXPECT_TRUE(map->exceptions()[0]->exception()->hasFlag(".EOF"));
  EXPECT_EQ(map->exceptions()[0]->exception()->reason(), "re-read past eof");
  EXPECT_EQ(map->logicalRange().end(), int64_t(fileEnd));
  EXPECT_EQ(buffer[fileEnd - 1], 7);
  EXPECT_TRUE(std::all_of(buffer.begin() + fileEnd, buffer.end(), [](uint8_t b) { return b == 0; }));
  f->close();
}

TEST_F(WBFileContentTest, FullDiskWriteRaisesAndLeavesTheOldContent) {
  writeFile(file("full"), "original content");
  WBFileContentRef f = content("full");
  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);

  f->openForUpdating();
  // Counts from here, so the next write is the one that fails.
  faulty.failWrite(1, ENOSPC);
  KLException e = raised([&] { f->writeAtPosition(4, "XYZ", 3); });
  EXPECT_EQ(e.name(), "IO");
  // The reason alone is what the user sees: it names the file and the system's answer.
  EXPECT_EQ(e.reason(), "problem writing file: " + file("full") + " (No space left on device)");
  EXPECT_EQ(e.details().at("Path").stringValue(), file("full"));
  EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOSPC);
  EXPECT_EQ(e.details().at("API").stringValue(), "pwrite");
  EXPECT_EQ(e.details().at("Position").unsignedValue(), 4u);
  EXPECT_EQ(e.details().at("Length").unsignedValue(), 3u);
  f->close();

  // From now on each write fails, so the replacement cannot be completed by trying again. The old
  // text must survive, which means the file may not be emptied or overwritten before the new data
  // are written.
  faulty.failWritesFrom(1, ENOSPC);
  e = raised([&] { f->writeWholeData(bytes("replacement that does not fit")); });
  EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOSPC);
  EXPECT_NE(e.reason().find(file("full") + " (No space left on device)"), std::string::npos) << e.reason();
  EXPECT_FALSE(f->isOpen());
  EXPECT_EQ(readFile(file("full")), "original content");
}

TEST_F(WBFileContentTest, PowerCutKeepsOnlyFlushedWrites) {
  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  WBFileContentRef f = content("journal");
  f->openForUpdating();
  f->writeAtPosition(0, "committed", 9);
  f->flush();
  // Written after the flush and then only closed: closing a file does not sync it, so these eight
  // bytes are lost in the power cut.
  f->writeAtPosition(9, "+pending", 8);
  f->close();
  faulty.powerCut();
  EXPECT_EQ(f->readWhole(), bytes("committed"));
}

// A failed sync is raised with the file and the errno: what was written cannot be
// trusted after it, and the power cut drops it.
TEST_F(WBFileContentTest, AFailedSyncRaisesAndSyncsNothing) {
  // Pairs each kind of sync with the system call its exception must name under "API".
  const std::pair<const char*, std::function<void(WBFileContent&)>> syncs[] = {
      {"fdatasync", [](WBFileContent& f) { f.flush(); }},
      {"fsync", [](WBFileContent& f) { f.flushSynchronous(); }},
  };
  for (const auto& [api, sync] : syncs) {
    SCOPED_TRACE(api);
    // Written before the faulty calls are in place, so the power cut at the end leaves this text
    // alone and takes back only the unsynced addition. Rewriting it also gives the second turn a
    // fresh start.
    writeFile(file("synced"), "committed");
    FaultyFileCalls faulty;
    ScopedFileCalls guard(faulty);
    WBFileContentRef f = content("synced");
    f->openForUpdating();
    f->writeAtPosition(9, "+pending", 8);
    faulty.failSyncs(file("synced"), EIO);
    try {
      sync(*f);
      ADD_FAILURE() << "the failed sync was not raised";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::IO);
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), EIO);
      EXPECT_EQ(*e.details().at("API").string(), api);
      EXPECT_EQ(*e.details().at("Path").string(), file("synced"));
    }
    f->close();
    faulty.powerCut();
    EXPECT_EQ(readFile(file("synced")), "committed");
  }
}

TEST_F(WBFileContentTest, ExclusiveLockIsRefusedToAnotherProcess) {
  writeFile(file("locked"), "x");
  // A delegate whose two answers are set per case; nullopt leaves the decision to the volume.
  struct Choice : WBFileContentLockingDelegate {
    std::optional<bool> fileLocking, advisoryLocking;
    std::optional<bool> useFileLockingOnVolume(const WBVolumeInfo&) override { return fileLocking; }
    std::optional<bool> useAdvisoryLockingOnVolume(const WBVolumeInfo&) override { return advisoryLocking; }
  };
  struct Case {
    std::optional<bool> fileLocking, advisoryLocking;
    const char* refusal;  // nullptr: no lock is taken at all
  };
  // The refusal text tells which lock was taken: a conflict on the lock in the open call is
  // reported as a failed open, one on the record lock as a failed lock. With both answers false
  // the request is dropped and the second open succeeds.
  const Case cases[] = {{true, std::nullopt, "cannot open file"}, {false, true, "cannot lock file"}, {false, false, nullptr}};
  for (const Case& c : cases) {
    auto choice = std::make_shared<Choice>();
    choice->fileLocking = c.fileLocking;
    choice->advisoryLocking = c.advisoryLocking;
    WBFileContentRef holder = content("locked");
    holder->setLockingDelegate(choice);
    holder->open(O_RDWR | WBFileContent::kExclusiveLockRequest);
    EXPECT_EQ(holder->isLocked(), c.refusal != nullptr);
    // The child opens the file anew, and since locks belong to the open file description, that
    // open conflicts with the holder's. It exits with 1 for the expected refusal, 2 for another
    // failure and 0 when the open went through.
    int status = runInChild([&] {
      WBFileContentRef other = content("locked");
      other->setLockingDelegate(choice);
      try {
        other->open(O_RDWR | WBFileContent::kSharedLockRequest);
      } catch (const KLException& e) {
        bool expected = c.refusal && e.reason() == c.refusal && e.details().at("POSIXErr").intValue() == EWOULDBLOCK &&
                        !other->isOpen();
        return expected ? 1 : 2;
      }
      return 0;
    });
    EXPECT_EQ(status, c.refusal ? 1 : 0) << (c.refusal ? c.refusal : "no lock");
    holder->close();
    // Closed, the lock is gone.
    EXPECT_EQ(runInChild([&] {
                WBFileContentRef other = content("locked");
                other->setLockingDelegate(choice);
                // An exclusive request is the strictest probe, since a lock of either kind still
                // held would refuse it.
                other->open(O_RDWR | WBFileContent::kExclusiveLockRequest);
                return 0;
              }),
              0);
  }
}

TEST_F(WBFileContentTest, SwapExchangesFilesAndPaths) {
  writeFile(file("a"), "content of a");
  writeFile(file("b"), "content of b");
  WBFileContentRef a = content("a");
  WBFileContentRef b = content("b");
  a->openForReading();
  // Only one of the two is open, so the exchange is shown to work without a descriptor on the
  // other side.
  a->swapWith(*b);
  EXPECT_EQ(a->path(), file("b"));
  EXPECT_EQ(b->path(), file("a"));
  EXPECT_EQ(readFile(file("a")), "content of b");
  EXPECT_EQ(a->readWhole(), bytes("content of a"));  // the descriptor followed its file
  a->close();
}

TEST_F(WBFileContentTest, ZeroWriting) {
  WBFileContentRef f = content("zeros");
  f->openForUpdating();
  EXPECT_EQ(f->writeZerosAtPosition(0, 0), 0u);
  // A deadline that has already passed stops the run before its first write, so the answer is 0
  // and the file stays empty.
  auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(f->writeZerosAtPosition(0, 100, past), 0u);
  EXPECT_EQ(f->eof(), 0u);

  std::vector<uint8_t> ones(10, 1);
  f->writeAtPosition(0, ones.data(), ones.size());
  uint64_t length = 3 * 1024 * 1024;
  // Starts inside the ten ones: bytes 0 to 4 keep their value, 5 to 9 are overwritten, and the
  // file grows to 3145733 bytes.
  EXPECT_EQ(f->writeZerosAtPosition(5, length), length);
  EXPECT_EQ(f->eof(), 5 + length);
  EXPECT_TRUE(f->caching());  // turned back on after the large run
  std::vector<uint8_t> all = f->readWhole();
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 5, [](uint8_t b) { return b == 1; }));
  EXPECT_TRUE(std::all_of(all.begin() + 5, all.end(), [](uint8_t b) { return b == 0; }));

  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  // The third write fails, so the run breaks off midway; this needs a length that takes at least
  // three writes. Caching, turned off for large runs, must come back on this path too. The fault
  // names no file, so it also reaches a content opened before the guard.
  faulty.failWrite(3, EIO);
  KLException e = raised([&] { f->writeZerosAtPosition(0, length); });
  EXPECT_EQ(e.reason().rfind("problem writing zeros: ", 0), 0u) << e.reason();
  EXPECT_NE(e.reason().find("(Input/output error)"), std::string::npos) << e.reason();
  EXPECT_TRUE(f->caching());
  f->close();
}

TEST_F(WBFileContentTest, AutoDeleteOnlyWhenItWasOpen) {
  writeFile(file("temp"), "x");
  {
    WBFileContentRef unopened = content("temp");
    unopened->setAutoDelete(true);
    // Closing a content that was never opened must leave the file in place even with auto-delete
    // on; otherwise merely naming a file could remove it.
    unopened->close();
  }
  EXPECT_TRUE(std::filesystem::exists(file("temp")));
  WBFileContentRef opened = content("temp");
  opened->setAutoDelete(true);
  WBFileContentRef copy = opened->copy();
  EXPECT_TRUE(copy->autoDelete());
  EXPECT_EQ(copy->path(), opened->path());
  opened->openForReading();
  opened->close();
  EXPECT_FALSE(std::filesystem::exists(file("temp")));
}

TEST_F(WBFileContentTest, ContentPathsListCompanionsDepthFirst) {
  // A content with one fixed companion, enough to build a chain for the walk.
  struct WithCompanion : WBFileContent {
    WithCompanion(WBPathRef path, WBFileContentRef companion)
        : WBFileContent(std::move(path)), companion_(std::move(companion)) {}
    std::vector<WBFileContentRef> companionContent() const override { return {companion_}; }
    WBFileContentRef companion_;
  };
  auto inner = std::make_shared<WithCompanion>(WBPath::pathWithPath(file("c2")), content("c3"));
  // The outer object lives on the stack, so contentPaths() must work without shared ownership of
  // the object it is called on.
  WithCompanion outer(WBPath::pathWithPath(file("c1")), inner);
  std::vector<WBPathRef> paths = outer.contentPaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0]->path(), file("c1"));
  EXPECT_EQ(paths[1]->path(), file("c2"));
  EXPECT_EQ(paths[2]->path(), file("c3"));
}

TEST_F(WBFileContentTest, PhysicalPlacementAndExceptionDetail) {
  WBFileContentRef f = content("placed");
  f->openForUpdating();
  WBPhysicalAllocation empty = f->physicalAllocationAtPosition(0, 0);
  EXPECT_EQ(empty.deviceOffset, -1);
  EXPECT_EQ(empty.contiguousBytes, 0);

  std::vector<uint8_t> data(65536, 3);
  f->writeAtPosition(0, data.data(), data.size());
  // A file system may put off choosing device blocks until the data are written out, so the sync
  // comes before any question about their place.
  f->flushSynchronous();
  KLException e(KLException::Data, "bad data");
  e.setContent(f.get(), 100);
  EXPECT_EQ(e.details().at("Path").stringValue(), file("placed"));
  EXPECT_EQ(e.details().at("Position").unsignedValue(), 100u);
  // The detail is optional because not every file system can tell where its data lie. Where it is
  // present, it must agree with a direct query for the byte at 100.
  if (e.details().count("Physical Position")) {
    WBPhysicalAllocation at = f->physicalAllocationAtPosition(100, 101);
    EXPECT_EQ(e.details().at("Physical Position").intValue(), at.deviceOffset);
    EXPECT_GE(at.deviceOffset, 0);
  }
  EXPECT_GE(f->physicalSize(), 65536u);

  uint8_t* mapped = static_cast<uint8_t*>(f->map());
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(f->mappedSize(), 65536u);
  mapped[0] = 9;
  f->close();  // unmaps, writing the change back
  EXPECT_EQ(f->mapped(), nullptr);
  EXPECT_EQ(f->readWhole()[0], 9);
}

// File calls whose allocations of blocks (fallocate mode 0) fail with a chosen errno.
class RefusedAllocation : public RealFileCalls {
 public:
  explicit RefusedAllocation(int err) : err_(err) {}
  // Other modes pass through to the real call, so only plain reservations are refused. The count
  // lets a test prove that a reservation was really attempted.
  int fallocate(int fd, int mode, off_t position, off_t length) override {
    if (mode != 0) return RealFileCalls::fallocate(fd, mode, position, length);
    ++refused;
    errno = err_;
    return -1;
  }
  int refused = 0;

 private:
  int err_;
};

// A writable mapping reaches only blocks that exist: a store into a hole of a full volume
// would otherwise end the process with SIGBUS. The file is grown sparse (as the indexes
// grow theirs) with one written byte in its middle.
TEST_F(WBFileContentTest, WritableMappingReservesTheBlocksOfItsHolesFirst) {
  constexpr uint64_t kLength = 1 << 20;
  struct Case {
    const char* name;
    int refusal;  // 0: the real calls
    bool mapped;
  };
  // A volume that cannot allocate is no reason to refuse the mapping, since writing zeros reserves
  // the blocks as well. Lack of space or quota is: the mapping must fail with that errno.
  const Case cases[] = {{"allocation", 0, true},
                        {"no allocation on the volume: zeros written", EOPNOTSUPP, true},
                        {"full volume", ENOSPC, false},
                        {"quota", EDQUOT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WBFileContentRef f = content("sparse");
    f->openForUpdating();
    f->setEof(kLength);
    // A byte in the middle of the hole, at 524288, would be lost if the zeros were written over
    // the whole file instead of only its holes.
    f->writeAtPosition(kLength / 2, "x", 1);
    // An unusual position, so that reserving blocks through the shared position would be noticed.
    f->setPosition(3);
    // The kept fstat may date from before the file grew, so it is dropped before the allocated
    // size is judged.
    f->flushStat();
    if (f->physicalSize() >= kLength) {
      f->close();
      GTEST_SKIP() << "the volume holds no sparse files";
    }
    RefusedAllocation refusal(c.refusal);
    std::optional<ScopedFileCalls> scoped;
    // With a refusal of 0 the guard is never set up and the real calls stay in use.
    if (c.refusal != 0) scoped.emplace(refusal);
    if (c.mapped) {
      auto* bytes = static_cast<uint8_t*>(f->map());
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(bytes[kLength / 2], 'x');
      EXPECT_EQ(bytes[0], 0);
      f->flushStat();
      EXPECT_GE(f->physicalSize(), kLength);
      EXPECT_EQ(f->position(), 3u);
    } else {
      KLException e = raised([&] { f->map(); });
      EXPECT_EQ(e.name(), KLException::IO);
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), c.refusal) << e.description();
      EXPECT_EQ(e.details().at("API").stringValue(), "fallocate");
      EXPECT_EQ(f->mapped(), nullptr);
      EXPECT_GT(refusal.refused, 0);
    }
    // Restores the real calls before the close and the final reads; resetting an empty optional
    // does nothing.
    scoped.reset();
    f->close();
    EXPECT_EQ(f->readWhole().size(), kLength);
    EXPECT_EQ(f->readWhole()[kLength / 2], 'x');
    // The next case needs a file with holes again; one whose blocks are already reserved would end
    // the test at the skip above.
    std::filesystem::remove(file("sparse"));
  }
}

TEST_F(WBFileContentTest, TruncationAndPositioning) {
  WBFileContentRef f = content("trunc");
  f->openForUpdating();
  f->writeData("abcdefgh", 8);
  EXPECT_EQ(f->position(), 8u);
  // Three back from the end of eight bytes is 5, which then becomes the new length.
  EXPECT_EQ(f->setPosition(-3, SEEK_END), 5u);
  f->setEOFAtMark();
  EXPECT_EQ(f->eof(), 5u);
  KLException e = raised([&] { f->setPosition(-100, SEEK_SET); });
  EXPECT_EQ(e.reason(), "problem setting current position");
  EXPECT_EQ(e.details().at("whence").intValue(), SEEK_SET);
  f->close();
  EXPECT_EQ(readFile(file("trunc")), "abcde");
  // After the close there is no descriptor to truncate, so the call fails with EBADF instead of
  // falling back to the path.
  e = raised([&] { f->setEof(1); });
  EXPECT_EQ(e.reason(), "problem setting EOF");
  EXPECT_EQ(e.details().at("POSIXErr").intValue(), EBADF);
}

}  // namespace
}  // namespace kavrell
