#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/CaptureCommand.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/testing/TestSupport.h"
#include "processing/CaptureSnapshot.h"
#include "processing/FileSystemEventWatcher.h"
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

}  // namespace
}  // namespace kavrell
