/*
 * Drives a sweeper whose volumes, install command, clock and timer requests are all replaced, so a
 * test decides what is mounted, what time it is and how an install run ends. Each fixture test
 * mounts disks, then calls sweepAt, which moves the clock, fires the timer's target and waits for
 * the background queue to drain. Only after that wait are the recorded runs, the listing counts
 * and the listed volumes compared. The last test stands apart and asks the system's real mounted
 * volumes.
 */
#include "scheduler/SnapshotSweeper.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/testing/TestSupport.h"

namespace kavrell {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Mounted volumes by mount point, as the test says; counts how often snapshots are listed.
class StandInVolumes : public SnapshotSweepVolumes {
 public:
  struct Disk {
    std::string identity;
    bool takesSnapshots = true;
    size_t snapshots = 1;
    bool listingFails = false;
  };

  // Answers from the map as it is at the call, so a test unmounts a disk by erasing its entry and
  // changes one by writing to it; no notice is needed.
  std::optional<Volume> volumeMountedAt(const std::string& path) override {
    auto found = mounted.find(path);
    if (found == mounted.end()) return std::nullopt;
    return Volume{path, found->second.identity, found->second.takesSnapshots};
  }
  size_t snapshotCount(const Volume& volume) override {
    // Counted before the failure is thrown, so a listing that fails counts as well.
    ++listings[volume.path];
    const Disk& disk = mounted.at(volume.path);
    if (disk.listingFails) throw KLException(KLException::IO, "unable to list snapshots");
    return disk.snapshots;
  }

  std::map<std::string, Disk> mounted;
  std::map<std::string, int> listings;
};

// Keeps each install run's parameters; answers the failure it is given.
class RecordingRunner {
 public:
  // The install run comes in on the background queue while the test reads from its own thread,
  // hence the lock. The failure is set before the sweep starts.
  std::optional<KLException> run(const PlistDictionary& parameters) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(parameters);
    return failure;
  }
  // Answers a copy, so the caller compares without holding the lock.
  std::vector<PlistDictionary> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  std::optional<KLException> failure;

 private:
  std::mutex mutex_;
  std::vector<PlistDictionary> runs_;
};

PlistDictionary sweepOf(std::vector<std::string> paths, bool mountPoints) {
  PlistArray volumes(paths.begin(), paths.end());
  return {{"snap_vols", PlistValue(volumes)}, {"snap_dirs", PlistValue(mountPoints)}};
}

class SnapshotSweeperTest : public ::testing::Test {
 protected:
  SnapshotSweeperTest() {
    SnapshotSweeper::Environment environment;
    environment.volumes = volumes;
    environment.runInstall = [this](const PlistDictionary& parameters) { return runner.run(parameters); };
    environment.clock = [this] { return now; };
    environment.sweepSoon = [this](DispatchClock::duration delay) { sweepRequests.push_back(delay); };
    // The sweeper must use this same serial queue, or the wait in sweepAt would not cover its
    // install run.
    environment.background = background;
    sweeper = std::make_unique<SnapshotSweeper>(environment);
  }

  void mount(const std::string& path, StandInVolumes::Disk disk) {
    // The disk goes in before the notice, because the sweeper looks the volume up by its path.
    volumes->mounted[path] = disk;
    sweeper->volumeMounted(path);
  }
  // A sweep at that time, waited for to its end.
  void sweepAt(PlistDate when) {
    now = when;
    sweeper->sweepSnapshotsTime();
    // On a serial queue the empty block runs after whatever the sweep queued, so its return means
    // the install run has ended.
    background.sync([] {});
  }
  std::vector<std::string> listedPaths() const {
    std::vector<std::string> paths;
    for (const auto& listed : sweeper->snapshotSweepTimes()) paths.push_back(listed.volume.path);
    return paths;
  }
  bool logged(const std::string& classification, const std::string& message) {
    return log.logger()->text().find(classification + " " + message) != std::string::npos;
  }

  testing::SharedCaptureLogr log;
  std::shared_ptr<StandInVolumes> volumes = std::make_shared<StandInVolumes>();
  RecordingRunner runner;
  DispatchQueue background = DispatchQueue::serial("test.sweep");
  PlistDate start = std::chrono::system_clock::from_time_t(1700000000);
  PlistDate now = start;
  std::vector<DispatchClock::duration> sweepRequests;
  // Declared last and so destroyed first, while the runner, clock and request list its environment
  // reaches through this still exist.
  std::unique_ptr<SnapshotSweeper> sweeper;
};

TEST_F(SnapshotSweeperTest, VolumesThatTakeSnapshotsAndTheRootEnterOnce) {
  mount("/", {"root", false, 0});
  mount("/mnt/btrfs", {"btrfs"});
  mount("/mnt/ext4", {"ext4", false, 0});
  mount("/mnt/btrfs", {"btrfs"});
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/", "/mnt/btrfs"}));
  // Four mounts give two requests: the root and the first /mnt/btrfs. The ext4 disk does not
  // enter, and the second /mnt/btrfs is already listed.
  EXPECT_EQ(sweepRequests, (std::vector<DispatchClock::duration>(2, seconds(3))));

  // Mounted again where it can no longer take snapshots, it leaves the sweep.
  mount("/mnt/btrfs", {"btrfs", false, 0});
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/"}));
}

TEST_F(SnapshotSweeperTest, EachVolumeIsExaminedOnceADayAndMountPointsSweptDaily) {
  mount("/", {"root", false, 0});
  mount("/mnt/a", {"a", true, 2});
  sweepAt(start);
  // The root is examined too but holds 0 snapshots, so its path is left out of the run.
  EXPECT_EQ(runner.runs(), (std::vector<PlistDictionary>{sweepOf({"/mnt/a"}, true)}));
  EXPECT_TRUE(logged("Minutia", "Mounted volumes were checked for stale snapshots"));

  // Two hours on, only the volume mounted since then is examined.
  mount("/mnt/b", {"b", true, 1});
  sweepAt(start + hours(2));
  EXPECT_EQ(volumes->listings, (std::map<std::string, int>{{"/", 1}, {"/mnt/a", 1}, {"/mnt/b", 1}}));
  EXPECT_EQ(runner.runs().size(), 2u);
  EXPECT_EQ(runner.runs().back(), sweepOf({"/mnt/b"}, false));

  // At 24 h and 1 s the root and /mnt/a are past their day, while /mnt/b, examined at 2 h, is only
  // 22 h and 1 s old.
  sweepAt(start + hours(24) + seconds(1));
  EXPECT_EQ(runner.runs().size(), 3u);
  EXPECT_EQ(runner.runs().back(), sweepOf({"/mnt/a"}, true));
  EXPECT_EQ(volumes->listings, (std::map<std::string, int>{{"/", 2}, {"/mnt/a", 2}, {"/mnt/b", 1}}));
}

TEST_F(SnapshotSweeperTest, VolumeWithoutSnapshotsGivesNoSweep) {
  mount("/", {"root", false, 0});
  mount("/mnt/a", {"a", true, 0});
  sweepAt(start);
  // No run is started for the mount points alone, even though they have not been swept yet.
  EXPECT_TRUE(runner.runs().empty());
  for (const auto& listed : sweeper->snapshotSweepTimes()) EXPECT_EQ(listed.lastSweep, start) << listed.volume.path;
}

TEST_F(SnapshotSweeperTest, FailedSweepIsAWarning) {
  runner.failure = KLException("Process", "Failed to start privileged helper");
  mount("/mnt/a", {"a"});
  sweepAt(start);
  EXPECT_EQ(runner.runs().size(), 1u);
  EXPECT_TRUE(logged("Warning", "Failed to execute stale snapshot sweep"));
  EXPECT_FALSE(logged("Minutia", "Mounted volumes were checked for stale snapshots"));
}

TEST_F(SnapshotSweeperTest, UnmountedVolumeLeavesTheSweep) {
  mount("/mnt/a", {"a"});
  mount("/mnt/b", {"b"});
  sweepAt(start);
  volumes->mounted.erase("/mnt/a");
  sweepAt(start + hours(2));
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/mnt/b"}));

  // Another volume mounted where it was is a new volume, swept on its own day.
  mount("/mnt/a", {"other"});
  // Only 4 h after the first sweep, the new volume is due because its identity differs; /mnt/b is
  // not due.
  sweepAt(start + hours(4));
  EXPECT_EQ(runner.runs().back(), sweepOf({"/mnt/a"}, false));
}

TEST_F(SnapshotSweeperTest, VolumeWhoseSnapshotsCannotBeListedIsSkippedAlone) {
  mount("/mnt/a", {"a"});
  volumes->mounted["/mnt/a"].listingFails = true;
  mount("/mnt/b", {"b"});
  sweepAt(start);
  EXPECT_EQ(runner.runs(), (std::vector<PlistDictionary>{sweepOf({"/mnt/b"}, true)}));
  // The failed listing neither stops the loop before /mnt/b nor removes /mnt/a from the list.
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{"/mnt/a", "/mnt/b"}));
}

TEST(SnapshotSweepVolumesTest, MountedVolumesAreFoundAtTheirMountPointsOnly) {
  auto volumes = SnapshotSweepVolumes::mounted();
  auto root = volumes->volumeMountedAt("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  EXPECT_FALSE(root->identity.empty());
  // Whether the root takes snapshots depends on the machine, so the count is checked only where it
  // must be 0.
  if (!root->takesSnapshots) {
    EXPECT_EQ(volumes->snapshotCount(*root), 0u);
  }

  testing::TemporaryFolder folder("sweep-volumes");
  // An existing folder that is not itself a mount point must answer none, just like a missing
  // path.
  EXPECT_FALSE(volumes->volumeMountedAt(folder.path()));
  EXPECT_FALSE(volumes->volumeMountedAt(folder.at("missing")));
}

}  // namespace
}  // namespace kavrell
