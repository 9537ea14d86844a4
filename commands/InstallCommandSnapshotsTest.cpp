// The install command's sweeps: empty mount folders of root or the member go, nothing
// else in a mount base; stale snapshots of a btrfs volume go unless a capture has one
// mounted, and snapshots of other names stay.
#include "commands/InstallCommandSnapshots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "commands/InstallCommand.h"
#include "foundation/WBVolumeInfo.h"
#include "foundation/testing/TestSupport.h"
#include "platform/OwnedDescriptor.h"
#include "platform/Snapshots.h"
#include "platform/testing/TestSupport.h"
#include "processing/CaptureSnapshot.h"
#include "processing/testing/BtrfsImage.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// Only the numbers matter: chown takes ids that have no account.
constexpr uid_t kMember = 1;
constexpr uid_t kStranger = 2;

// Uses lstat, so a link counts as existing by itself, whatever its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Owner and mode are set on the last folder only; parents made on the way keep the process's
// owner. The explicit chmod is needed because the umask would strip bits from a mode such as 0777.
void makeFolder(const std::string& path, uid_t owner, mode_t mode = 0755) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class InstallCommandSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount folders of other owners are made as root";
  }
  std::string snapFolder() const { return base_ + "/" + CaptureSnapshot::kMountFolderName; }

  testing::TemporaryFolder folder_;
  std::string base_ = folder_.at("base");
};

// Entries 0 and 1 are empty and owned by root and the member, so they go. Entry 2 has the wrong
// owner, 3 holds a file and 4 is a link, so each fails a different check.
TEST_F(InstallCommandSnapshotsTest, OnlyEmptyFoldersOfRootOrTheMemberGo) {
  makeFolder(snapFolder(), 0);
  makeFolder(snapFolder() + "/0", 0);
  makeFolder(snapFolder() + "/1", kMember);
  makeFolder(snapFolder() + "/2", kStranger);
  makeFolder(snapFolder() + "/3", 0);
  testing::writeFile(snapFolder() + "/3/kept", "x");
  makeFolder(folder_.at("elsewhere"), 0);
  ASSERT_EQ(::symlink(folder_.at("elsewhere").c_str(), (snapFolder() + "/4").c_str()), 0);

  auto outcomes = sweepMountFolderBase(base_, kMember);
  // Spared entries yield no outcome, and the mount folder stays because of them, so there are
  // exactly two.
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error, 0) << outcome.path;
  EXPECT_FALSE(exists(snapFolder() + "/0"));
  EXPECT_FALSE(exists(snapFolder() + "/1"));
  for (const char* name : {"/2", "/3/kept", "/4"}) EXPECT_TRUE(exists(snapFolder() + name)) << name;
  EXPECT_TRUE(exists(folder_.at("elsewhere")));
}

TEST_F(InstallCommandSnapshotsTest, AMountFolderThatIsNotTheCapturesOwnIsLeftWhole) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"another user's", [](const std::string& path) { makeFolder(path, kStranger); }},
      {"writable by others", [](const std::string& path) { makeFolder(path, 0, 0777); }},
      {"a link", [this](const std::string& path) {
         makeFolder(folder_.at("target"), 0);
         ::symlink(folder_.at("target").c_str(), path.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case. The link case's target lies outside the base, and remove_all
    // deletes a link without entering it.
    fs::remove_all(base_);
    fs::create_directories(base_);
    c.plant(snapFolder());
    // In the link case this folder is made through the link, inside the target, so a sweep that
    // followed the link would find an empty folder of root's to remove.
    makeFolder(snapFolder() + "/0", 0);
    // No outcome at all means the sweep turned back before trying any entry, not that a removal
    // failed.
    EXPECT_TRUE(sweepMountFolderBase(base_, kMember).empty());
    EXPECT_TRUE(exists(snapFolder() + "/0"));
  }
}

TEST_F(InstallCommandSnapshotsTest, CommandRemovesTheEmptyMountFolderAndLogsIt) {
  // The parent mount folder is created on the way and stays root's. With "0" as its sole entry, it
  // is expected to go as well.
  makeFolder(snapFolder() + "/0", 0);
  CaptureSnapshot::setMountBaseDirectoriesForTesting(std::vector<std::string>{base_});
  testing::SharedCaptureLogr capture;
  InstallParameters parameters;
  parameters.snapshotDirectories = true;
  auto command = InstallCommand::make();
  command->setInstallParameters(parameters);
  command->sweepSnapshotMountpoints();
  // The bases were set through a static call and outlive this command, so the override is
  // withdrawn before the test ends.
  CaptureSnapshot::setMountBaseDirectoriesForTesting(std::nullopt);
  EXPECT_FALSE(exists(snapFolder()));
  // The log is flushed before its text is read, or late lines could be missed.
  capture.logger()->flushed();
  const std::string log = capture.logger()->text();
  EXPECT_NE(log.find("Discovered and deleted stale snapshot mountpoints"), std::string::npos) << log;
  EXPECT_NE(log.find(snapFolder() + "/0"), std::string::npos) << log;
}

// ---- Stale snapshots on a loop-mounted btrfs image ----

TEST_F(InstallCommandSnapshotsTest, StaleSnapshotsGoButAMountedOneAndOtherNamesStay) {
  const std::string volume = folder_.at("volume");
  const std::string why = testing::mountBtrfsImage(folder_.at("btrfs.img"), volume);
  if (!why.empty()) GTEST_SKIP() << why;
  // Unmounts on every way out of the test, failed assertions included. Locals are destroyed in
  // reverse order: the snapshot is unmounted first, then the root descriptor closes, then the
  // volume goes. MNT_DETACH lets an unmount succeed while something still uses the mount. The
  // temporary folder belongs to the fixture and outlives both.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmountVolume{volume};
  OwnedDescriptor root(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"com.kavrell.capture.1.1", "com.kavrell.capture.2.2", "com.other.3"}) {
    ASSERT_EQ(createSnapshot(root.get(), name), 0) << name;
  }
  const std::string reading = folder_.at("reading");
  fs::create_directories(reading);
  ASSERT_EQ(mountSnapshot(volume, "com.kavrell.capture.2.2", reading), 0) << std::strerror(errno);
  Unmount unmountSnapshot{reading};
  // Confirms the starting point: the two capture snapshots differ only in being mounted, so that
  // alone must decide which one survives.
  EXPECT_TRUE(snapshotMounted(volume, "com.kavrell.capture.2.2"));
  EXPECT_FALSE(snapshotMounted(volume, "com.kavrell.capture.1.1"));

  testing::SharedCaptureLogr capture;
  InstallParameters parameters;
  parameters.snapshotVolumes = {volume};
  // An age limit of zero lets snapshots made a moment ago count as stale.
  parameters.snapshotHours = 0;
  auto command = InstallCommand::make();
  command->setInstallParameters(parameters);
  command->sweepSnapshots();

  std::vector<SnapshotInfo> left;
  ASSERT_EQ(listSnapshots(root.get(), left), 0);
  std::set<std::string> names;
  for (const auto& snapshot : left) names.insert(snapshot.name);
  // Comparing sets ignores the order of the listing, yet catches both a snapshot too many and one
  // too few.
  EXPECT_EQ(names, (std::set<std::string>{"com.kavrell.capture.2.2", "com.other.3"}));
  capture.logger()->flushed();
  const std::string log = capture.logger()->text();
  EXPECT_NE(log.find("Discovered and deleted stale snapshot on volume"), std::string::npos) << log;
  EXPECT_NE(log.find("com.kavrell.capture.1.1"), std::string::npos) << log;
}

}  // namespace
}  // namespace kavrell
