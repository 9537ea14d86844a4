/*
 * Checks mount parsing, path lookup, listing comparison and capability words against fixed text
 * and hand-built entries, so these cases need neither mounts nor privileges. The other tests touch
 * the running system: they read this process's own mount table, try to probe paths that are no
 * devices, and mount a real tmpfs to see MountWatcher report it. That last test skips itself where
 * mounting is refused. It also receives its events on the watcher's thread, so it shares them
 * under a mutex.
 */
#include "platform/Volumes.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// The doubled backslash is C++ source; the field itself holds \040. \303\251 gives the bytes
// 3*64+0*8+3 = 0xC3 and 2*64+5*8+1 = 0xA9, the UTF-8 form of one letter. The last three cases are
// no complete octal escapes and must come back unchanged.
TEST(VolumesTest, UnescapesTheKernelsOctalEscapesOnly) {
  struct Case {
    const char* field;
    std::string expected;
  };
  const Case cases[] = {
      {"/mnt/My\\040Disk", "/mnt/My Disk"},
      {"/a\\011b\\012c\\134d", std::string("/a\tb\nc\\d")},
      {"/caf\\303\\251", "/caf\xc3\xa9"},
      {"/raw\\377name", std::string("/raw\xffname")},  // not UTF-8: kept byte for byte
      {"/plain\\x", "/plain\\x"},
      {"/short\\04", "/short\\04"},
      {"/not\\999octal", "/not\\999octal"},
      {"\\", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeMountField(c.field), c.expected) << c.field;
}

// Entry 40 has two optional fields that push the separator back, 41 has a mount point ending in
// "-", and 43 has no super options.
TEST(VolumesTest, ParsesOddMountInfoLines) {
  const char* text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "40 27 0:38 / /media/My\\040Backup\\134Disk rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw,uid=1000\n"
      "41 27 0:39 /sub /mnt/- ro - btrfs /dev/sdc rw,subvol=/sub\n"
      "42 27 0:40 / /srv\\012nl rw - fuse.sshfs user@host:/dir\\040x rw\n"
      "43 27 0:41 / /nosuper rw - tmpfs tmpfs\n"
      "garbage line\n"
      "44 27 x:1 / /bad rw - ext4 /dev/x rw\n"
      "\n";
  size_t skipped = 0;
  std::vector<MountEntry> entries = parseMountInfo(text, &skipped);
  // The two are the garbage line and the one with "x" as its major number; the empty line at the
  // end does not count.
  EXPECT_EQ(skipped, 2u);
  ASSERT_EQ(entries.size(), 5u);

  struct Expect {
    int id;
    const char* point;
    const char* type;
    std::string source;
    const char* root;
  };
  const Expect expected[] = {
      {27, "/", "ext4", "/dev/vda", "/"},
      {40, "/media/My Backup\\Disk", "vfat", "/dev/sdb1", "/"},
      {41, "/mnt/-", "btrfs", "/dev/sdc", "/sub"},
      {42, "/srv\nnl", "fuse.sshfs", "user@host:/dir x", "/"},
      {43, "/nosuper", "tmpfs", "tmpfs", "/"},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].mountId, expected[i].id);
    EXPECT_EQ(entries[i].mountPoint, expected[i].point);
    EXPECT_EQ(entries[i].fsType, expected[i].type);
    EXPECT_EQ(entries[i].source, expected[i].source);
    EXPECT_EQ(entries[i].root, expected[i].root);
  }
  EXPECT_EQ(entries[1].major, 0u);
  EXPECT_EQ(entries[1].minor, 38u);
  EXPECT_TRUE(entries[1].hasOption("nosuid"));
  // "uid" stands only in the super options and with a value, while "nosuid" comes from the mount
  // options, so both lists are searched.
  EXPECT_TRUE(entries[1].hasOption("uid"));
  EXPECT_FALSE(entries[1].hasOption("ui"));
  EXPECT_TRUE(entries[2].hasOption("subvol"));
}

// "/dat" and "/data" are plain text prefixes of "/database", yet only "/" may hold it; likewise
// "/data/deeper" belongs to "/data" and not to "/data/deep".
TEST(VolumesTest, FindsTheInnermostMountOnComponentBoundaries) {
  std::vector<MountEntry> entries(5);
  entries[0].mountPoint = "/";
  entries[1].mountPoint = "/data";
  entries[2].mountPoint = "/data/deep";
  entries[3].mountPoint = "/data";  // mounted over the earlier /data
  entries[3].mountId = 99;
  entries[4].mountPoint = "/dat";
  struct Case {
    const char* path;
    size_t expected;
  };
  for (Case c : {Case{"/", 0}, Case{"/etc/x", 0}, Case{"/data", 3}, Case{"/data/file", 3}, Case{"/database", 0},
                 Case{"/data/deep/x", 2}, Case{"/data/deeper", 3}, Case{"/dat/x", 4}}) {
    const MountEntry* found = mountForPath(entries, c.path);
    ASSERT_NE(found, nullptr) << c.path;
    // Compares addresses, because entries 1 and 3 share a mount point and only the later one is
    // right.
    EXPECT_EQ(found, &entries[c.expected]) << c.path;
  }
  EXPECT_EQ(mountForPath({}, "/x"), nullptr);
}

TEST(VolumesTest, ReadsThisProcessesMountsAndFindsTheRoot) {
  std::vector<MountEntry> entries;
  ASSERT_TRUE(readMountInfo(entries));
  const MountEntry* root = mountForPath(entries, "/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mountPoint, "/");
  EXPECT_FALSE(root->fsType.empty());
}

// Mount 1 is in both listings and must appear in neither result. difference is static, so no
// watcher has to run.
TEST(VolumesTest, DifferenceReportsAppearedAndDisappearedMounts) {
  std::vector<MountEntry> before = parseMountInfo(
      "1 0 0:1 / / rw - ext4 /dev/a rw\n"
      "2 1 0:2 / /gone rw - ext4 /dev/b rw\n");
  std::vector<MountEntry> after = parseMountInfo(
      "1 0 0:1 / / rw - ext4 /dev/a rw\n"
      "3 1 0:3 / /new\\040one rw - vfat /dev/c rw\n");
  std::vector<MountEntry> appeared, disappeared;
  MountWatcher::difference(before, after, appeared, disappeared);
  ASSERT_EQ(appeared.size(), 1u);
  EXPECT_EQ(appeared[0].mountPoint, "/new one");
  ASSERT_EQ(disappeared.size(), 1u);
  EXPECT_EQ(disappeared[0].mountPoint, "/gone");
}

TEST(VolumesTest, WatcherReportsAMountAppearingAndDisappearing) {
  TemporaryFolder folder("watch");
  const std::string& point = folder.path();
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  // Declared after the lock, the condition and the events, so it is destroyed first and its thread
  // has ended before they go.
  MountWatcher watcher;
  ASSERT_TRUE(watcher.start([&](const std::vector<MountEntry>& appeared, const std::vector<MountEntry>& gone) {
    std::lock_guard<std::mutex> guard(lock);
    for (const MountEntry& e : appeared) events.push_back("+" + e.mountPoint);
    for (const MountEntry& e : gone) events.push_back("-" + e.mountPoint);
    changed.notify_all();
  }));
  auto waitFor = [&](const std::string& event) {
    std::unique_lock<std::mutex> guard(lock);
    // The condition is checked before waiting, so an event that has already arrived is not missed.
    // The whole list is searched, since other mounts on the machine may add events of their own.
    return changed.wait_for(guard, std::chrono::seconds(5), [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  };
  if (::mount("kavrell-test", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    watcher.stop();
    GTEST_SKIP() << "cannot mount here (errno " << errno << ")";
  }
  // A failed EXPECT lets the test go on, so the tmpfs is unmounted in either case.
  EXPECT_TRUE(waitFor("+" + point));
  ::umount2(point.c_str(), MNT_DETACH);
  EXPECT_TRUE(waitFor("-" + point));
  watcher.stop();
  watcher.stop();  // stopping twice is harmless
}

// sparse and preallocation are the same number and differ only in the word they are tested
// against. "weirdfs" stands for a type the function does not name and checks its last branch.
TEST(VolumesTest, CapabilitiesFollowTheFileSystemType) {
  constexpr uint32_t sparse = 0x40, preallocation = 0x40, snapshots = 0x20000, swapping = 0x40000,
                     flock = 0x200, caseSensitive = 0x100;
  struct Case {
    const char* type;
    bool sparse, preallocation, snapshots, swapping, flock, caseSensitive;
  };
  const Case cases[] = {
      {"ext4", true, true, false, true, true, true},   {"btrfs", true, true, true, true, true, true},
      {"tmpfs", true, true, false, true, true, true},  {"vfat", false, false, false, false, true, false},
      {"nfs4", false, false, false, false, false, true}, {"weirdfs", false, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    VolumeCapabilityWords words = capabilitiesForFileSystem(c.type);
    EXPECT_EQ((words.format & sparse) != 0, c.sparse) << c.type;
    EXPECT_EQ((words.interfaces & preallocation) != 0, c.preallocation) << c.type;
    EXPECT_EQ((words.interfaces & snapshots) != 0, c.snapshots) << c.type;
    EXPECT_EQ((words.interfaces & swapping) != 0, c.swapping) << c.type;
    EXPECT_EQ((words.interfaces & flock) != 0, c.flock) << c.type;
    EXPECT_EQ((words.format & caseSensitive) != 0, c.caseSensitive) << c.type;
  }
}

// The first two are turned away because they do not start with "/"; the third cannot be opened,
// and the fourth is no block device and holds no file system.
TEST(VolumesTest, IdentityOfSomethingThatIsNotADeviceIsEmpty) {
  for (const char* source : {"tmpfs", "", "/nonexistent/device", "/etc/hostname"}) {
    VolumeIdentity identity = volumeIdentity(source);
    EXPECT_TRUE(identity.uuid.empty()) << source;
    EXPECT_TRUE(identity.label.empty()) << source;
  }
}

}  // namespace
}  // namespace kavrell
