#include "platform/FileFlags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/BulkAttributes.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

int rawInodeFlags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

// Clears the flags it was given when the test ends, so that the temporary folder can go.
struct FlagsCleared {
  std::string path;
  ~FlagsCleared() { writeFileFlags(path, 0); }
};

TEST(FileFlags, RecordBitsLinuxCanKeep) {
  struct Case {
    uint32_t given, kept;
  } cases[] = {
      {0, 0},
      {kUFNoDump, kUFNoDump},
      {kUFImmutable, kSFImmutable},
      {kSFImmutable, kSFImmutable},
      {kUFAppend | kSFAppend, kSFAppend},
      {kUFCompressed, 0},       // never kept: it would drop the data
      {0x8000 | 0x80000, 0},    // hidden, restricted: nothing on Linux
      {0xFFFFFFFF, kUFNoDump | kSFImmutable | kSFAppend},
  };
  for (const auto& c : cases) EXPECT_EQ(representableFileFlags(c.given), c.kept) << std::hex << c.given;
}

TEST(FileFlags, SetReadAndClearKeepsOtherInodeFlags) {
  TemporaryFolder dir("flags");
  const std::string file = dir.at("f");
  writeFile(file, "x");
  const int before = rawInodeFlags(file);
  if (before < 0) GTEST_SKIP() << "the file system keeps no inode flags";
  FlagsCleared guard{file};

  ASSERT_EQ(writeFileFlags(file, kUFNoDump), 0);
  uint32_t flags = 0;
  ASSERT_EQ(readFileFlags(file, flags), 0);
  EXPECT_EQ(flags, kUFNoDump);
  EXPECT_EQ(rawInodeFlags(file), before | FS_NODUMP_FL);

  if (geteuid() == 0) {
    ASSERT_EQ(writeFileFlags(file, kUFImmutable | kSFAppend | kUFNoDump), 0);
    ASSERT_EQ(readFileFlags(file, flags), 0);
    EXPECT_EQ(flags, kSFImmutable | kSFAppend | kUFNoDump);
    // The flag is real: the file refuses to be written or renamed.
    EXPECT_LT(open(file.c_str(), O_WRONLY), 0);
    EXPECT_NE(rename(file.c_str(), dir.at("g").c_str()), 0);
  } else {
    EXPECT_EQ(writeFileFlags(file, kSFImmutable), EPERM);
  }

  ASSERT_EQ(writeFileFlags(file, 0), 0);
  ASSERT_EQ(readFileFlags(file, flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(rawInodeFlags(file), before);  // extents and the like untouched
}

TEST(FileFlags, FoldersCarryFlagsLinksPipesAndMissingItemsDoNot) {
  TemporaryFolder dir("flags");
  const std::string folder = dir.at("d");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (rawInodeFlags(folder) < 0) GTEST_SKIP() << "the file system keeps no inode flags";
  FlagsCleared guard{folder};
  ASSERT_EQ(writeFileFlags(folder, kUFNoDump), 0);
  uint32_t flags = 0;
  ASSERT_EQ(readFileFlags(folder, flags), 0);
  EXPECT_EQ(flags, kUFNoDump);

  // A link to the flagged folder answers nothing of its target.
  ASSERT_EQ(symlink(folder.c_str(), dir.at("link").c_str()), 0);
  flags = 99;
  EXPECT_EQ(readFileFlags(dir.at("link"), flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(writeFileFlags(dir.at("link"), 0), 0);
  EXPECT_EQ(writeFileFlags(dir.at("link"), kUFNoDump), ENOTSUP);

  // A pipe with no writer would block an open for reading: it must not be opened.
  ASSERT_EQ(mkfifo(dir.at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(readFileFlags(dir.at("pipe"), flags), 0);
  EXPECT_EQ(flags, 0u);

  EXPECT_EQ(readFileFlags(dir.at("missing"), flags), ENOENT);
  EXPECT_EQ(writeFileFlags(dir.at("missing"), 0), ENOENT);
}

// A listing's attribute call tells the flags where the file system reports them there,
// the same as asking the item; a link, a pipe and an item without flags tell none.
TEST(FileFlags, AttributeCallTellsWhatReadingTheItemTells) {
  TemporaryFolder dir("flags");
  ASSERT_EQ(mkdir(dir.at("d").c_str(), 0755), 0);
  close(open(dir.at("f").c_str(), O_CREAT | O_WRONLY, 0600));
  close(open(dir.at("plain").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(symlink("f", dir.at("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.at("pipe").c_str(), 0600), 0);
  if (rawInodeFlags(dir.at("f")) < 0) GTEST_SKIP() << "the file system keeps no inode flags";
  FlagsCleared folderGuard{dir.at("d")};
  FlagsCleared fileGuard{dir.at("f")};
  ASSERT_EQ(writeFileFlags(dir.at("d"), kUFNoDump), 0);
  ASSERT_EQ(writeFileFlags(dir.at("f"), kUFNoDump), 0);

  ItemAttributes probe;
  ASSERT_EQ(statItem(AT_FDCWD, dir.at("f"), probe), 0);
  if (!probe.fileFlags) GTEST_SKIP() << "the file system reports no flags through statx";
  for (const char* name : {"d", "f", "plain", "link", "pipe"}) {
    ItemAttributes attributes;
    ASSERT_EQ(statItem(AT_FDCWD, dir.at(name), attributes), 0) << name;
    uint32_t read = 99;
    ASSERT_EQ(readFileFlags(dir.at(name), read), 0) << name;
    ASSERT_TRUE(attributes.fileFlags) << name;
    EXPECT_EQ(*attributes.fileFlags, read) << name;
  }
  EXPECT_EQ(*probe.fileFlags, kUFNoDump);
}

}  // namespace
}  // namespace kavrell
