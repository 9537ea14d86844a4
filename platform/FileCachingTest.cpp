#include "platform/FileCaching.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

const uint64_t kPage = uint64_t(::sysconf(_SC_PAGESIZE));

std::vector<FilePageRun> uncached(int fd, uint64_t position, uint64_t length) {
  std::vector<FilePageRun> runs;
  EXPECT_EQ(uncachedRuns(fd, position, length, runs), 0);
  return runs;
}

// Residency is learned page by page, and a drop takes exactly the pages of its range:
// the pages cached before stay, whatever lies around them.
TEST(FileCachingTest, DropsExactlyTheRangeAndFindsTheUncachedRuns) {
  TemporaryFolder folder("filecaching");
  const int fd = ::open(folder.at("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> bytes(size_t(8 * kPage), 'x');
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  ASSERT_EQ(::fsync(fd), 0);  // written pages are dropped only once clean

  ASSERT_EQ(dropCachedRange(fd, 0, 8 * kPage), 0);
  if (uncached(fd, 0, 8 * kPage).empty()) {
    ::close(fd);
    GTEST_SKIP() << "this file system keeps every page of its files in memory";
  }
  EXPECT_EQ(uncached(fd, 0, 8 * kPage), (std::vector<FilePageRun>{{0, 8 * kPage}}));

  // Read pages 2 to 5, then drop 3 and 4: the runs around the pages still cached.
  ASSERT_EQ(::pread(fd, bytes.data(), size_t(4 * kPage), off_t(2 * kPage)), ssize_t(4 * kPage));
  ASSERT_EQ(dropCachedRange(fd, 3 * kPage, 2 * kPage), 0);
  EXPECT_EQ(uncached(fd, 0, 8 * kPage),
            (std::vector<FilePageRun>{{0, 2 * kPage}, {3 * kPage, 2 * kPage}, {6 * kPage, 2 * kPage}}));
  // A range that starts and ends inside pages answers whole pages.
  EXPECT_EQ(uncached(fd, 2 * kPage + 1, kPage + 2), (std::vector<FilePageRun>{{3 * kPage, kPage}}));
  EXPECT_TRUE(uncached(fd, 5 * kPage, 0).empty());
  ::close(fd);
}

TEST(FileCachingTest, FailuresAnswerMinusOneWithErrno) {
  std::vector<FilePageRun> runs;
  EXPECT_EQ(uncachedRuns(-1, 0, kPage, runs), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(dropCachedRange(-1, 0, kPage), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace kavrell
