#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/CaptureCommand.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/testing/TestSupport.h"
#include "processing/CaptureSnapshot.h"
#include "processing/FileSystemEventWatcher.h"
#include "processing/testing/BtrfsImage.h"
#include "processing/testing/EventTreeTestSupport.h"

namespace kavrell {
namespace {

using Strings = std::vector<std::string>;
using testing::ReplayedVolume;

// The command with its volume maps in view.
class TargetsProbe : public CaptureCommand {
 public:
  TargetsProbe() : CaptureCommand(Private{}) {}
  using CaptureCommand::dataVolumeMap_;
  using CaptureCommand::snapshotMap_;
  using CaptureCommand::sysVolumeMap_;
};

class CaptureCommandTargetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::usePrivateUserLibrary(); }  // this suite changes preferences
  void TearDown() override { FileSystemEventWatcher::stopAllWatchers(); }

  static void makeFile(const std::string& path) { std::ofstream(path) << "contents"; }
  static Strings targetPaths(const CaptureCommand& command) {
    Strings paths;
    for (const auto& target : command.captureTargets()) paths.push_back(target->path());
    return paths;
  }

  testing::SharedCaptureLogr log_;
};

// Targets on several mounts: each stays the item it names, the ones that do not exist
// are left out with a warning, and no volume pairs are made (Linux has no volume groups).
// Without snapshots nothing is translated, so the filters keep the live paths.
TEST_F(CaptureCommandTargetsTest, TargetsResolveOnTheirOwnMountsWithoutVolumePairs) {
  testing::TemporaryFolder folder;
  makeFile(folder.at("file.txt"));
  ASSERT_EQ(::mkdir(folder.at("sub").c_str(), 0755), 0);
  auto command = std::make_shared<TargetsProbe>();
  const Strings given = {folder.at("file.txt"), folder.at("missing"), "/", folder.at("sub"), "/proc"};
  for (const std::string& path : given) command->addTargetPath(WBPath::pathWithPath(path));

  command->resolveTargetPaths();

  EXPECT_EQ(targetPaths(*command), (Strings{folder.at("file.txt"), "/", folder.at("sub"), "/proc"}));
  EXPECT_TRUE(command->sysVolumeMap_.empty());
  EXPECT_TRUE(command->dataVolumeMap_.empty());
  const std::string text = log_.logger()->text();
  EXPECT_NE(text.find("Capture item missing not found"), std::string::npos) << text;
  EXPECT_NE(text.find("ignored; not captured"), std::string::npos);
  EXPECT_EQ(text.find("immutable system image"), std::string::npos);

  for (const auto& target : command->captureTargets()) {
    SCOPED_TRACE(target->path());
    EXPECT_FALSE(command->translatePath(target->pathObject()));
    EXPECT_FALSE(command->translateVolume(target->volumeInfo()));
  }
  // A volume left out of the capture's maps is not translated either.
  EXPECT_FALSE(command->translatePath(WBPath::pathWithPath("/sys")));
}

TEST_F(CaptureCommandTargetsTest, NoTargetThatExistsLeavesNothingToCapture) {
  testing::TemporaryFolder folder;
  auto command = std::make_shared<TargetsProbe>();
  command->addTargetPath(WBPath::pathWithPath(folder.at("gone")));
  command->resolveTargetPaths();
  EXPECT_TRUE(command->captureTargets().empty());
}

// A file asks for the events of the folder that holds it, a folder for its own.
TEST_F(CaptureCommandTargetsTest, TargetsRegisterTheFoldersToWatch) {
  ReplayedVolume replay;
  ASSERT_EQ(::mkdir(replay.folder.at("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(replay.folder.at("b").c_str(), 0755), 0);
  makeFile(replay.folder.at("a/file.txt"));
  auto command = std::make_shared<TargetsProbe>();
  command->addTargetPath(WBPath::pathWithPath(replay.folder.at("a/file.txt")));
  command->addTargetPath(WBPath::pathWithPath(replay.folder.at("b")));

  command->resolveTargetPaths();

  auto watcher = FileSystemEventWatcher::watcherForVolume(*replay.volume);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->watchPaths(), (Strings{replay.eventPath("a/"), replay.eventPath("b/")}));
}

// The age beyond which an earlier capture's snapshot is swept: 23.5 hours by default, so
// one left 23 hours ago stays and one left 24 hours ago goes; settings are held to 1-168.
TEST_F(CaptureCommandTargetsTest, StaleSnapshotAgeFollowsTheSettingWithinItsLimits) {
  constexpr const char* kDomain = "com.kavrell.helper";
  auto preferences = WBUserPreferences::sharedPreferences();
  struct Case {
    PlistValue setting;
    double hours;
  };
  const std::vector<Case> cases = {{PlistValue(), 23.5}, {PlistValue(0.5), 1}, {PlistValue(500.0), 168},
                                   {PlistValue(48.0), 48}};
  for (const Case& c : cases) {
    preferences->setValue(c.setting, CaptureSnapshot::kSnapshotStaleHoursKey, kDomain);
    EXPECT_DOUBLE_EQ(CaptureSnapshot::staleSnapshotAge(), c.hours * 3600) << c.hours;
  }
  preferences->setValue(PlistValue(), CaptureSnapshot::kSnapshotStaleHoursKey, kDomain);
  const double age = CaptureSnapshot::staleSnapshotAge();
  EXPECT_LT(23 * 3600.0, age);
  EXPECT_GT(24 * 3600.0, age);
}

// ---- On a real btrfs volume (a loop-mounted image; root and mkfs.btrfs needed) ----

class CaptureCommandSnapshotTest : public CaptureCommandTargetsTest {
 protected:
  void SetUp() override {
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{mountBase_.path()});
    volumePath_ = image_.at("volume");
    const std::string why = testing::mountBtrfsImage(image_.at("btrfs.img"), volumePath_);
    if (!why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
    volume_ = WBVolumeInfo::volumeInfoForPath(volumePath_);
    ASSERT_TRUE(volume_ && volume_->hasSnapshots());
  }
  void TearDown() override {
    if (command_) {
      for (auto& [volume, snapshot] : command_->snapshotMap_) {
        snapshot->destroyForClient(CaptureSnapshot::kCaptureClient);
        snapshot->destroyForClient(CaptureSnapshot::kEstimateClient);
      }
    }
    if (mounted_) ::umount2(volumePath_.c_str(), MNT_DETACH);
    CaptureSnapshot::setMountBaseDirectoriesForTesting(std::nullopt);
    CaptureCommandTargetsTest::TearDown();
  }
  std::string at(const std::string& name) const { return volumePath_ + "/" + name; }

  testing::TemporaryFolder image_{"capture-snapshot-image"};
  testing::TemporaryFolder mountBase_{"capture-snapshot-mounts"};
  std::string volumePath_;
  bool mounted_ = false;
  WBVolumeInfoRef volume_;
  std::shared_ptr<TargetsProbe> command_ = std::make_shared<TargetsProbe>();
};

// With a snapshot of the target's volume, the filters read the frozen image: a path of the
// volume translates into the mounted snapshot (mounted on first use), the volume into the
// snapshot's volume once mounted; paths of other volumes stay live. The capture's own
// fresh snapshot and another program's are left by the sweep of stale snapshots.
TEST_F(CaptureCommandSnapshotTest, PathsOfASnapshottedVolumeAreReadFromTheSnapshot) {
  ASSERT_EQ(::mkdir(at("docs").c_str(), 0755), 0);
  testing::writeFile(at("docs/note.txt"), "before");
  volume_->createSnapshot("other.program.snapshot");
  command_->addTargetPath(WBPath::pathWithPath(at("docs")));
  command_->resolveTargetPaths();
  auto taken = CaptureSnapshot::takeSnapshotsOfVolumes({volume_}, CaptureCommand::kSnapshotPrefix);
  ASSERT_TRUE(taken && taken->size() == 1) << log_.logger()->text();
  command_->snapshotMap_ = *taken;
  auto snapshot = taken->begin()->second;
  snapshot->lockForClient(CaptureSnapshot::kCaptureClient);
  snapshot->lockForClient(CaptureSnapshot::kEstimateClient);
  testing::writeFile(at("docs/note.txt"), "after!");

  EXPECT_FALSE(command_->translateVolume(volume_)) << "translating a volume mounts nothing";
  auto note = command_->translatePath(WBPath::pathWithPath(at("docs/note.txt")));
  ASSERT_TRUE(note) << log_.logger()->text();
  EXPECT_EQ(testing::readFile(note->cPath()), "before");
  auto mounted = command_->translateVolume(volume_);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted, snapshot->mountedVolume());
  EXPECT_FALSE(command_->translatePath(WBPath::pathWithPath(image_.path())));

  command_->snapshotCleanupForVolumes({volume_});
  EXPECT_TRUE(snapshot->exists());
  auto left = volume_->snapshotsInfo();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u);
  EXPECT_EQ(log_.logger()->text().find("Discovered and deleted stale snapshot"), std::string::npos);
}

}  // namespace
}  // namespace kavrell
