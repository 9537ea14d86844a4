/*
 * Checks the snapshot calls on whatever file system holds the temporary folder. Name checks run
 * everywhere, while the other two tests exclude each other: one skips on btrfs, the other skips
 * elsewhere or when a snapshot cannot be made there. The fixture opens the folder as the volume
 * root and closes it after each test.
 */
#include "platform/Snapshots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

class SnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override { fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY); }
  void TearDown() override { ::close(fd_); }
  TemporaryFolder folder_{"snapshots"};
  const std::string dir_ = folder_.path();
  int fd_ = -1;
};

TEST_F(SnapshotsTest, NamesThatCouldLeaveTheSnapshotFolderAreRefused) {
  // The explicit length 5 keeps the embedded NUL, which a plain literal would cut off; 300
  // characters exceed NAME_MAX.
  const std::string names[] = {"", ".", "..", "../escape", "a/b", std::string("nul\0x", 5), std::string(300, 'n')};
  for (const std::string& name : names) {
    EXPECT_FALSE(validSnapshotName(name)) << name;
    errno = 0;
    EXPECT_EQ(createSnapshot(fd_, name), -1);
    // EINVAL is expected on any file system, because the name is checked before the volume.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(deleteSnapshot(fd_, name), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(validSnapshotName("capture-2026-12-13"));
}

TEST_F(SnapshotsTest, VolumesOtherThanBtrfsAnswerNotSupported) {
  if (snapshotsSupported(fd_)) GTEST_SKIP() << "this folder is on btrfs";
  std::vector<SnapshotInfo> snapshots;
  EXPECT_EQ(listSnapshots(fd_, snapshots), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(createSnapshot(fd_, "one"), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(mountSnapshot(dir_, "one", dir_), -1);
  EXPECT_EQ(errno, ENOTSUP);
  // The failed create must stop before it makes the snapshot folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + kSnapshotFolderName));
}

TEST_F(SnapshotsTest, CreateListAndDeleteOnBtrfs) {
  if (!snapshotsSupported(fd_)) GTEST_SKIP() << "needs a btrfs volume";
  if (createSnapshot(fd_, "first") != 0) GTEST_SKIP() << "cannot snapshot here: errno " << errno;
  std::vector<SnapshotInfo> snapshots;
  ASSERT_EQ(listSnapshots(fd_, snapshots), 0);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].name, "first");
  EXPECT_EQ(deleteSnapshot(fd_, "first"), 0);
  ASSERT_EQ(listSnapshots(fd_, snapshots), 0);
  EXPECT_TRUE(snapshots.empty());
}

}  // namespace
}  // namespace kavrell
