#include "platform/VolumeFacts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// The mount of a path as an uncached look-up finds it: mountinfo read afresh, the path
// resolved by name.
std::optional<MountEntry> uncachedMount(const std::string& path) {
  std::vector<MountEntry> table;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real || !readMountInfo(table)) {
    ::free(real);
    return std::nullopt;
  }
  const MountEntry* found = mountForPath(table, real);
  ::free(real);
  return found ? std::optional<MountEntry>(*found) : std::nullopt;
}

// Paths on kernel, device and disk file systems, through links, "..", and mount points
// that hold two mounts stacked (the upper one counts); those missing here are left out.
std::vector<std::string> samplePaths(const std::string& folder) {
  writeFile(folder + "/file", "x");
  std::filesystem::create_symlink("/proc/self", folder + "/to-proc");
  std::filesystem::create_symlink("/", folder + "/to-root");
  std::vector<std::string> paths;
  for (const std::string& path :
       {std::string("/"), std::string("/proc"), std::string("/proc/self/status"), std::string("/dev"),
        std::string("/dev/pts"), std::string("/dev/shm"), std::string("/sys"), std::string("/sys/fs/cgroup"),
        std::string("/run"), std::string("/tmp"), folder, folder + "/file", folder + "/../" +
        std::filesystem::path(folder).filename().string() + "/file", folder + "/to-proc/status", folder + "/to-root"})
    if (::access(path.c_str(), F_OK) == 0) paths.push_back(path);
  return paths;
}

// Kept facts are those a fresh look-up finds, on the first look-up and on later ones;
// each device is probed once.
TEST(VolumeFactsTest, AnswersAsAnUncachedLookUpForEveryKindOfPath) {
  VolumeFacts facts;
  TemporaryFolder folder("facts");
  const std::vector<std::string> paths = samplePaths(folder.path());
  std::set<std::tuple<unsigned, unsigned, std::string>> devices;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) {
      const std::optional<MountEntry> expected = uncachedMount(path);
      ASSERT_TRUE(expected) << path;
      MountEntry mount;
      ASSERT_TRUE(facts.mountHolding(path, mount)) << path;
      EXPECT_EQ(mount, *expected) << path << " round " << round;
      const VolumeIdentity identity = facts.identityOf(mount), fresh = volumeIdentity(mount.source);
      EXPECT_EQ(identity.uuid, fresh.uuid) << path;
      EXPECT_EQ(identity.label, fresh.label) << path;
      devices.insert({mount.major, mount.minor, mount.source});
    }
  }
  EXPECT_EQ(facts.probeCount(), devices.size());
}

// Look-ups on several threads while another thread mounts and unmounts beside them: every
// answer is the mount that holds the path, never one of another table or a torn entry.
TEST(VolumeFactsTest, LookUpsOnSeveralThreadsAgreeWhileMountsChange) {
  VolumeFacts facts;
  TemporaryFolder folder("facts");
  const std::string point = folder.path() + "/point";
  std::filesystem::create_directories(point);
  std::vector<std::string> paths = samplePaths(folder.path());
  std::vector<MountEntry> expected;
  std::vector<std::string> uuids;
  for (const std::string& path : paths) {
    expected.push_back(uncachedMount(path).value_or(MountEntry{}));
    uuids.push_back(volumeIdentity(expected.back().source).uuid);
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int n = 0; n < 4; ++n) {
    readers.emplace_back([&, n] {
      for (size_t round = 0; !done.load() || round < 200; ++round) {
        const size_t at = (round + size_t(n)) % paths.size();
        MountEntry mount;
        if (!facts.mountHolding(paths[at], mount) || !(mount == expected[at]) ||
            facts.identityOf(mount).uuid != uuids[at])
          ++wrong;
      }
    });
  }
  int refused = 0;
  for (int n = 0; n < 40 && !refused; ++n) {
    if (::mount("kavrell-test", point.c_str(), "tmpfs", 0, "size=64k") != 0) refused = errno;
    else ::umount2(point.c_str(), MNT_DETACH);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  if (refused) GTEST_SKIP() << "cannot mount here (errno " << refused << "): the look-ups ran on an unchanged table";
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

// A file system made anew on the same loop device and mounted at the same point has the
// device number, the source and the mount point of the one before: its identity is
// probed again, not taken from the one kept.
TEST(VolumeFactsTest, ANewFileSystemOnTheSameDeviceAtTheSamePointIsProbedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device";
  TemporaryFolder folder("facts");
  const std::string image = folder.path() + "/ext4.img", point = folder.path() + "/point";
  std::filesystem::create_directories(point);
  if (!shellOutput("truncate -s 16M '" + image + "' && command -v mkfs.ext4 >/dev/null"))
    GTEST_SKIP() << "no image file or no mkfs.ext4";
  const std::string device = shellOutput("losetup --find --show '" + image + "' 2>/dev/null").value_or("");
  if (device.empty()) GTEST_SKIP() << "no loop device can be attached";
  struct Detached {
    std::string device;
    ~Detached() { shellOutput("losetup -d '" + device + "'"); }
  } detached{device};
  VolumeFacts facts;
  std::vector<MountEntry> mounts;
  std::vector<std::string> uuids;
  for (int round = 0; round < 2; ++round) {
    if (!shellOutput("mkfs.ext4 -q -F '" + device + "' >/dev/null 2>&1") ||
        ::mount(device.c_str(), point.c_str(), "ext4", 0, nullptr) != 0)
      break;
    MountEntry mount;
    const bool found = facts.mountHolding(point, mount);
    const VolumeIdentity identity = facts.identityOf(mount), fresh = volumeIdentity(device);
    ::umount2(point.c_str(), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(identity.uuid, fresh.uuid);
    mounts.push_back(mount);
    uuids.push_back(identity.uuid);
  }
  if (mounts.size() < 2) GTEST_SKIP() << "cannot make and mount an ext4 file system";
  EXPECT_EQ(std::tie(mounts[0].major, mounts[0].minor, mounts[0].source, mounts[0].mountPoint),
            std::tie(mounts[1].major, mounts[1].minor, mounts[1].source, mounts[1].mountPoint));
  EXPECT_FALSE(uuids[0].empty());
  EXPECT_NE(uuids[0], uuids[1]);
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
