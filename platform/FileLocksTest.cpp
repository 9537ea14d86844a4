/*
 * Checks which lock requests conflict, for both lock kinds, within one process and across two.
 * Each test takes a lock through one descriptor, then tries again through another opened
 * separately on the same file, here or in a child. No attempt waits, so a conflict shows up as
 * EWOULDBLOCK instead of hanging the run.
 */
#include "platform/FileLocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

class FileLocksTest : public ::testing::Test {
 protected:
  void SetUp() override { ::close(::open(path_.c_str(), O_RDWR | O_CREAT, 0644)); }
  int openFile() const { return ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }

  // Runs the attempt in a child process; answers the errno it met (0 for success).
  int inChild(int (*attempt)(int fd)) const {
    int code = runInChild([&] {
      // The child opens the file anew: a descriptor inherited from the parent would share its open
      // file description, and so its lock, and nothing would conflict.
      int fd = openFile();
      return attempt(fd) == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 2);
    });
    // Exit code 1 stands for EWOULDBLOCK; any other failure becomes -1, which matches no errno a
    // test expects.
    return code == 0 ? 0 : code == 1 ? EWOULDBLOCK : -1;
  }

  TemporaryFolder folder_{"filelocks"};
  std::string path_ = folder_.at("lock");
};

TEST_F(FileLocksTest, RecordLockIsRefusedToAnotherProcessAsWouldBlock) {
  int fd = openFile();
  ASSERT_EQ(lockRecord(fd, LockKind::Exclusive, false), 0);
  EXPECT_EQ(inChild([](int f) { return lockRecord(f, LockKind::Shared, false); }), EWOULDBLOCK);
  ASSERT_EQ(unlockRecord(fd), 0);
  EXPECT_EQ(inChild([](int f) { return lockRecord(f, LockKind::Exclusive, false); }), 0);
  ::close(fd);
}

TEST_F(FileLocksTest, LocksBelongToTheOpenFileNotTheProcess) {
  // Two descriptors opened separately in one process conflict, for both kinds of lock.
  struct Kind {
    int (*lock)(int, LockKind, bool);
  };
  for (Kind kind : {Kind{lockRecord}, Kind{lockFlock}}) {
    int first = openFile();
    int second = openFile();
    ASSERT_EQ(kind.lock(first, LockKind::Shared, false), 0);
    EXPECT_EQ(kind.lock(second, LockKind::Shared, false), 0);
    EXPECT_EQ(kind.lock(second, LockKind::Exclusive, false), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(first);  // closing the holder's descriptor releases its lock
    // This succeeds only because first is closed: its shared lock was the one that refused the
    // exclusive request above.
    EXPECT_EQ(kind.lock(second, LockKind::Exclusive, false), 0);
    ::close(second);
  }
}

TEST_F(FileLocksTest, FlockIsRefusedToAnotherProcess) {
  int fd = openFile();
  ASSERT_EQ(lockFlock(fd, LockKind::Shared, false), 0);
  EXPECT_EQ(inChild([](int f) { return lockFlock(f, LockKind::Shared, false); }), 0);
  EXPECT_EQ(inChild([](int f) { return lockFlock(f, LockKind::Exclusive, false); }), EWOULDBLOCK);
  ::close(fd);
}

}  // namespace
}  // namespace kavrell
