#include "platform/VolumeFacts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

TEST(VolumeFactsTest, FindsTheMountOfAPathAndFailsForAMissingOne) {
  VolumeFacts facts;
  TemporaryFolder folder("facts");
  writeFile(folder.path() + "/file", "x");
  MountEntry expected;
  std::vector<MountEntry> table;
  ASSERT_TRUE(readMountInfo(table));
  char* real = ::realpath(folder.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  expected = *mountForPath(table, real);
  ::free(real);
  for (const std::string& path : {folder.path(), folder.path() + "/file", folder.path() + "/./file"}) {
    MountEntry mount;
    ASSERT_TRUE(facts.mountHolding(path, mount)) << path;
    EXPECT_EQ(mount, expected) << path;
  }
  MountEntry root;
  ASSERT_TRUE(facts.mountHolding("/", root));
  EXPECT_EQ(root.mountPoint, "/");
  MountEntry none;
  errno = 0;
  EXPECT_FALSE(facts.mountHolding(folder.path() + "/missing", none));
  EXPECT_EQ(errno, ENOENT);
}

// A device is probed once while the mount table stays as it is, and again after any
// mount or unmount, since a device number may then name another file system.
TEST(VolumeFactsTest, ProbesADeviceOncePerMountTable) {
  VolumeFacts facts;
  MountEntry root;
  ASSERT_TRUE(facts.mountHolding("/", root));
  for (int n = 0; n < 5; ++n) facts.identityOf(root);
  EXPECT_EQ(facts.probeCount(), 1u);

  TemporaryFolder folder("facts");
  if (::mount("kavrell-test", folder.path().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount here (errno " << errno << ")";
  facts.identityOf(root);
  facts.identityOf(root);
  ::umount2(folder.path().c_str(), MNT_DETACH);
  EXPECT_EQ(facts.probeCount(), 2u);
  facts.identityOf(root);
  EXPECT_EQ(facts.probeCount(), 3u);
}

// A volume unmounted and replaced by another at the same point (whose mount may well get
// the same identifier) is found as the new one.
TEST(VolumeFactsTest, FollowsAVolumeReplacedAtTheSamePoint) {
  VolumeFacts facts;
  TemporaryFolder folder("facts");
  const std::string point = folder.path();
  for (const char* size : {"size=64k", "size=128k", "size=64k"}) {
    if (::mount("kavrell-test", point.c_str(), "tmpfs", 0, size) != 0)
      GTEST_SKIP() << "cannot mount here (errno " << errno << ")";
    MountEntry mount;
    const bool found = facts.mountHolding(point, mount);
    ::umount2(point.c_str(), MNT_DETACH);
    ASSERT_TRUE(found);
    EXPECT_EQ(mount.fsType, "tmpfs");
    EXPECT_TRUE(mount.hasOption(size)) << size << " in " << mount.superOptions;
  }
  MountEntry after;
  ASSERT_TRUE(facts.mountHolding(point, after));
  EXPECT_NE(after.fsType + after.source, "tmpfskavrell-test");
}

// A forked child that moves to a mount namespace of its own after its first look-up sees
// the mounts made there, not those of the table its parent kept.
TEST(VolumeFactsTest, AChildInAMountNamespaceOfItsOwnSeesItsOwnMounts) {
  VolumeFacts facts;
  TemporaryFolder folder("facts");
  const std::string point = folder.path();
  MountEntry before;
  ASSERT_TRUE(facts.mountHolding(point, before));
  const int status = runInChild([&] {
    MountEntry mount;
    if (!facts.mountHolding(point, mount) || !(mount == before)) return 1;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kavrell-test", point.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 77;
    if (!facts.mountHolding(point, mount)) return 2;
    return mount.fsType == "tmpfs" && mount.source == "kavrell-test" ? 0 : 3;
  });
  if (status == 77) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0);
  MountEntry after;
  ASSERT_TRUE(facts.mountHolding(point, after));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kavrell
