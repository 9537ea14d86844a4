/*
 * Tests the defragmenter's arithmetic on literal values and its file work on real files in
 * temporary folders. The rewrite tests share IndexFile, whose patterned bytes show whether a run
 * was moved, lost or damaged. Fault tests install a replacement set of file calls for one scope,
 * run rewriteRun inside it, and afterwards check which of the index and its staging copy still
 * holds the data. Where the result depends on the volume (extent mapping, cloning, relinking), a
 * test skips itself or accepts both outcomes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "status/ProcessDelegate.h"
#include "repository/package/ScribbleDefragmenter.h"
#include "repository/package/ScribbleFileController.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;
namespace D = ScribbleDefragmenter;

// Uses lstat, so a symbolic link counts by itself, even when its target is gone.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

std::string patterned(size_t length) {
  std::string text(length, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating, and i / 4096 shifts each
  // 4 KiB page by one: page 0 starts with 0, page 1 with 1. A page written to the wrong place
  // therefore shows up in a comparison.
  for (size_t i = 0; i < length; ++i) text[i] = char((i * 131 + i / 4096) & 0xFF);
  return text;
}

// An index file of patterned bytes, open for updating, and the place of its staging copy.
struct IndexFile {
  IndexFile() {
    writeFile(path, data);
    file = WBFileContent::contentOfPath(path);
    file->openForUpdating();
  }
  // Members are initialised in this order, before the constructor body runs: path and staging need
  // the folder, and the body needs path and data. The folder is also destroyed last, after the
  // open file.
  TemporaryFolder folder;
  const std::string path = folder.at("file_scribble.index");
  const std::string data = patterned(256 * 1024);
  const WBPathRef staging = WBPath::pathWithPath(folder.at("file_scribble_defrag.index"));
  WBFileContentRef file;
};

// The checkpoints do nothing, so a cancellation is noticed only by code that asks canceled().
class CancelingDelegate : public ProcessDelegate {
 public:
  bool canceled() override { return cancel; }
  void cancelCheckpoint() override {}
  void pauseCheckpoint() override {}
  void cancelOrPauseCheckpoint() override {}
  void uncancel() override { cancel = false; }
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override { return nullptr; }
  bool cancel = false;
};

// The expected values fit 600 seconds per fragment per MiB, held between 10 and 1800. 50 fragments
// in 100 MiB are 0.5 per MiB, so 300 seconds; 1 in 100 MiB would give 6 and is raised to 10; 1000
// in 100 MiB would give 6000 and is cut to 1800.
TEST(ScribbleDefragmenter, TimeBudgetFollowsFragmentsPerMebibyte) {
  constexpr uint64_t MiB = 1024 * 1024;
  struct Case {
    uint64_t fragments;
    uint64_t length;
    int64_t seconds;
  };
  for (const Case& c : {Case{50, 100 * MiB, 300}, Case{5, 100 * MiB, 30}, Case{1000, 100 * MiB, 1800},
                        Case{1, 100 * MiB, 10}, Case{40, MiB - 1, 1800}, Case{3, 2 * MiB + 5, 900}}) {
    EXPECT_EQ(D::timeBudgetSeconds(c.fragments, c.length), c.seconds) << c.fragments << " in " << c.length;
  }
}

TEST(ScribbleDefragmenter, LimitsAndGrowth) {
  EXPECT_EQ(D::maximumRun(65536), 65536);
  EXPECT_EQ(D::maximumRun(uint64_t(64) << 20), 8 << 20);
  EXPECT_LT(D::maximumRun(65536), D::kMinimumUsableRun);  // such a volume makes no passes

  constexpr uint64_t GiB = uint64_t(1) << 30;
  // The limit is inclusive: for 8 GiB exactly 2 GiB is enough and one byte less is not. For 64 GiB
  // the limit is 4 GiB, not the 16 GiB that the same quarter would give.
  EXPECT_FALSE(D::enoughFreeSpace(8 * GiB, 2 * GiB - 1));
  EXPECT_TRUE(D::enoughFreeSpace(8 * GiB, 2 * GiB));
  EXPECT_FALSE(D::enoughFreeSpace(64 * GiB, 4 * GiB - 1));
  EXPECT_TRUE(D::enoughFreeSpace(64 * GiB, 4 * GiB));

  // An empty list starts at 64 entries; the other values double, as 0x1FFFF to 0x3FFFE.
  EXPECT_EQ(D::grownFragmentCapacity(0), 64u);
  EXPECT_EQ(D::grownFragmentCapacity(64), 128u);
  EXPECT_EQ(D::grownFragmentCapacity(0x1FFFF), 0x3FFFEu);
  EXPECT_EQ(D::grownFragmentCapacity(0x20000), 0x40000u);
}

TEST(ScribbleDefragmenter, RunsAreSmallScatteredStretchesWorstFirst) {
  std::vector<ScribbleFragment> fragments;
  int64_t position = 0;
  // Each extent starts where the previous one ended, so the list covers the file without gaps.
  auto add = [&](int64_t length, int64_t distance) {
    fragments.push_back({position, length, distance});
    position += length;
  };
  // The unknown distance of -1 must add nothing: run A's sum is 19 * 10 = 190, not 189.
  add(4096, -1);                               // first extent: starts a run
  for (int i = 0; i < 19; ++i) add(4096, 10);  // run A: 20 fragments, distance 190
  add(1 << 20, 5);                             // large: ends run A and is skipped
  add(4096, 7);                                // after the large one: starts run B
  for (int i = 0; i < 19; ++i) add(4096, 1000);  // run B: distance 19007
  add(65536, 3);                               // ends run B; the walk goes on after it
  add(4096, 1);
  add(4096, 1);                                // run C: 8 KiB, too short

  // Fragments above 8192 bytes break a run, and runs shorter than 65536 bytes are dropped. A and B
  // are 20 * 4096 = 81920 bytes each, C only 8192.
  std::vector<ScribbleRun> runs = D::collectRuns(fragments, 8192, 65536);
  ASSERT_EQ(runs.size(), 2u);
  // Run B comes first although it lies later in the file, because its distance sum of 19007
  // exceeds run A's 190.
  EXPECT_EQ(runs[0].position, 20 * 4096 + (1 << 20));
  EXPECT_EQ(runs[0].count, 20u);
  EXPECT_EQ(runs[0].length, 20 * 4096);
  EXPECT_EQ(runs[0].distanceSum, 7u + 19u * 1000u);
  EXPECT_EQ(runs[1].position, 0);
  EXPECT_EQ(runs[1].distanceSum, 190u);

  EXPECT_TRUE(D::collectRuns(fragments, 2048, 65536).empty());  // every fragment above the threshold
  // A minimum of 81921 bytes is one more than runs A and B have, so neither is kept.
  EXPECT_EQ(D::collectRuns(fragments, 8192, 20 * 4096 + 1).size(), 0u);
}

TEST(ScribbleDefragmenter, FragmentListFollowsTheExtentsAndDropsTheTail) {
  TemporaryFolder folder;
  // Data, a hole, data: at least three extents whatever the volume.
  std::string data = patterned(1 << 20);
  {
    auto content = WBFileContent::contentOfPath(folder.at("file_scribble.index"));
    content->openForUpdating();
    content->writeAtPosition(0, data.data(), 256 * 1024);
    content->writeAtPosition(768 * 1024, data.data(), 256 * 1024);
    content->flush();
    content->close();
  }
  // The controller derives file_scribble.index from this name, which is the file written above.
  auto controller = ScribbleFileController::make("file.index", WBPath::pathWithPath(folder.path()));
  try {
    controller->buildFragmentList();
  } catch (const KLException& e) {
    GTEST_SKIP() << "the volume cannot map extents: " << e.what();
  }
  ASSERT_GE(controller->fragCount(), 3u);
  EXPECT_EQ(controller->fragCount(), controller->frags().size());
  EXPECT_GE(controller->fragSize(), 64u);
  int64_t end = 0;
  bool sawHole = false;
  for (const ScribbleFragment& f : controller->frags()) {
    // A fragment must begin exactly where the last one ended, so gaps and overlaps both fail, and
    // holes have to be listed too.
    EXPECT_EQ(f.position, end);
    end += f.length;
    if (f.position >= 256 * 1024 && f.position < 768 * 1024) sawHole = sawHole || f.distance < 0;
  }
  EXPECT_EQ(end, 1 << 20);
  EXPECT_TRUE(sawHole);

  controller->refreshSimpleFragmentList();
  ASSERT_FALSE(controller->frags().empty());
  const ScribbleFragment& last = controller->frags().back();
  EXPECT_LT(last.position + last.length, (1 << 20) - 2 * 4096 + 1);
}

TEST(ScribbleDefragmenter, RewrittenRunKeepsItsBytes) {
  IndexFile index;
  // The run of 32 fragments of 4 KiB leaves 64 KiB untouched on either side, so writing outside it
  // would be noticed as well.
  D::rewriteRun(*index.file, ScribbleRun{64 * 1024, 128 * 1024, 0, 32}, index.staging);
  index.file->close();
  EXPECT_EQ(readFile(index.path), index.data);
  EXPECT_FALSE(exists(index.staging->cPath()));
}

TEST(ScribbleDefragmenter, FailedWriteBackLeavesTheBytesInASyncedCopy) {
  IndexFile index;
  ScribbleRun run{64 * 1024, 128 * 1024, 0, 32};
  FaultyFileCalls calls;
  {
    ScopedFileCalls scoped(calls);
    calls.failWrite(2, EIO);  // the staging copy is write 1, the write-back write 2
    try {
      D::rewriteRun(*index.file, run, index.staging);
      // A volume that relinks never writes back.
      EXPECT_EQ(readFile(index.path), index.data);
      return;
    } catch (const KLException& e) {
      // The exception names the copy, so that a caller can find the bytes that no longer have to
      // be in the index.
      EXPECT_EQ(*e.details().at("Copy").string(), index.staging->cPath());
    }
    calls.powerCut();  // what survives: the synced copy
  }
  index.file->close();
  // The copy holds only the run, starting at its own offset 0, hence the comparison with a slice
  // of the data.
  EXPECT_EQ(readFile(index.staging->cPath()), index.data.substr(64 * 1024, 128 * 1024));
}

TEST(ScribbleDefragmenter, FailedHolePunchChangesNothing) {
  IndexFile index;
  FaultyFileCalls calls;
  {
    ScopedFileCalls scoped(calls);
    calls.failWritesFrom(2, ENOSPC);  // allocations fail from the punch on
    try {
      D::rewriteRun(*index.file, ScribbleRun{0, 64 * 1024, 0, 16}, index.staging);
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "hole punch failed");
      EXPECT_EQ(e.details().at("Length").intValue(), 64 * 1024);
    }
  }
  index.file->close();
  EXPECT_EQ(readFile(index.path), index.data);
  // The index still has all its bytes, so here the copy is not kept, unlike after a failed
  // write-back.
  EXPECT_FALSE(exists(index.staging->cPath()));
}

// Fails every data sync and counts the hole punches it lets through.
class FailingSyncCalls : public FaultyFileCalls {
 public:
  int fdatasync(int) override {
    // Sets errno as the real call does; the test expects this EIO in the exception.
    errno = EIO;
    return -1;
  }
  int fallocate(int fd, int mode, off_t position, off_t length) override {
    if (mode & FALLOC_FL_PUNCH_HOLE) ++punches;
    return FaultyFileCalls::fallocate(fd, mode, position, length);
  }
  int punches = 0;
};

TEST(ScribbleDefragmenter, FailedSyncOfTheCopyStopsBeforeAnyBlockIsReleased) {
  IndexFile index;
  FailingSyncCalls calls;
  {
    ScopedFileCalls scoped(calls);
    try {
      D::rewriteRun(*index.file, ScribbleRun{64 * 1024, 128 * 1024, 0, 32}, index.staging);
      ADD_FAILURE() << "a copy that was never synced was used";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "problem flushing file");
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), EIO);
    }
    // Punching releases the index's own blocks, so it must wait until the copy is known to be on
    // the device.
    EXPECT_EQ(calls.punches, 0);
  }
  index.file->close();
  EXPECT_EQ(readFile(index.path), index.data);
  EXPECT_FALSE(exists(index.staging->cPath()));
}

TEST(ScribbleDefragmenter, OnlyLargeCopiedScribblesOnCloningVolumesAreCandidates) {
  TemporaryFolder folder;
  auto controller = ScribbleFileController::make("file.index", WBPath::pathWithPath(folder.path()));
  writeFile(folder.at("file_scribble.index"), std::string(65537, 'x'));
  bool clones = WBVolumeInfo::volumeInfoForPath(folder.path())->hasFileCloning();
  EXPECT_EQ(controller->defragCandidate(), clones);
  auto cancelled = std::make_shared<CancelingDelegate>();
  cancelled->cancel = true;
  controller->defragScribbleWithProgress(cancelled);  // nothing to do
  EXPECT_EQ(readFile(folder.at("file_scribble.index")), std::string(65537, 'x'));
  if (!clones) GTEST_SKIP() << "the volume cannot clone files";
  // Exactly 65536 bytes is still too small; the 65537 used above is the first size that qualifies.
  writeFile(folder.at("file_scribble.index"), std::string(65536, 'x'));
  EXPECT_FALSE(controller->defragCandidate());
  controller->setNoCopy(true);
  // The size qualifies again, so only the no-copy setting can turn the file down.
  writeFile(folder.at("file_scribble.index"), std::string(65537, 'x'));
  EXPECT_FALSE(controller->defragCandidate());
}

}  // namespace
}  // namespace kavrell
