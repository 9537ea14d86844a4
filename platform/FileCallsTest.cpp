/*
 * Checks the fault-injecting file calls against real files in a temporary folder. Most tests call
 * a local FaultyFileCalls directly: they arm a fault or make some writes, then compare return
 * values, errno and what is left on disk. Only the first test installs an object for the process.
 * Tests that end the process run their calls in a child, so the parent can check its exit status
 * and the files it left behind.
 */
#include "platform/FileCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// gtest builds a new fixture object for each test, and each test makes its own FaultyFileCalls, so
// counts and armed faults do not carry over.
class FileCallsTest : public ::testing::Test {
 protected:
  std::string file(const char* name) const { return folder_.at(name); }

  TemporaryFolder folder_{"filecalls"};
};

TEST_F(FileCallsTest, RealCallsAreInstalledByDefaultAndRestoredByTheGuard) {
  EXPECT_EQ(&FileCalls::current(), &FileCalls::real());
  FaultyFileCalls faulty;
  {
    ScopedFileCalls guard(faulty);
    EXPECT_EQ(&FileCalls::current(), &faulty);
  }
  // The guard puts back the pointer to the real object, not null; current() gives the same address
  // either way.
  EXPECT_EQ(&FileCalls::current(), &FileCalls::real());
}

TEST_F(FileCallsTest, FailsOnlyTheNthWriteWithTheChosenErrno) {
  FaultyFileCalls calls;
  int fd = calls.open(file("a").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Opening does not count as a write, so the number 2 means the second of the writes below.
  calls.failWrite(2, ENOSPC);
  EXPECT_EQ(calls.pwrite(fd, "one", 3, 0), 3);
  // Successful calls do not reset errno, so clearing it shows that the value checked next was set
  // by the refused write.
  errno = 0;
  EXPECT_EQ(calls.pwrite(fd, "two", 3, 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The third write passes because the single fault was used up. pwrite did not move the file
  // position, so these five bytes cover the earlier "one".
  EXPECT_EQ(calls.write(fd, "three", 5), 5);
  calls.close(fd);
  EXPECT_EQ(readFile(file("a")), "three");  // write() went to the shared position 0
}

TEST_F(FileCallsTest, FullDiskKeepsRefusingFromTheNthWrite) {
  FaultyFileCalls calls;
  int fd = calls.open(file("a").c_str(), O_RDWR | O_CREAT, 0644);
  // The threshold is write 1, and the refused writes bring the count to 3, so each of them is at
  // or past it.
  calls.failWritesFrom(1, EDQUOT);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls.pwrite(fd, "x", 1, i), -1);
    EXPECT_EQ(errno, EDQUOT);
  }
  // Clearing is what lets the fourth write through; the count itself goes on from 3.
  calls.clearFaults();
  EXPECT_EQ(calls.pwrite(fd, "x", 1, 0), 1);
  calls.close(fd);
}

TEST_F(FileCallsTest, ReadsTouchingTheBadRangeOfTheNamedFileFail) {
  { std::ofstream(file("bad")) << std::string(100, 'b'); }
  { std::ofstream(file("good")) << std::string(100, 'g'); }
  FaultyFileCalls calls;
  calls.failReads(file("bad"), 40, 10);
  int bad = calls.open(file("bad").c_str(), O_RDONLY, 0);
  int good = calls.open(file("good").c_str(), O_RDONLY, 0);
  char buffer[100];
  struct Case {
    off_t position;
    size_t length;
    bool fails;
  };
  // The bad bytes are 40 to 49. The cases end just before them, take in the first, take only the
  // last, start just after them, and span the whole range.
  for (Case c : {Case{0, 40, false}, Case{0, 41, true}, Case{49, 1, true}, Case{50, 50, false}, Case{30, 30, true}}) {
    errno = 0;
    ssize_t n = calls.pread(bad, buffer, c.length, c.position);
    EXPECT_EQ(n < 0, c.fails) << c.position << "+" << c.length;
    if (c.fails) {
      EXPECT_EQ(errno, EIO);
    }
    // The same range of the other file must still read in full, which shows that the fault is tied
    // to the path.
    EXPECT_EQ(calls.pread(good, buffer, c.length, c.position), static_cast<ssize_t>(c.length));
  }
  calls.close(bad);
  calls.close(good);
}

TEST_F(FileCallsTest, PowerCutDropsWhatWasWrittenSinceTheLastSync) {
  { std::ofstream(file("old")) << "original"; }
  FaultyFileCalls calls;
  int old = calls.open(file("old").c_str(), O_RDWR, 0);
  int made = calls.open(file("new").c_str(), O_RDWR | O_CREAT, 0644);
  int synced = calls.open(file("synced").c_str(), O_RDWR | O_CREAT, 0644);
  calls.pwrite(old, "CHANGED!", 8, 0);
  calls.pwrite(made, "unsynced", 8, 0);
  calls.pwrite(synced, "kept", 4, 0);
  calls.fdatasync(synced);
  // The sync made "kept" the shadow, so the file holds "keptlost" now and goes back to its first
  // four bytes.
  calls.pwrite(synced, "lost", 4, 4);

  calls.powerCut();

  // This file existed before its first open, so its shadow is the content found then, though it
  // was never synced here.
  EXPECT_EQ(readFile(file("old")), "original");
  EXPECT_FALSE(std::filesystem::exists(file("new")));
  EXPECT_EQ(readFile(file("synced")), "kept");
  for (int fd : {old, made, synced}) calls.close(fd);
}

TEST_F(FileCallsTest, SyncedContentFollowsRenameAndExchange) {
  FaultyFileCalls calls;
  for (const char* name : {"a", "b"}) {
    int fd = calls.open(file(name).c_str(), O_RDWR | O_CREAT, 0644);
    calls.pwrite(fd, name, 1, 0);
    calls.fsync(fd);
    calls.close(fd);
  }
  // After the exchange b holds "a" and a holds "b"; the rename then moves "b" on to c. Shadows
  // that stayed with their old names would bring a back and give b its old content.
  ASSERT_EQ(calls.exchange(file("a").c_str(), file("b").c_str()), 0);
  ASSERT_EQ(calls.rename(file("a").c_str(), file("c").c_str()), 0);
  calls.powerCut();
  EXPECT_EQ(readFile(file("b")), "a");
  EXPECT_EQ(readFile(file("c")), "b");
  EXPECT_FALSE(std::filesystem::exists(file("a")));
}

// Files made and renamed inside an open folder are known by the paths given, as those
// made by path are: the synced one keeps its content under its new name, the unsynced
// one goes, and a refused rename changes nothing.
TEST_F(FileCallsTest, CallsInsideAnOpenFolderKeepTheShadowsByPath) {
  FaultyFileCalls calls;
  // Opened past the faulty object, which therefore knows the files below only by the full paths
  // passed along.
  const int folder = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const char* name : {"synced", "unsynced"}) {
    int fd = calls.openAt(folder, name, file(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Four bytes of each name are written, so the contents are "sync" and "unsy".
    calls.pwrite(fd, name, 4, 0);
    if (name == std::string("synced")) calls.fsync(fd);
    calls.close(fd);
  }
  { std::ofstream(file("there")) << "there"; }
  // The target was made by a plain stream and has no shadow. If the refused rename moved the
  // shadow anyway, the later check of the final name would fail.
  EXPECT_EQ(calls.renameAt(folder, "synced", "there", RENAME_NOREPLACE, file("synced").c_str(), file("there").c_str()),
            -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(calls.renameAt(folder, "synced", "final", RENAME_NOREPLACE, file("synced").c_str(), file("final").c_str()),
            0);
  // Flags 0 allow replacing the target, which now carries the empty shadow of the unsynced file;
  // that is why the power cut removes it.
  ASSERT_EQ(calls.renameAt(folder, "unsynced", "there", 0, file("unsynced").c_str(), file("there").c_str()), 0);
  EXPECT_EQ(readFile(file("there")), "unsy");
  calls.powerCut();
  EXPECT_EQ(readFile(file("final")), "sync");
  EXPECT_FALSE(std::filesystem::exists(file("there"))) << "never synced: gone after the power cut";
  EXPECT_FALSE(std::filesystem::exists(file("synced")));

  int fd = calls.openAt(folder, "gone", file("gone").c_str(), O_RDWR | O_CREAT, 0600);
  // The sync gives the file a shadow with content. Without it the power cut would remove the name
  // anyway, and the check after unlinkAt would prove nothing.
  calls.fsync(fd);
  calls.close(fd);
  ASSERT_EQ(calls.unlinkAt(folder, "gone", file("gone").c_str()), 0);
  calls.powerCut();
  EXPECT_FALSE(std::filesystem::exists(file("gone"))) << "a removed file does not come back";
  ::close(folder);
}

// A failed sync leaves the file as unsynced as it was: the power cut still drops the
// write. Other files sync as before, and a folder opened elsewhere is known by its name.
TEST_F(FileCallsTest, ArmedSyncsFailWithTheChosenErrnoAndSyncNothing) {
  FaultyFileCalls calls;
  int failing = calls.open(file("failing").c_str(), O_RDWR | O_CREAT, 0644);
  int other = calls.open(file("other").c_str(), O_RDWR | O_CREAT, 0644);
  calls.pwrite(failing, "lost", 4, 0);
  calls.pwrite(other, "kept", 4, 0);
  calls.failSyncs(file("failing"), EIO);
  // The folder is opened below without the faulty object, so this fault is found through the name
  // the system gives its descriptor.
  calls.failSyncs(folder_.path(), ENOSPC);
  errno = 0;
  EXPECT_EQ(calls.fsync(failing), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(calls.fdatasync(failing), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(calls.fdatasync(other), 0);
  const int folder = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  errno = 0;
  EXPECT_EQ(calls.fsync(folder), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(folder);

  calls.powerCut();
  // Both syncs were refused, so the file still has the empty shadow of its creation and is
  // removed.
  EXPECT_FALSE(std::filesystem::exists(file("failing")));
  EXPECT_EQ(readFile(file("other")), "kept");
  calls.clearFaults();
  // The power cut removed the name, but the descriptor is still open and can be synced once the
  // fault is cleared.
  EXPECT_EQ(calls.fsync(failing), 0);
  for (int fd : {failing, other}) calls.close(fd);
}

TEST_F(FileCallsTest, NamedPointThrowsOnlyWhenArmed) {
  FaultyFileCalls calls;
  EXPECT_NO_THROW(calls.point("commit"));
  calls.stopAt("commit", FaultyFileCalls::StopAction::Throw);
  // Arming one name leaves other points alone.
  EXPECT_NO_THROW(calls.point("other"));
  EXPECT_THROW(calls.point("commit"), FaultInjected);
  FileCalls::real().point("commit");  // the real calls ignore points
}

TEST_F(FileCallsTest, KilledChildLeavesOnlyTheWritesBeforeTheChosenOne) {
  std::string path = file("crash");
  // The child has its own copy of memory, so the parent sees only the exit status and the file on
  // disk.
  int status = runInChild([&] {
    FaultyFileCalls calls;
    calls.killAtWrite(3);
    int fd = calls.open(path.c_str(), O_RDWR | O_CREAT, 0644);
    for (int i = 0; i < 5; ++i) calls.pwrite(fd, "x", 1, i);
    return 0;
  });
  ASSERT_EQ(status, 128 + SIGKILL);  // killed at the third write, not exited
  // Nothing was synced, yet the first two bytes remain: a kill does not drop what the kernel
  // already took, unlike the simulated power cut.
  EXPECT_EQ(readFile(path), "xx");
}

TEST_F(FileCallsTest, CountsAndRecordsOnlyMutatingCallsBelowTheWatchedFolder) {
  std::filesystem::create_directories(file("archive"));
  FaultyFileCalls calls;
  // The path is compared as spelled, so the files below are named by extending this same string.
  calls.watchFolder(file("archive"));
  calls.recordMutatingCalls();
  const std::string data = file("archive") + "/data", staged = file("archive") + "/staged";
  // These two calls change a file, but outside the watched folder, so they must be missing from
  // both the count and the record.
  int outside = calls.open(file("elsewhere").c_str(), O_RDWR | O_CREAT, 0644);
  calls.pwrite(outside, "x", 1, 0);
  int fd = calls.open(data.c_str(), O_RDWR | O_CREAT, 0644);  // 1: a creating open
  calls.pwrite(fd, "head", 4, 0);                             // 2
  char byte = 0;
  calls.pread(fd, &byte, 1, 0);  // reads are not counted
  calls.fdatasync(fd);           // 3
  calls.ftruncate(fd, 2);        // 4
  calls.close(fd);
  int reader = calls.open(data.c_str(), O_RDONLY, 0);  // opening without creating is not counted
  calls.close(reader);
  calls.rename(data.c_str(), staged.c_str());  // 5
  calls.unlink(staged.c_str());                // 6
  calls.close(outside);

  EXPECT_EQ(calls.mutatingCallCount(), 6u);
  using Kind = FaultyFileCalls::MutatingCall::Kind;
  // Index k holds call k + 1, so entry 1 is the write and entry 4 the rename.
  const auto recorded = calls.recordedCalls();
  ASSERT_EQ(recorded.size(), 6u);
  const Kind kinds[] = {Kind::Create, Kind::Write, Kind::Sync, Kind::Truncate, Kind::Rename, Kind::Unlink};
  for (size_t k = 0; k < recorded.size(); ++k) EXPECT_EQ(recorded[k].kind, kinds[k]) << "call " << k + 1;
  EXPECT_EQ(recorded[1].path, data);
  EXPECT_EQ(recorded[1].length, 4u);
  EXPECT_EQ(recorded[4].toPath, staged);
}

TEST_F(FileCallsTest, StoppedBeforeTheNthMutatingCallTheChildLeavesOnlyWhatCameBefore) {
  const std::string path = file("stopped");
  auto writeFiveBytesSyncingAfterTheSecond = [&](FaultyFileCalls::CallStop how) {
    return runInChild([&] {
      FaultyFileCalls calls;
      // The sixth call is the fourth write, which is not carried out, so three bytes have been
      // written by then and two of them synced.
      calls.stopBeforeMutatingCall(6, how);  // the create, two writes, the sync, one write
      int fd = calls.open(path.c_str(), O_RDWR | O_CREAT, 0644);
      for (int i = 0; i < 5; ++i) {
        calls.pwrite(fd, "x", 1, i);
        if (i == 1) calls.fdatasync(fd);
      }
      return 0;
    });
  };
  EXPECT_EQ(writeFiveBytesSyncingAfterTheSecond(FaultyFileCalls::CallStop::Kill), 128 + SIGKILL);
  EXPECT_EQ(readFile(path), "xxx");
  // The second run must start without the file. Left in place with "xxx", it would still hold
  // three bytes at the sync, and the power cut would restore those.
  std::filesystem::remove(path);
  EXPECT_EQ(writeFiveBytesSyncingAfterTheSecond(FaultyFileCalls::CallStop::PowerCut),
            FaultyFileCalls::kPowerCutExitStatus);
  EXPECT_EQ(readFile(path), "xx");  // the third byte was never synced
}

}  // namespace
}  // namespace kavrell
