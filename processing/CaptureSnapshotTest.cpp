/*
 * Exercises CaptureSnapshot at two levels. The first tests work on an ordinary temporary folder,
 * where taking, mounting or deleting a snapshot is expected to fail and the point is what is
 * answered, logged and left on disk. The last test mounts a btrfs image and follows one snapshot
 * from being taken, through mounting and path translation, to its deletion by the last client. The
 * fixture redirects the base folder for mounts, which is static state of CaptureSnapshot, and puts
 * it back afterwards together with the preference the tests change.
 */
#include "processing/CaptureSnapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "foundation/WBDirectory.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Snapshots.h"
#include "processing/testing/BtrfsImage.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::exists;
using testing::occurrences;

// The on/off preference is written and cleared under this domain; clearing it under another would
// leave the switch set for the next test.
constexpr const char* kHelperDomain = "com.kavrell.helper";

// Keeps the order of the input, since the stale-folder test checks entries by position.
std::vector<std::string> pathsOf(const std::vector<std::shared_ptr<WBDirectory>>& folders) {
  std::vector<std::string> paths;
  for (const auto& folder : folders) paths.push_back(folder->path());
  return paths;
}

// Unmounts when it goes out of scope; an empty path means nothing was mounted. MNT_DETACH takes
// the mount out of the tree even while something below it is still open, so a failed test does not
// leave it behind. Set the path only after the mount has succeeded.
struct ScopedUnmount {
  std::string path;
  ~ScopedUnmount() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

// Mount folders go below a temporary base folder.
class CaptureSnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kavrell::testing::usePrivateUserLibrary();  // this suite changes preferences
  }
  // The mount folder itself is not created here, so a test that needs it beforehand makes it with
  // the mode it wants.
  void SetUp() override { CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{base_.path()}); }
  // Runs after a failed ASSERT or a skip too, so neither the base folder nor the preference
  // carries over into the next test. The empty PlistValue clears the setting rather than turning
  // it off.
  void TearDown() override {
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::nullopt);
    WBUserPreferences::sharedPreferences()->setValue(PlistValue(), CaptureSnapshot::kCaptureSnapshotKey, kHelperDomain);
  }
  std::string mountFolder() const { return base_.at(CaptureSnapshot::kMountFolderName); }

  // Two separate folders: mount folders go below base_, while live_ stands for the data to be
  // captured.
  TemporaryFolder base_{"snapshot-base"};
  TemporaryFolder live_{"snapshot-live"};
};

TEST_F(CaptureSnapshotTest, SnapshotNamesCarryThePrefixTheProcessAndTheTime) {
  std::string name = CaptureSnapshot::snapshotNameWithPrefix(CaptureSnapshot::kCapturePrefix);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(name, parts, std::regex(R"(com\.kavrell\.capture\.(\d+)\.(\d+))"))) << name;
  EXPECT_EQ(std::stoul(parts[1]), unsigned(getpid()));
  // The last part of the name counts seconds from a reference 978307200 seconds after the Unix
  // epoch: at Unix time 978307260 it would be 60. The tolerance of 5 allows for the clock moving
  // on between making the name and reading the time.
  int64_t sinceReference = int64_t(time(nullptr)) - 978307200;
  EXPECT_NEAR(double(std::stoll(parts[2])), double(sinceReference), 5.0);
}

TEST_F(CaptureSnapshotTest, NoSnapshotIsTakenWhenTurnedOffOrWhereTheVolumeCannotTakeOne) {
  auto volume = WBVolumeInfo::volumeInfoForPath(live_.path());
  ASSERT_TRUE(volume);
  WBUserPreferences::sharedPreferences()->setValue(PlistValue(false), CaptureSnapshot::kCaptureSnapshotKey,
                                                   kHelperDomain);
  EXPECT_FALSE(CaptureSnapshot::takeSnapshotsOfVolumes({volume}, CaptureSnapshot::kCapturePrefix));
  // Clears the switch again, or the second half would pass because of the preference and never
  // reach the question of what the volume can do.
  WBUserPreferences::sharedPreferences()->setValue(PlistValue(), CaptureSnapshot::kCaptureSnapshotKey, kHelperDomain);
  // On a volume that does take snapshots the call below would make a real one. The check with the
  // preference off has already run by then.
  if (CaptureSnapshot::canSnapshotVolume(*volume)) GTEST_SKIP() << "the temporary folder takes snapshots here";
  SharedCaptureLogr capture;
  // A null entry in the list is tolerated, and a volume that cannot take snapshots is passed over
  // without a word in the log.
  EXPECT_FALSE(CaptureSnapshot::takeSnapshotsOfVolumes({volume, nullptr}, CaptureSnapshot::kCapturePrefix));
  EXPECT_EQ(capture.logger()->text().find("snapshot"), std::string::npos) << capture.logger()->text();
}

// A snapshot whose mount fails must not hand out paths into its empty mount folder: the
// capture would see an empty volume.
TEST_F(CaptureSnapshotTest, ASnapshotThatCannotBeMountedTranslatesNothing) {
  auto volume = WBVolumeInfo::volumeInfoForPath(live_.path());
  if (volume->hasSnapshots()) GTEST_SKIP() << "the temporary folder takes snapshots here";
  testing::writeFile(live_.at("file"), "live");
  // The object is built from a name alone; nothing in this test makes such a snapshot on the
  // volume, so the mount has nothing to attach.
  CaptureSnapshot snapshot(volume, "com.kavrell.capture.1.1");
  snapshot.lockForClient(CaptureSnapshot::kCaptureClient);
  SharedCaptureLogr capture;
  snapshot.mount();
  // The count of one log line below proves that the second call does not try again.
  snapshot.mount();  // one attempt only
  EXPECT_FALSE(snapshot.mountedVolume());
  EXPECT_FALSE(snapshot.translate(*WBPath::pathWithPath(live_.at("file"))));
  // The root of the volume must not translate either, or a capture would start in the empty mount
  // folder.
  EXPECT_FALSE(snapshot.translate(*volume->pathObject()));
  EXPECT_EQ(occurrences(capture.logger()->text(), "Unable to mount snapshot of volume"), 1u)
      << capture.logger()->text();
  ASSERT_TRUE(exists(mountFolder()));
  EXPECT_TRUE(fs::is_empty(mountFolder())) << "the unused mount folder is removed";
}

TEST_F(CaptureSnapshotTest, TheLastClientCarriesOutAPendingDestroy) {
  auto volume = WBVolumeInfo::volumeInfoForPath(live_.path());
  // The outcome depends on the deletion failing, which is expected only on a volume without
  // snapshots.
  if (volume->hasSnapshots()) GTEST_SKIP() << "the temporary folder takes snapshots here";
  CaptureSnapshot snapshot(volume, "com.kavrell.capture.1.1");
  snapshot.lockForClient(CaptureSnapshot::kCaptureClient);
  snapshot.lockForClient(CaptureSnapshot::kEstimateClient);
  SharedCaptureLogr capture;
  // The estimate client still holds its lock, so this only records the request: no deletion is
  // tried, and the log stays free of its failure message.
  snapshot.destroyForClient(CaptureSnapshot::kCaptureClient);
  EXPECT_TRUE(snapshot.destroyRequested());
  EXPECT_EQ(capture.logger()->text().find("Unable to delete snapshot"), std::string::npos);
  snapshot.unlockForClient(CaptureSnapshot::kEstimateClient);
  // The request is used up by the attempt, even though the deletion itself fails.
  EXPECT_FALSE(snapshot.destroyRequested());
  // Deleting fails on this volume: logged, and the name stays.
  EXPECT_EQ(occurrences(capture.logger()->text(), "Unable to delete snapshot of volume"), 1u)
      << capture.logger()->text();
  EXPECT_TRUE(snapshot.exists());
}

TEST_F(CaptureSnapshotTest, EachSnapshotGetsAMountFolderOfItsOwn) {
  auto volume = WBVolumeInfo::volumeInfoForPath(live_.path());
  ASSERT_EQ(mkdir(mountFolder().c_str(), 0755), 0);
  // The name "0" is taken in advance, so a new mount folder has to get another name instead of
  // adopting a folder it did not make.
  ASSERT_EQ(mkdir((mountFolder() + "/0").c_str(), 0755), 0);
  CaptureSnapshot first(volume, "first");
  CaptureSnapshot second(volume, "second");
  auto a = first.mountDirectory();
  auto b = second.mountDirectory();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Compares the shared pointers, so a repeated call must hand back the same object and not merely
  // an equal path.
  EXPECT_EQ(first.mountDirectory(), a) << "made once";
  for (const auto& folder : {a, b}) {
    EXPECT_EQ(fs::path(folder->path()).parent_path().string(), mountFolder());
    EXPECT_TRUE(std::regex_match(fs::path(folder->path()).filename().string(), std::regex("[0-9a-f]+")));
    EXPECT_NE(fs::path(folder->path()).filename().string(), "0");
  }
  EXPECT_NE(a->path(), b->path());
}

TEST_F(CaptureSnapshotTest, AMountFolderThatOthersMayWriteIsNeverUsed) {
  auto volume = WBVolumeInfo::volumeInfoForPath(live_.path());
  ASSERT_EQ(mkdir(mountFolder().c_str(), 0755), 0);
  // The mode is set separately because mkdir's mode is cut by the umask: with a umask of 022,
  // asking for 0777 gives 0755, the mode the previous test shows to be accepted.
  ASSERT_EQ(chmod(mountFolder().c_str(), 0777), 0);
  CaptureSnapshot snapshot(volume, "planted");
  SharedCaptureLogr capture;
  EXPECT_FALSE(snapshot.mountDirectory());
  EXPECT_TRUE(fs::is_empty(mountFolder()));
  EXPECT_NE(capture.logger()->text().find("Unable to create mountpoint for snapshot planted on volume"),
            std::string::npos)
      << capture.logger()->text();
}

TEST_F(CaptureSnapshotTest, StaleMountFoldersAreListedUnlessInUse) {
  TemporaryFolder busyBase("snapshot-busy-base");
  const std::string idle = mountFolder();
  const std::string busy = busyBase.at(CaptureSnapshot::kMountFolderName);
  for (const auto& folder : {idle + "/a", idle + "/b", busy + "/c", busy + "/d"}) fs::create_directories(folder);
  // A plain file among the mount folders must not turn up in the list.
  testing::writeFile(idle + "/not-a-folder", "x");
  ScopedUnmount mounted;
  // A bind mount makes busy/c a mount point in use without needing another file system. It takes
  // privileges, so a failure is remembered and only the last check depends on it.
  bool haveMount = mount(live_.path().c_str(), (busy + "/c").c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (haveMount) mounted.path = busy + "/c";

  TemporaryFolder empty("snapshot-empty-base");  // no mount folder at all
  auto stale = pathsOf(CaptureSnapshot::staleSnapshotMountPointsIn(
      {WBDirectory::directoryWithPath(base_.path()), WBDirectory::directoryWithPath(busyBase.path()),
       WBDirectory::directoryWithPath(empty.path())}));
  ASSERT_GE(stale.size(), 3u);
  // The order of "a" and "b" is left open, so the two are compared as a set; only their place
  // before the parent folder is fixed.
  std::set<std::string> firstTwo(stale.begin(), stale.begin() + 2);
  EXPECT_EQ(firstTwo, (std::set<std::string>{idle + "/a", idle + "/b"}));
  EXPECT_EQ(stale[2], idle) << "the folder itself comes after its subfolders";
  if (!haveMount) GTEST_SKIP() << "cannot make mounts here";
  // With busy/c mounted the full list is idle/a, idle/b, idle, busy/d. The busy folder itself is
  // missing because it still holds a mount in use, and the base without a mount folder adds
  // nothing.
  EXPECT_EQ(std::vector<std::string>(stale.begin() + 3, stale.end()), std::vector<std::string>{busy + "/d"});
}

// ---- On a real btrfs volume (a loop-mounted image; root and mkfs.btrfs needed) ----

class BtrfsSnapshotTest : public CaptureSnapshotTest {
 protected:
  void SetUp() override {
    // The base class redirects the mount folders first; its TearDown undoes that even when the
    // image cannot be mounted and the test is skipped.
    CaptureSnapshotTest::SetUp();
    volumePath_ = image_.at("volume");
    // Answers the reason for a failure as text; an empty string means the image is mounted.
    const std::string why = testing::mountBtrfsImage(image_.at("btrfs.img"), volumePath_);
    if (!why.empty()) GTEST_SKIP() << why;
    mounted_.path = volumePath_;
    volume_ = WBVolumeInfo::volumeInfoForPath(volumePath_);
    ASSERT_TRUE(volume_ && volume_->hasSnapshots());
  }
  void TearDown() override {
    CaptureSnapshotTest::TearDown();
  }
  // A subvolume inside the volume, as a user would make one.
  void makeSubvolume(const std::string& name) {
    // The ioctl goes to a descriptor of the folder that is to hold the subvolume, and the
    // arguments carry only the new name, not a path.
    int fd = open(volumePath_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct btrfs_ioctl_vol_args args {};
    // The structure starts zeroed and the last byte is never written, so the name stays terminated
    // even if it is cut.
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    int result = ioctl(fd, BTRFS_IOC_SUBVOL_CREATE, &args);
    close(fd);
    ASSERT_EQ(result, 0) << strerror(errno);
  }
  std::string at(const std::string& name) const { return volumePath_ + "/" + name; }

  TemporaryFolder image_{"snapshot-image"};
  std::string volumePath_;
  ScopedUnmount mounted_;  // declared after the image folder: unmounted before it is removed
  std::shared_ptr<WBVolumeInfo> volume_;
};

TEST_F(BtrfsSnapshotTest, ACaptureReadsAFrozenReadOnlyImageAndNestedSubvolumesLive) {
  fs::create_directories(at("docs"));
  testing::writeFile(at("docs/note.txt"), "before");
  makeSubvolume("nested");
  testing::writeFile(at("nested/inner.txt"), "inner");

  // An older snapshot of the volume, as another capture left it.
  volume_->createSnapshot("older");

  SharedCaptureLogr capture;
  auto taken = CaptureSnapshot::takeSnapshotsOfVolumes({volume_}, CaptureSnapshot::kCapturePrefix);
  ASSERT_TRUE(taken) << capture.logger()->text();
  ASSERT_EQ(taken->size(), 1u);
  auto snapshot = taken->begin()->second;
  EXPECT_NE(capture.logger()->text().find("Took snapshot of volume"), std::string::npos);
  // Two clients hold the snapshot, so the end of the test can show that the first release leaves
  // it usable.
  snapshot->lockForClient(CaptureSnapshot::kCaptureClient);
  snapshot->lockForClient(CaptureSnapshot::kEstimateClient);
  // "after!" is as long as "before", six bytes, so only the content can tell the live file from
  // the frozen one.
  testing::writeFile(at("docs/note.txt"), "after!");  // changed after the snapshot

  snapshot->mount();
  ASSERT_TRUE(snapshot->mountedVolume()) << capture.logger()->text();
  auto note = snapshot->translate(*WBPath::pathWithPath(at("docs/note.txt")));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->cPath(), snapshot->mountDirectory()->path() + "/docs/note.txt");
  EXPECT_EQ(testing::readFile(note->cPath()), "before");
  EXPECT_NE(open((snapshot->mountDirectory()->path() + "/new").c_str(), O_CREAT | O_WRONLY, 0600), 0)
      << "the image is read-only";
  EXPECT_EQ(errno, EROFS);

  // The nested subvolume is an empty folder in the image: it is read live.
  EXPECT_FALSE(snapshot->translate(*WBPath::pathWithPath(at("nested/inner.txt"))));
  EXPECT_FALSE(snapshot->translate(*WBPath::pathWithPath(at("nested"))));
  auto placeholder = WBPath::pathWithPath(snapshot->mountDirectory()->path() + "/nested");
  EXPECT_TRUE(fs::is_empty(placeholder->cPath()));
  // Goes from image to live volume, the reverse of translate(): "nested" below the mount folder
  // becomes "nested" below the volume. An ordinary folder such as "docs" has its contents in the
  // image and gets no live path.
  auto live = snapshot->livePathForNestedSubvolume(*placeholder);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->cPath(), at("nested"));
  EXPECT_FALSE(snapshot->livePathForNestedSubvolume(*WBPath::pathWithPath(snapshot->mountDirectory()->path() + "/docs")));
  auto older = WBPath::pathWithPath(snapshot->mountDirectory()->path() + "/" + kSnapshotFolderName + "/older");
  ASSERT_TRUE(fs::is_directory(older->cPath()));
  EXPECT_FALSE(snapshot->livePathForNestedSubvolume(*older)) << "the volume's own snapshots are never walked";

  // The sweep finds it by prefix and age.
  auto stale = CaptureSnapshot::staleSnapshotsOnVolumes({volume_}, CaptureSnapshot::kStalePrefix, 0);
  ASSERT_TRUE(stale);
  // An age of 0 accepts a snapshot taken a moment ago, while 3600 below finds it too young.
  // "older" does not carry the prefix and is left out. When nothing matches, the answer is empty
  // rather than a list without entries.
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ((*stale)[0]->name(), snapshot->name());
  EXPECT_FALSE(CaptureSnapshot::staleSnapshotsOnVolumes({volume_}, CaptureSnapshot::kStalePrefix, 3600));
  EXPECT_FALSE(CaptureSnapshot::staleSnapshotsOnVolumes({volume_}, "other.", 0));

  // The capture lets go first; the estimate's release unmounts and deletes.
  std::string mountPath = snapshot->mountDirectory()->path();
  snapshot->destroyForClient(CaptureSnapshot::kCaptureClient);
  EXPECT_TRUE(snapshot->exists());
  EXPECT_TRUE(snapshot->mountedVolume());
  snapshot->unlockForClient(CaptureSnapshot::kEstimateClient);
  EXPECT_FALSE(snapshot->exists()) << capture.logger()->text();
  EXPECT_FALSE(snapshot->mountedVolume());
  EXPECT_FALSE(exists(mountPath));
  EXPECT_FALSE(snapshot->translate(*WBPath::pathWithPath(at("docs/note.txt"))));
  auto remaining = volume_->snapshotsInfo();
  ASSERT_TRUE(remaining);
  ASSERT_EQ(remaining->size(), 1u);
  // Deleting the capture's snapshot must leave the other one on the volume alone.
  EXPECT_EQ((*remaining)[0]["name"].stringValue(), "older");
}

}  // namespace
}  // namespace kavrell
