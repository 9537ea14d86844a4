/*
 * Runs the batch reader and the stat functions against real files in temporary folders. One test
 * makes a listing too long for a single buffer and checks that no entry is lost or repeated; the
 * other checks links, descriptors and error codes.
 */
#include "platform/BulkAttributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

TEST(BulkAttributes, BatchesCoverEveryEntryOnce) {
  TemporaryFolder dir("bulkattr");
  std::set<std::string> expected;
  // 255-byte names fill a small buffer after a few entries; the odd names must come back raw.
  for (int i = 0; i < 200; ++i) {
    std::string number = std::to_string(i);
    // The leading number keeps the names distinct while padding brings them to 255 bytes: 7
    // becomes "7" and 254 times "n".
    std::string name = number + std::string(255 - number.size(), 'n');
    expected.insert(name);
  }
  expected.insert(std::string("\xff\n-odd"));
  for (const auto& name : expected) close(open(dir.at(name).c_str(), O_CREAT | O_WRONLY, 0600));

  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // A long name takes 19 + 255 + 1 = 275 bytes, rounded up to 280, so at most 14 fit into 4096 and
  // the 200 files need several batches.
  DirectoryBatchReader reader(fd, 4096);
  std::vector<DirectoryBatchReader::Entry> batch;
  // A multiset keeps repeats, so an entry delivered twice shows in the size compared below.
  std::multiset<std::string> seen;
  int batches = 0;
  while (reader.nextBatch(batch)) {
    ++batches;
    for (const auto& entry : batch) {
      seen.insert(std::string(entry.name));
      EXPECT_TRUE(entry.type == DT_REG || entry.type == DT_UNKNOWN);
    }
  }
  EXPECT_EQ(reader.error(), 0);
  close(fd);
  EXPECT_GT(batches, 1);
  EXPECT_TRUE(std::set<std::string>(seen.begin(), seen.end()) == expected);
  EXPECT_EQ(seen.size(), expected.size());  // no duplicates, "." and ".." skipped
  EXPECT_EQ(countDirectoryEntries(dir.path()), int64_t(expected.size()));
  EXPECT_EQ(countDirectoryEntries(dir.at("missing")), -ENOENT);
}

TEST(BulkAttributes, StatItemNeverFollowsLinks) {
  TemporaryFolder dir("bulkattr");
  int fd = open(dir.at("file").c_str(), O_CREAT | O_WRONLY, 0640);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  symlink("file", dir.at("link").c_str());

  ItemAttributes file, link;
  ASSERT_EQ(statItem(AT_FDCWD, dir.at("file"), file), 0);
  ASSERT_EQ(statItem(AT_FDCWD, dir.at("link"), link), 0);
  EXPECT_TRUE(S_ISREG(file.mode));
  EXPECT_EQ(file.mode & 07777, 0640u);
  EXPECT_EQ(file.size, 5u);
  EXPECT_TRUE(S_ISLNK(link.mode));
  // Following the link would have given the file's own inode.
  EXPECT_NE(link.ino, file.ino);

  int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ItemAttributes relative, self;
  EXPECT_EQ(statItem(dfd, "file", relative), 0);
  EXPECT_EQ(relative.ino, file.ino);
  EXPECT_EQ(statItem(dfd, "", self), 0);  // the descriptor itself
  EXPECT_TRUE(S_ISDIR(self.mode));
  close(dfd);

  uint32_t mode = 0;
  EXPECT_EQ(statItemType(AT_FDCWD, dir.at("link"), mode), 0);
  EXPECT_TRUE(S_ISLNK(mode));
  EXPECT_EQ(statItem(AT_FDCWD, dir.at("missing"), file), ENOENT);
  // A regular file used as a folder gives ENOTDIR, distinct from the ENOENT of a missing name.
  EXPECT_EQ(statItem(AT_FDCWD, dir.at("file/below"), file), ENOTDIR);
}

}  // namespace
}  // namespace kavrell
