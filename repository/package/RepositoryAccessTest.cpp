// Access to an archive: the counters of ".share" and ".lock" through every move of the
// transition table, conflicts, the repair cancellation, counters left by processes that
// died (proven stale by the operating-system lock, or by age), readers of folders they
// cannot write, pinging, and the distributed lock on ".semaphore".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/AccessFileFormat.h"
#include "repository/package/AccessSemaphore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/SaladFile.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Package = RepositoryPackage;
using testing::TemporaryFolder;

// The added modify bit decides the access: with it a repair takes mode 6 and counts in ".lock",
// without it the repair is a shared reader.
constexpr uint64_t kModifyingRepair = PreparationMode::kRepairWord | PreparationMode::kModify;

class RepositoryAccessTest : public testing::ArchiveFixture {
 protected:
  Package::Ref package() const { return Package::makeWithRepositoryPath(archivePath()); }
  // The returned package holds its mode and counter until close, so a test that drops the close
  // would leave the archive busy for its next steps.
  Package::Ref opened(uint64_t mode) const {
    auto p = package();
    p->prepareWithMode(mode);
    return p;
  }
  // Reads the file itself and not the package's idea of it, so a test sees what another process
  // would see. The fields count read-exclusive, read-shared and read-captured holders, then give
  // the capture generation.
  ShareCounters share() const {
    ShareCounters counters;
    SaladFile<ShareCounters>(WBFileContent::contentOfPath(pathOf(".share")), ShareCounters::recipe())
        .readValuesReporting(counters);
    return counters;
  }
  // The fields count holders of write-capture, write-exclusive and repair, in that order, which is
  // not the order of the mode numbers: write-exclusive is 4 and write-capture 5.
  LockCounters lock() const {
    LockCounters counters;
    SaladFile<LockCounters>(WBFileContent::contentOfPath(pathOf(".lock")), LockCounters::recipe())
        .readValuesReporting(counters);
    return counters;
  }
  void writeShare(const ShareCounters& counters) const {
    SaladFile<ShareCounters>(WBFileContent::contentOfPath(pathOf(".share")), ShareCounters::recipe())
        .writeValues(counters);
  }
  void writeLock(const LockCounters& counters) const {
    SaladFile<LockCounters>(WBFileContent::contentOfPath(pathOf(".lock")), LockCounters::recipe())
        .writeValues(counters);
  }
  // Moves both timestamps back without touching the content, so a test can make counters look
  // abandoned without waiting.
  void age(const std::string& name, int seconds) const {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, pathOf(name).c_str(), times, 0), 0);
  }
  // Uses the modification time, in whole seconds; -1 means the file is missing.
  double secondsSinceTouched(const std::string& name) const {
    struct stat st {};
    if (::stat(pathOf(name).c_str(), &st) != 0) return -1;
    return double(::time(nullptr) - st.st_mtim.tv_sec);
  }
};

// Hands back the exception so that callers can examine its reason, flags and details, not just the
// fact that the move failed.
KLException refusedMove(const Package::Ref& package, uint32_t mode) {
  return testing::raised([&] { package->changeAccessMode(mode); });
}

TEST_F(RepositoryAccessTest, ReadersShareAndTheLastOneRemovesTheFile) {
  auto a = package(), b = package();
  a->changeAccessMode(Package::kAccessReadShared);
  b->changeAccessMode(Package::kAccessReadShared);
  // Two packages in one process count as two holders, which is what lets these tests play several
  // processes without starting any.
  EXPECT_EQ(share(), (ShareCounters{0, 2, 0, 0}));
  EXPECT_FALSE(exists(".lock"));
  auto writer = package();
  auto e = refusedMove(writer, Package::kAccessWriteCapture);
  EXPECT_EQ(e.reason(), "another process is using this archive");
  EXPECT_TRUE(e.hasFlag(".Busy"));
  EXPECT_EQ(e.details().at("transition").stringValue(), "none -> write-capture");
  // A refused move must leave the mode as it was; otherwise the writer would later give back a
  // counter it never took.
  EXPECT_EQ(writer->accessMode(), Package::kAccessNone);
  a->changeAccessMode(Package::kAccessNone);
  // Leaving lowers the count from 2 to 1 and keeps the file, because `b` still depends on it.
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  b->changeAccessMode(Package::kAccessNone);
  EXPECT_FALSE(exists(".share"));
  // The semaphore guards just the moment of a move, so nothing of it may remain between moves.
  EXPECT_FALSE(exists(".semaphore"));
  writer->changeAccessMode(Package::kAccessWriteCapture);
  EXPECT_EQ(lock(), (LockCounters{1, 0, 0}));
  writer->changeAccessMode(Package::kAccessNone);
  EXPECT_FALSE(exists(".lock"));
}

TEST_F(RepositoryAccessTest, EachHeldModeRefusesItsConflicts) {
  // The first process holds `held`; a second asks for `wanted` from none.
  struct Case {
    uint32_t held, wanted;
    bool admitted;
  };
  // Rows are held mode, wanted mode, result, for every pair from 1 to 6. The table is not
  // symmetric: a repair in progress admits readers (6 then 1, 2 or 3), but a repair may not start
  // beside one (1, 2 or 3 then 6). Captured reading and write-exclusive go together in either
  // order.
  const Case cases[] = {
      {1, 1, true},  {1, 2, true},  {1, 3, false}, {1, 4, true},  {1, 5, false}, {1, 6, false},
      {2, 1, true},  {2, 2, true},  {2, 3, false}, {2, 4, false}, {2, 5, false}, {2, 6, false},
      {3, 1, false}, {3, 2, false}, {3, 3, false}, {3, 4, false}, {3, 5, false}, {3, 6, false},
      {4, 1, true},  {4, 2, false}, {4, 3, false}, {4, 4, false}, {4, 5, false}, {4, 6, false},
      {5, 1, false}, {5, 2, false}, {5, 3, false}, {5, 4, false}, {5, 5, false}, {5, 6, false},
      {6, 1, true},  {6, 2, true},  {6, 3, true},  {6, 4, false}, {6, 5, false}, {6, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " then " << c.wanted);
    auto first = package(), second = package();
    first->changeAccessMode(c.held);
    if (c.admitted) {
      second->changeAccessMode(c.wanted);
      EXPECT_EQ(second->accessMode(), c.wanted);
      second->changeAccessMode(0);
    } else {
      EXPECT_TRUE(refusedMove(second, c.wanted).hasFlag(".Busy"));
    }
    // Each round must end with both files gone, or its leftover counters would decide the next
    // pair.
    first->changeAccessMode(0);
    EXPECT_FALSE(exists(".share"));
    EXPECT_FALSE(exists(".lock"));
  }
}

TEST_F(RepositoryAccessTest, AWriteExclusiveLeavingBesideCapturedReadersAdvancesTheGeneration) {
  auto reader = package(), writer = package();
  reader->changeAccessMode(Package::kAccessReadCaptured);
  EXPECT_EQ(reader->accessCaptureVersion(), 0);
  writer->changeAccessMode(Package::kAccessWriteExclusive);
  // The writer is admitted beside the captured reader, and each is counted in its own file.
  EXPECT_EQ(lock(), (LockCounters{0, 1, 0}));
  writer->changeAccessMode(Package::kAccessNone);
  // The writer's leave raises the generation from 0 to 1 because a captured reader is still
  // counted. That number is how the reader's monitor learns of a new capture.
  EXPECT_EQ(share(), (ShareCounters{0, 0, 1, 1}));
  EXPECT_FALSE(exists(".lock"));
  // A later captured reader starts from the new generation.
  auto later = package();
  later->changeAccessMode(Package::kAccessReadCaptured);
  // A reader that arrives now takes generation 1 as its starting point, so the capture before its
  // time is not news to it.
  EXPECT_EQ(later->accessCaptureVersion(), 1);
  later->changeAccessMode(0);
  reader->changeAccessMode(0);
  // The file goes once no reader is counted, even though the generation in it is 1; the number
  // lasts only as long as there are readers to compare it.
  EXPECT_FALSE(exists(".share"));
}

TEST_F(RepositoryAccessTest, MovesBetweenReadingModesAndBetweenOtherModes) {
  auto p = package();
  p->changeAccessMode(Package::kAccessReadShared);
  // A direct move shifts the holder from one field to the other, {0,1,0,0} to {0,0,1,0}, with no
  // step through mode 0.
  p->changeAccessMode(Package::kAccessReadCaptured);
  EXPECT_EQ(share(), (ShareCounters{0, 0, 1, 0}));
  p->changeAccessMode(Package::kAccessReadShared);
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  // Any other move between two held modes changes no counter.
  p->changeAccessMode(Package::kAccessWriteCapture);
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  EXPECT_FALSE(exists(".lock"));
  EXPECT_EQ(p->accessMode(), Package::kAccessWriteCapture);
  // Leaving gives back what the current mode counts, and write-capture counts in ".lock". The
  // read-shared holder from before the move therefore stays in ".share", as the next line expects.
  p->changeAccessMode(Package::kAccessNone);
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  // Modes run from 0 to 6, so 7 is the first value out of range.
  EXPECT_THROW(p->changeAccessMode(7), KLException);
  EXPECT_EQ(Package::nameOfAccessMode(6), "repair");
}

TEST_F(RepositoryAccessTest, OpensTakeAndGiveBackTheirModes) {
  auto reader = opened(PreparationMode::kRestore);
  EXPECT_EQ(reader->accessMode(), Package::kAccessReadShared);
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  // Readers observe because a writer can take their access away or make a new capture; the writer
  // further down does not observe.
  EXPECT_TRUE(reader->observingAccessChanges());
  reader->close();
  EXPECT_FALSE(reader->observingAccessChanges());
  EXPECT_FALSE(exists(".share"));
  auto writer = opened(PreparationMode::captureWithDataHash());
  EXPECT_EQ(lock(), (LockCounters{1, 0, 0}));
  EXPECT_FALSE(writer->observingAccessChanges());
  writer->close();
  // A repair reads with read-shared access; one that modifies takes mode 6.
  auto readingRepair = opened(PreparationMode::kRepairWord);
  EXPECT_EQ(readingRepair->accessMode(), Package::kAccessReadShared);
  readingRepair->close();
  auto repair = opened(kModifyingRepair);
  EXPECT_EQ(repair->accessMode(), Package::kAccessRepair);
  EXPECT_EQ(lock(), (LockCounters{0, 0, 1}));
  repair->close();
  for (const char* name : {".share", ".lock", ".semaphore"}) EXPECT_FALSE(exists(name)) << name;
  // The ownership file stays after the close, unlike the counter files: what counts is the
  // operating-system lock on it, not its presence.
  EXPECT_TRUE(exists(".owner"));
}

TEST_F(RepositoryAccessTest, ARunningRepairTurnsTheBusyFailureIntoACancellation) {
  auto repair = opened(kModifyingRepair);
  auto writer = package();
  auto busy = testing::raised([&] { writer->prepareWithMode(PreparationMode::kCapture); });
  EXPECT_TRUE(busy.hasFlag(".Busy"));
  EXPECT_TRUE(busy.hasFlag(".Locked"));
  // Changes how the same conflict is reported, not its outcome: the writer is kept out either way.
  writer->setCancelIfRepairing(true);
  auto cancelled = testing::raised([&] { writer->prepareWithMode(PreparationMode::kCapture); });
  EXPECT_EQ(cancelled.name(), "Cancel");
  EXPECT_EQ(cancelled.reason(), "repair already in progress");
  // Neither failed attempt may disturb the counter of the repair that is still running.
  EXPECT_EQ(lock(), (LockCounters{0, 0, 1}));
  repair->close();
  // The object that was refused twice is used again, so a failed prepare must leave it ready for
  // another try.
  writer->prepareWithMode(PreparationMode::kCapture);
  writer->close();
}

TEST_F(RepositoryAccessTest, CountersOfProcessesKilledWhileHoldingTheArchiveDoNotKeepOthersOut) {
  testing::SharedCaptureLogr log;
  // Killed while holding: the operating-system lock dies with the process, the counters stay.
  auto dieHolding = [&](uint64_t mode) {
    // SIGKILL runs no destructor and no close, so the child cannot give back its counter. The 1 is
    // returned if the open throws, which keeps a failed setup from passing as a kill.
    return testing::runInChild([&] {
      try {
        auto p = Package::makeWithRepositoryPath(archivePath());
        p->prepareWithMode(mode);
        ::kill(::getpid(), SIGKILL);
      } catch (...) {
      }
      return 1;
    });
  };
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  ASSERT_EQ(dieHolding(PreparationMode::kRestore), 128 + SIGKILL);
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  // The writer gets the ownership lock exclusively, which proves that no reader is left, so the
  // count of 1 in ".share" is stale and the file is removed.
  auto writer = opened(PreparationMode::captureWithDataHash());
  EXPECT_EQ(lock(), (LockCounters{1, 0, 0}));
  EXPECT_FALSE(exists(".share"));
  writer->close();

  ASSERT_EQ(dieHolding(PreparationMode::captureWithDataHash()), 128 + SIGKILL);
  EXPECT_EQ(lock(), (LockCounters{1, 0, 0}));
  // A reader's shared lock proves that no writer is left.
  auto reader = opened(PreparationMode::kRestore);
  EXPECT_FALSE(exists(".lock"));
  EXPECT_EQ(share(), (ShareCounters{0, 1, 0, 0}));
  reader->close();
  EXPECT_NE(log.logger()->text().find("Broke stale lock file"), std::string::npos);
}

TEST_F(RepositoryAccessTest, OldCountersNoLockExplainsAreResetByTheFailingAttempt) {
  testing::SharedCaptureLogr log;
  // A read-exclusive holder takes no operating-system lock: only its age tells it is gone.
  writeShare({1, 0, 0, 0});
  auto reader = package();
  EXPECT_EQ(testing::raised([&] { reader->prepareWithMode(PreparationMode::kRestore); }).reason(),
            "another process is using this archive");
  // A fresh counter may belong to a living holder, so the refused attempt leaves it alone.
  EXPECT_TRUE(exists(".share"));
  // The extra 60 seconds put the file clearly past the age limit, whatever time the test itself
  // takes.
  age(".share", Package::kStaleLockFileSeconds + 60);
  // The attempt that finds the old counter still fails; it removes the file for the benefit of the
  // next one. A caller therefore has to try again, as the last prepare does.
  auto failing = testing::raised([&] { reader->prepareWithMode(PreparationMode::kRestore); });
  EXPECT_TRUE(failing.hasFlag(".Busy"));
  EXPECT_FALSE(exists(".share"));
  reader->prepareWithMode(PreparationMode::kRestore);
  reader->close();
  EXPECT_NE(log.logger()->text().find("Broke stale lock file"), std::string::npos);
}

TEST_F(RepositoryAccessTest, DamagedCounterFilesAreReportedUnlessNobodyElseCanHoldTheArchive) {
  testing::SharedCaptureLogr log;
  opened(PreparationMode::captureWithDataHash())->close();  // makes ".owner"
  // Three bytes, too short to hold the counters, so decoding fails part of the way through.
  testing::writeFile(pathOf(".lock"), std::string("\x00\x0b\x01", 3));
  auto reader = package();
  // A reader shares the ownership lock, so others may be using the archive, and it reports the
  // damage instead of overwriting the file.
  auto e = testing::raised([&] { reader->prepareWithMode(PreparationMode::kRestore); });
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  EXPECT_EQ(e.details().at("Path").stringValue(), pathOf(".lock"));
  // A writer holding ".owner" exclusively knows the file is nobody's.
  auto writer = opened(PreparationMode::captureWithDataHash());
  EXPECT_EQ(lock(), (LockCounters{1, 0, 0}));
  writer->close();
  EXPECT_FALSE(exists(".lock"));
}

TEST_F(RepositoryAccessTest, AReaderOfAFolderItCannotWriteTakesNoCounter) {
  // The process's identity is read once, so the superuser cannot drop its rights here.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  // Done while the folder is still writable, since the reader could not create the ownership file
  // afterwards.
  opened(PreparationMode::captureWithDataHash())->close();  // makes ".owner"
  ASSERT_EQ(::chmod(archivePath().c_str(), 0555), 0);
  auto reader = package();
  EXPECT_NO_THROW(reader->prepareWithMode(PreparationMode::kRestore));
  // The open succeeds, but no mode is held: with no counter written there is nothing to give back
  // at close. Other processes cannot see this reader in ".share".
  EXPECT_EQ(reader->accessMode(), Package::kAccessNone);
  EXPECT_FALSE(exists(".share"));
  reader->close();
  ::chmod(archivePath().c_str(), 0755);
}

TEST_F(RepositoryAccessTest, HoldersTouchTheirCounterFile) {
  auto writer = opened(PreparationMode::captureWithDataHash());
  age(".lock", 1000);
  writer->pingLockFileTime();
  // Starts from 1000 seconds and must end below 100, a margin wide enough for a slow machine.
  // Fresh timestamps keep a long-running holder from being taken for a dead one.
  EXPECT_LT(secondsSinceTouched(".lock"), 100);
  writer->close();
  // Pinging never makes a file a reset removed.
  auto reader = opened(PreparationMode::kRestore);
  reader->resetAccessMode();
  reader->changeAccessMode(Package::kAccessReadShared);
  ::unlink(pathOf(".share").c_str());
  // The reader still holds its mode, but its file has been removed. The ping may refresh a file
  // that exists and must not create one.
  reader->pingLockFileTime();
  EXPECT_FALSE(exists(".share"));
  reader->close();
}

TEST_F(RepositoryAccessTest, ChangesArePostedWithTheModesOthersMayTake) {
  std::vector<PlistDictionary> posted;
  // Moves made by a package are posted under the string "Repository", while the monitor's checks
  // use the package's address as the object, so this observer hears the moves.
  auto observer = NotificationCenter::defaultCenter().addObserver(
      "RepositoryAccessDidChange", NotificationObject(std::string("Repository")),
      [&](const Notification& n) { posted.push_back(n.userInfo); });
  auto reader = package();
  reader->changeAccessMode(Package::kAccessReadShared);
  reader->changeAccessMode(Package::kAccessNone);
  NotificationCenter::defaultCenter().removeObserver(observer);
  // One post per move. The vector is read straight after the moves, without a lock or a wait, so
  // the test relies on the posts arriving before changeAccessMode returns.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].at("RepositoryPath").stringValue(), archivePath());
  EXPECT_EQ(posted[0].at("AccessMode").intValue(), 2);
  // The list describes the state after the move: with one shared reader counted, mode 2 is what
  // remains. Once the reader has left, it grows to 2, 3, 5 and 6.
  EXPECT_EQ(posted[0].at("ProbablyModes"), PlistValue(PlistArray{PlistValue(2u)}));
  EXPECT_EQ(posted[1].at("ProbablyModes"),
            PlistValue(PlistArray{PlistValue(2u), PlistValue(3u), PlistValue(5u), PlistValue(6u)}));
}

TEST_F(RepositoryAccessTest, AFailedCounterFileLeavesTheArchiveFreeForTheNextAttempt) {
  testing::SharedCaptureLogr quiet;
  opened(PreparationMode::captureWithDataHash())->close();
  {
    // The faults are confined to this block, so the last open runs with the normal file calls
    // again.
    FaultyFileCalls faults;
    ScopedFileCalls installed(faults);
    faults.failWrite(1, ENOSPC);
    auto writer = package();
    auto e = testing::raised([&] { writer->prepareWithMode(PreparationMode::captureWithDataHash()); });
    EXPECT_EQ(testing::posixErr(e), ENOSPC);
    // The failure comes after the ownership file was taken, so both the mode and that file must be
    // given up. A lock kept here would shut out the next writer.
    EXPECT_EQ(writer->accessMode(), Package::kAccessNone);
    EXPECT_FALSE(writer->ownershipFile());
    writeLock({0, 0, 1});
    faults.clearFaults();
    // The content is valid this time, but reading it fails. Here an unreadable file is an error
    // with its path, unlike in the monitor's check, which counts it as zeros.
    faults.failReads(pathOf(".lock"), 0, 100, EIO);
    auto reader = package();
    auto unreadable = testing::raised([&] { reader->prepareWithMode(PreparationMode::kRestore); });
    EXPECT_EQ(testing::posixErr(unreadable), EIO);
    EXPECT_EQ(unreadable.details().at("Path").stringValue(), pathOf(".lock"));
  }
  ::unlink(pathOf(".lock").c_str());
  auto writer = opened(PreparationMode::captureWithDataHash());
  EXPECT_EQ(lock(), (LockCounters{1, 0, 0}));
  writer->close();
}

TEST_F(RepositoryAccessTest, RequestsForAccessArePostedInTheProcess) {
  PlistDictionary received;
  auto observer = NotificationCenter::defaultCenter().addObserver(
      "KLRequestAccess", NotificationObject(std::string("KLRepository")),
      [&](const Notification& n) { received = n.userInfo; });
  package()->fireRequestingAccessMode(Package::kAccessWriteCapture);
  NotificationCenter::defaultCenter().removeObserver(observer);
  // The mode is sent as its number, and 5 is write-capture.
  EXPECT_EQ(received.at("mode").intValue(), 5);
}

TEST(AccessSemaphoreTest, OneHolderAtATimeAndReleaseRemovesThePath) {
  TemporaryFolder folder;
  auto path = WBPath::pathWithPath(folder.at(".semaphore"));
  // Runs once with an operating-system lock on the file and once with the file's mere existence as
  // the lock; callers must see the same behaviour from both.
  for (bool fileLocks : {true, false}) {
    SCOPED_TRACE(fileLocks);
    AccessSemaphore first(path, fileLocks), second(path, fileLocks);
    EXPECT_TRUE(first.tryLock());
    EXPECT_FALSE(second.tryLock());
    first.unlock();
    EXPECT_FALSE(path->exists());
    // `second` still holds the lock when the round ends. The next round can lock the same path
    // because the destructor releases it.
    EXPECT_TRUE(second.tryLock());
  }
}

TEST(AccessSemaphoreTest, ALeftBehindLockIsBrokenAfterItsRetries) {
  TemporaryFolder folder;
  auto path = WBPath::pathWithPath(folder.at(".semaphore"));
  // Waits 1 ms between tries, breaks the lock after 3 retries and gives up after 5. The break has
  // to come before the limit, or lock would return false.
  AccessSemaphore::Timing quick{std::chrono::milliseconds(1), 3, 5};
  // Where files lock, a left-behind file is no lock at all.
  testing::writeFile(path->path(), "");
  AccessSemaphore flocked(path, true, quick);
  // The file exists but nobody has it locked, so the first try succeeds without any retry or
  // break.
  EXPECT_TRUE(flocked.tryLock());
  flocked.unlock();
  // Where they do not, the file is the lock: broken after three retries.
  testing::writeFile(path->path(), "");
  AccessSemaphore created(path, false, quick);
  EXPECT_TRUE(created.lock("test"));
  created.unlock();
  // A holder that never lets go: broken, then the new lock is not removed by its release.
  AccessSemaphore stuck(path, true, quick), waiting(path, true, quick);
  ASSERT_TRUE(stuck.tryLock());
  // Breaking replaces the file at the path, so `stuck` and `waiting` now both believe they hold
  // the lock, each on a different file.
  EXPECT_TRUE(waiting.lock("test"));
  // The late release has to notice that the file at the path is no longer its own; removing it
  // would let `third` in while `waiting` still holds the lock.
  stuck.unlock();
  EXPECT_TRUE(path->exists());
  AccessSemaphore third(path, true, quick);
  EXPECT_FALSE(third.tryLock());
  waiting.unlock();
  EXPECT_TRUE(third.tryLock());
}

TEST(AccessSemaphoreTest, GivesUpAfterItsRetriesWhenItCannotBreakTheLock) {
  TemporaryFolder folder;
  auto path = WBPath::pathWithPath(folder.at(".semaphore"));
  // The break would come after 1000 retries, but the limit is 4, so the limit is reached first and
  // the holder's lock stays intact.
  AccessSemaphore::Timing quick{std::chrono::milliseconds(1), 1000, 4};
  AccessSemaphore holder(path, false, quick), waiting(path, false, quick);
  ASSERT_TRUE(holder.tryLock());
  // Giving up is reported as false, not as an exception, so callers have to test the result before
  // they go on.
  EXPECT_FALSE(waiting.lock("test"));
}

}  // namespace
}  // namespace kavrell
