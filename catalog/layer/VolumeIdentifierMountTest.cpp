// Volume identity across real mounts: a tmpfs captured twice (and mounted afresh), bind
// mounts of the same and of different subtrees. The mounts live in a private mount
// namespace of a child process, so nothing outlives the test; the child writes each
// folder identifier's byte form to a file and the parent reads them back, as a later
// capture would.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

constexpr int kCannotMount = 77;

int captureInPrivateNamespace(const testing::TemporaryFolder& folder) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kCannotMount;
  const std::string t = folder.at("t"), bx = folder.at("bx"), by = folder.at("by"), bx2 = folder.at("bx2");
  for (const std::string& point : {t, bx, by, bx2}) ::mkdir(point.c_str(), 0700);
  auto mountTmpfs = [&] {
    if (::mount("tmpfs", t.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    ::mkdir((t + "/x").c_str(), 0700);
    ::mkdir((t + "/x/sub").c_str(), 0700);
    ::mkdir((t + "/y").c_str(), 0700);
    return true;
  };
  auto bind = [](const std::string& from, const std::string& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  auto keep = [&](const std::string& name, DirectoryIdentifier& identifier) {
    testing::Bytes bytes = testing::bytesOf(identifier);
    testing::writeFile(folder.at("id-" + name), std::string(bytes.begin(), bytes.end()));
  };
  auto capture = [&](const std::string& name, const std::string& path, uint32_t session) {
    FileSystemDirectoryIdentifier identifier(*WBPath::pathWithPath(path), session, 1);
    keep(name, identifier);
  };
  try {
    if (!mountTmpfs()) return kCannotMount;
    capture("tmpfs-1", t + "/x/sub", 1);
    capture("tmpfs-2", t + "/x/sub", 2);
    if (!bind(t + "/x", bx) || !bind(t + "/y", by) || !bind(t + "/x", bx2)) return kCannotMount;
    capture("bx", bx + "/sub", 3);
    capture("by", by, 3);
    capture("bx2", bx2 + "/sub", 3);
    // Read through one mount, named for another (as a capture through a snapshot does).
    WBVolumeInfoRef through = WBVolumeInfo::volumeInfoForPath(bx), original = WBVolumeInfo::volumeInfoForPath(t);
    FileSystemDirectoryIdentifier named(*WBPath::pathWithPath(bx + "/sub"), *through, original.get(), 3, 1);
    keep("through-bx", named);
    for (const std::string& point : {bx2, by, bx, t}) ::umount(point.c_str());
    if (!mountTmpfs()) return kCannotMount;
    capture("tmpfs-3", t + "/x/sub", 4);
  } catch (const KLException& e) {
    testing::writeFile(folder.at("failure"), e.description());
    return 3;
  }
  return 0;
}

std::shared_ptr<SimpleDirectoryIdentifier> readBack(const testing::TemporaryFolder& folder, const std::string& name) {
  std::string text = testing::readFile(folder.at("id-" + name));
  std::shared_ptr<SimpleDirectoryIdentifier> identifier;
  testing::readFrom(testing::Bytes(text.begin(), text.end()),
                    [&](ByteStreamReader& r) { identifier = std::make_shared<SimpleDirectoryIdentifier>(r); });
  return identifier;
}

std::vector<std::string> subComponents(const DirectoryIdentifier& identifier) {
  std::vector<std::string> components;
  for (uint64_t i = 1; i < identifier.count(); ++i) components.push_back(identifier.componentAtIndex(i));
  return components;
}

TEST(VolumeIdentifierMounts, SameFolderSameVolumeDifferentTreesNeverMerge) {
  testing::TemporaryFolder folder;
  int status = testing::runInChild([&] { return captureInPrivateNamespace(folder); });
  if (status == kCannotMount) GTEST_SKIP() << "no private mount namespace or tmpfs here";
  ASSERT_EQ(status, 0) << testing::readFile(folder.at("failure"));

  std::map<std::string, std::shared_ptr<SimpleDirectoryIdentifier>> ids;
  for (const char* name : {"tmpfs-1", "tmpfs-2", "tmpfs-3", "bx", "by", "bx2", "through-bx"}) ids[name] = readBack(folder, name);
  auto volume = [&](const char* name) -> const VolumeIdentifier& { return *ids[name]->volumeID(); };

  // The same tmpfs folder, captured twice and once more after a fresh mount.
  for (const char* later : {"tmpfs-2", "tmpfs-3"}) {
    ASSERT_TRUE(volume(later).UUID());
    EXPECT_EQ(volume(later).UUID(), volume("tmpfs-1").UUID()) << later;
    EXPECT_TRUE(ids[later]->isEqual(*ids["tmpfs-1"])) << later;
  }
  EXPECT_EQ(subComponents(*ids["tmpfs-1"]), (std::vector<std::string>{"x", "sub"}));

  // Bind mounts: a different subtree, or the whole tmpfs, is another volume. A file
  // system without a UUID is known by its place, so the same subtree at a second place
  // has a UUID of its own; within one capture the two still match by file-system ID.
  if (volume("bx").filesystemID() != VolumeIdentifier::FilesystemID{0, 0}) {
    EXPECT_TRUE(volume("bx").matchesVolumeID(volume("bx2")));
  }
  EXPECT_FALSE(volume("bx").matchesVolumeID(volume("by")));  // same session, client and file system
  EXPECT_NE(volume("bx").UUID(), volume("by").UUID());
  EXPECT_NE(volume("bx").UUID(), volume("tmpfs-1").UUID());
  EXPECT_EQ(subComponents(*ids["bx"]), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(ids["by"]->count(), 1u);

  // Named for the original volume, with the path below the mount it was read through.
  EXPECT_EQ(volume("through-bx").UUID(), volume("tmpfs-1").UUID());
  EXPECT_EQ(volume("through-bx").sessionNumber(), 3u);
  EXPECT_EQ(subComponents(*ids["through-bx"]), (std::vector<std::string>{"sub"}));
}

}  // namespace
}  // namespace kavrell
