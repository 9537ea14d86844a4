/*
 * Runs the allocation functions against a real temporary file and compares block counts, file
 * length and bytes read back. Every test gets a fresh, empty file and fills it only if it needs
 * data. Where the file system lacks an operation, the first call tells so through errno and the
 * test is skipped instead of failed.
 */
#include "platform/FileSpace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

class FileSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(folder_.at("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  void fill(size_t length) {
    std::vector<char> data(length, 'x');
    ASSERT_EQ(::pwrite(fd_, data.data(), length, 0), static_cast<ssize_t>(length));
    // Blocks may be allocated only when data is written out, so without the sync the block counts
    // could miss it.
    ASSERT_EQ(::fsync(fd_), 0);
  }
  off_t size() const {
    struct stat info;
    ::fstat(fd_, &info);
    return info.st_size;
  }

  TemporaryFolder folder_{"filespace"};
  int fd_ = -1;
};

TEST_F(FileSpaceTest, PunchingAHoleFreesBlocksKeepsTheLengthAndReadsZeros) {
  fill(1 << 20);
  int64_t before = allocatedBytes(fd_);
  if (punchHole(fd_, 64 * 1024, 512 * 1024) != 0) {
    if (errno == EOPNOTSUPP) GTEST_SKIP() << "no hole punching on this file system";
    FAIL() << "punchHole: " << errno;
  }
  // The hole runs from 64 KiB up to 576 KiB, so offset 100 KiB below reads as zero while offset 0
  // still holds its x.
  EXPECT_LE(allocatedBytes(fd_), before - 512 * 1024);
  EXPECT_EQ(size(), 1 << 20);
  char byte = 1;
  ASSERT_EQ(::pread(fd_, &byte, 1, 100 * 1024), 1);
  EXPECT_EQ(byte, 0);
  ASSERT_EQ(::pread(fd_, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(FileSpaceTest, PreallocationAllocatesWithOrWithoutGrowingTheFile) {
  if (preallocate(fd_, 0, 256 * 1024, true) != 0) {
    if (errno == EOPNOTSUPP) GTEST_SKIP() << "no preallocation on this file system";
    FAIL() << "preallocate: " << errno;
  }
  EXPECT_GE(allocatedBytes(fd_), 256 * 1024);
  EXPECT_EQ(size(), 0);
  // This range is already allocated, yet without keepSize the length still moves from 0 to 8192.
  ASSERT_EQ(preallocate(fd_, 0, 8192, false), 0);
  EXPECT_EQ(size(), 8192);
}

TEST_F(FileSpaceTest, AllocationFailureComesBackAsErrno) {
  FaultyFileCalls faulty;
  ScopedFileCalls guard(faulty);
  // A zero length is refused before fallocate is reached, whereas descriptor -1 below passes the
  // range check and fails in the call itself.
  EXPECT_EQ(preallocate(fd_, 0, 0, true), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(punchHole(-1, 0, 4096), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileSpaceTest, PhysicalExtentOfDataAndOfAHole) {
  fill(64 * 1024);
  PhysicalExtent extent;
  if (physicalExtent(fd_, 4096, 4096, extent) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOTTY) GTEST_SKIP() << "no extent map on this file system";
    FAIL() << "physicalExtent: " << errno;
  }
  EXPECT_GE(extent.deviceOffset, 0);
  EXPECT_EQ(extent.contiguousBytes, 4096u);
  // Past the end there is nothing on the device.
  ASSERT_EQ(physicalExtent(fd_, 1 << 20, 4096, extent), 0);
  EXPECT_EQ(extent.deviceOffset, -1);
  EXPECT_EQ(extent.contiguousBytes, 4096u);
}

}  // namespace
}  // namespace kavrell
