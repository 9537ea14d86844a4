#include "platform/MountIdentity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrell {
namespace {

constexpr const char* kFsUUID = "0f3c2a6e-54b1-4c1d-9a7e-1234567890ab";

MountEntry mountOf(const std::string& line) {
  std::vector<MountEntry> entries = parseMountInfo(line + "\n");
  EXPECT_EQ(entries.size(), 1u) << line;
  return entries.empty() ? MountEntry() : entries[0];
}

TEST(MountIdentity, WholeFileSystemKeepsItsOwnUUID) {
  MountEntry root = mountOf("30 1 8:1 / / rw - ext4 /dev/sda1 rw");
  EXPECT_EQ(mountIdentityUUID(root, std::string(kFsUUID)), "0F3C2A6E-54B1-4C1D-9A7E-1234567890AB");
  // Mounted again elsewhere (another boot, another device number): the same volume.
  MountEntry elsewhere = mountOf("81 1 8:17 / /media/disk rw - ext4 /dev/sdb1 rw");
  EXPECT_EQ(mountIdentityUUID(elsewhere, std::string(kFsUUID)), mountIdentityUUID(root, std::string(kFsUUID)));
}

// Each group holds mounts of one tree (same identity); different groups are different trees.
TEST(MountIdentity, SameTreeSameIdentityDifferentTreesNeverMerge) {
  const std::string uuid = kFsUUID;
  struct Mount {
    const char* line;
    bool hasUUID;
  };
  const std::vector<std::vector<Mount>> groups = {
      // The whole file system.
      {{"30 1 8:1 / / rw - ext4 /dev/sda1 rw", true}},
      // A bind mount of /srv/a, at two places, at two times.
      {{"40 30 8:1 /srv/a /mnt/a rw - ext4 /dev/sda1 rw", true},
       {"41 30 8:1 /srv/a /export/a rw - ext4 /dev/sda1 rw", true},
       {"97 30 8:1 /srv/a /mnt/a rw - ext4 /dev/sda1 rw", true}},
      // A bind mount of a different subtree.
      {{"42 30 8:1 /srv/b /mnt/b rw - ext4 /dev/sda1 rw", true}},
      // btrfs subvolumes of one file system share its UUID; the root field tells them apart.
      {{"50 1 0:45 /@home /home rw - btrfs /dev/sdc2 rw,subvol=/@home", true}},
      {{"51 1 0:46 /@ /data rw - btrfs /dev/sdc2 rw,subvol=/@", true}},
      // tmpfs: no UUID; named by its place. Remounted (new id, new device): the same.
      {{"60 30 0:50 / /run/cache rw - tmpfs tmpfs rw", false}, {"99 30 0:77 / /run/cache rw - tmpfs tmpfs rw", false}},
      {{"61 30 0:51 / /run/other rw - tmpfs tmpfs rw", false}},
      // A bind mount of a tmpfs subtree.
      {{"62 30 0:50 /x /mnt/x rw - tmpfs tmpfs rw", false}},
      // overlay: no UUID either.
      {{"70 30 0:60 / /merged rw - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w", false}},
      // Network file systems at the same point but from different servers.
      {{"80 30 0:70 / /net rw - nfs4 server1:/export rw", false}},
      {{"81 30 0:71 / /net rw - nfs4 server2:/export rw", false}},
  };
  std::vector<std::string> identities;
  for (const auto& group : groups) {
    std::string first;
    for (const Mount& m : group) {
      std::string identity = mountIdentityUUID(mountOf(m.line), m.hasUUID ? std::optional<std::string>(uuid) : std::nullopt);
      EXPECT_EQ(identity.size(), 36u);
      if (first.empty()) first = identity;
      EXPECT_EQ(identity, first) << m.line;
    }
    for (const std::string& other : identities) EXPECT_NE(first, other) << group[0].line;
    identities.push_back(first);
  }
}

TEST(MountIdentity, SerialThatIsNoUUIDStillNamesTheFileSystem) {
  // FAT reports a short serial; it names the file system wherever it is mounted.
  MountEntry a = mountOf("90 30 8:33 / /media/stick rw - vfat /dev/sdc1 rw");
  MountEntry b = mountOf("91 30 8:49 / /mnt/usb rw - vfat /dev/sdd1 rw");
  EXPECT_EQ(mountIdentityUUID(a, std::string("1A2B-3C4D")), mountIdentityUUID(b, std::string("1a2b-3c4d")));
  EXPECT_NE(mountIdentityUUID(a, std::string("1A2B-3C4D")), mountIdentityUUID(a, std::string("1A2B-3C4E")));
}

TEST(MountIdentity, FileSystemIDOfASubtreeMountDiffers) {
  const std::array<int32_t, 2> fsid = {0x1234, -5};
  MountEntry whole = mountOf("30 1 8:1 / / rw - ext4 /dev/sda1 rw");
  MountEntry a = mountOf("40 30 8:1 /srv/a /mnt/a rw - ext4 /dev/sda1 rw");
  MountEntry a2 = mountOf("41 30 8:1 /srv/a /elsewhere rw - ext4 /dev/sda1 rw");
  MountEntry b = mountOf("42 30 8:1 /srv/b /mnt/b rw - ext4 /dev/sda1 rw");
  EXPECT_EQ(mountFilesystemID(whole, fsid), fsid);
  EXPECT_NE(mountFilesystemID(a, fsid), fsid);
  EXPECT_NE(mountFilesystemID(a, fsid), mountFilesystemID(b, fsid));
  EXPECT_EQ(mountFilesystemID(a, fsid), mountFilesystemID(a2, fsid));
  // An unknown ID stays unknown.
  EXPECT_EQ(mountFilesystemID(a, {0, 0}), (std::array<int32_t, 2>{0, 0}));
}

}  // namespace
}  // namespace kavrell
