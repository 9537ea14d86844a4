/*
 * Runs volume lookup, identity, coding, listing and snapshot calls against the real file system
 * holding a temporary folder. The host decides that file system, so most checks compare one answer
 * with another or branch on what the volume reports, instead of expecting fixed values. Most tests
 * start from volumeInfoForPath on the fixture's folder; the listing test reads the whole mount
 * table. The exit test forks, so that a child process can end while one of its threads still uses
 * a volume.
 */
#include "foundation/WBVolumeInfo.h"

#include "foundation/KLException.h"
#include "foundation/WBDirectory.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

class WBVolumeInfoTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_{"volumeinfo"};
  // Must stay declared after folder_: members are initialized in declaration order, and this one
  // reads folder_.
  const std::string dir_ = folder_.path();
};

TEST_F(WBVolumeInfoTest, MissingItemGivesItsFoldersVolumeAndMissingFolderRaises) {
  WBVolumeInfoRef folder = WBVolumeInfo::volumeInfoForPath(dir_);
  WBVolumeInfoRef missing = WBVolumeInfo::volumeInfoForPath(dir_ + "/not-yet");
  EXPECT_TRUE(missing->isEqual(*folder));
  EXPECT_EQ(missing->hash(), folder->hash());
  EXPECT_EQ(missing->path(), folder->path());
  try {
    // The fallback climbs one level only: "no-folder/file" is retried as "no-folder", which is
    // missing too, so the error carries that folder and ENOENT.
    WBVolumeInfo::volumeInfoForPath(dir_ + "/no-folder/file");
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "problem getting volume statfs");
    EXPECT_EQ(e.details().at("Path").stringValue(), dir_ + "/no-folder");
    EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOENT);
  }
}

TEST_F(WBVolumeInfoTest, DescribesTheVolumeHoldingTheFolder) {
  WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(dir_);
  // rfind with position 0 can match only at index 0, which makes it a prefix test.
  EXPECT_EQ(dir_.rfind(volume->path(), 0), 0u);  // the mount point is above the folder
  EXPECT_FALSE(volume->cFilesystemType().empty());
  EXPECT_GT(volume->totalBytes(), 0u);
  EXPECT_LE(volume->availableBytes(), volume->totalBytes());
  EXPECT_GT(volume->blockSize(), 0u);
  EXPECT_TRUE(volume->isWritable());
  EXPECT_TRUE(volume->hasVolumeSizes());
  EXPECT_EQ(volume->displayPath(), volume->displayName() + ":");
  EXPECT_EQ(volume->description(), "WBVolumeInfo(\"" + volume->displayName() + "\"," + volume->path() + ")");
  EXPECT_EQ(volume->systemVolumeInfo(), nullptr);
  std::shared_ptr<WBDirectory> root = volume->rootDirectory();
  ASSERT_NE(root, nullptr);
  // Compares pointers, so the folder must hold this very object, not merely an equal volume.
  EXPECT_EQ(root->volumeInfo(), volume);
  EXPECT_EQ(volume->dataVolumeUUID(), std::nullopt);
  EXPECT_EQ(volume->relativePathOfPath(*WBPath::pathWithPath(dir_)),
            WBPath::pathWithPath(dir_)->pathRelativeToPath(*volume->pathObject()));
  if (volume->has2TBFiles()) {
    EXPECT_GT(volume->maxFileSize(), 0x100000000ULL);
  }
}

TEST_F(WBVolumeInfoTest, SyntheticUUIDIsTheUUIDOrTheFileSystemID) {
  WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(dir_);
  std::string synthetic = volume->syntheticUUID();
  // Checks the half-open range [from, to) for hex digits of one letter case. An empty range fails,
  // and the caller must keep to within the text.
  auto hexRun = [](const std::string& text, size_t from, size_t to, bool upper) {
    for (size_t i = from; i < to; ++i) {
      char c = text[i];
      bool digit = (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
      if (!digit) return false;
    }
    return to > from;
  };
  if (auto text = volume->uuidCStr()) {
    EXPECT_EQ(synthetic, *text);
    // Stops the test here on a wrong length, since the indexing below needs all 36 characters.
    ASSERT_EQ(synthetic.size(), 36u);
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(synthetic[dash], '-');
    EXPECT_TRUE(hexRun(synthetic, 0, 8, true) && hexRun(synthetic, 24, 36, true)) << synthetic;
  } else {
    ASSERT_EQ(synthetic.rfind("FSID-", 0), 0u) << synthetic;
    // Searching from 5 skips the dash of "FSID-" itself. For "FSID-001a-0b2c" this finds 9, giving
    // 9 - 5 = 4 and 14 - 9 - 1 = 4 digits. %04x sets only a minimum width, so longer words pass as
    // well.
    size_t dash = synthetic.find('-', 5);
    ASSERT_NE(dash, std::string::npos);
    EXPECT_GE(dash - 5, 4u);
    EXPECT_GE(synthetic.size() - dash - 1, 4u);
    EXPECT_TRUE(hexRun(synthetic, 5, dash, false) && hexRun(synthetic, dash + 1, synthetic.size(), false)) << synthetic;
  }
}

TEST_F(WBVolumeInfoTest, CodingRebuildsFromTheMountPoint) {
  WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(dir_);
  WBVolumeInfoRef decoded = WBVolumeInfo::decode(volume->encode());
  // isEqual compares only the file-system IDs, so this does not cover sizes or names.
  EXPECT_TRUE(decoded->isEqual(*volume));
  EXPECT_TRUE(volume->copy()->isEqual(*volume));
  EXPECT_THROW(WBVolumeInfo::decode(PlistDictionary()), KLException);
}

TEST_F(WBVolumeInfoTest, ListsMountedVolumesIncludingTheRoot) {
  std::vector<WBVolumeInfoRef> all = WBVolumeInfo::allVolumes();
  bool root = false;
  for (const auto& volume : all) root |= volume->path() == "/";
  EXPECT_TRUE(root);
  for (const auto& volume : WBVolumeInfo::browsableVolumes()) EXPECT_NE(volume->cFilesystemType(), "proc");
}

// A thread still asking a volume about its type and flags while the process exits
// (the main thread runs the exit destructors) reads nothing that the exit frees. The
// sanitizer builds show a read of freed memory or a race as a failed exit.
TEST_F(WBVolumeInfoTest, TypeQuestionsStaySafeWhileTheProcessExits) {
  auto volume = WBVolumeInfo::volumeInfoForPath(folder_.path());
  ASSERT_TRUE(volume);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> asked{false};
    // The thread owns a copy of the shared pointer but borrows asked from this stack frame. That
    // holds because std::exit does not unwind the stack.
    std::thread([volume, &asked] {
      for (;;) {
        bool answers = volume->isLocal() && volume->isBrowsable() && volume->usesOwnership() && volume->isWritable();
        // True whatever the answers are: it signals that one full round of questions is done.
        asked.store(answers || !answers);
      }
    }).detach();
    while (!asked.load()) std::this_thread::yield();
    // Runs the static destructors while the detached thread keeps asking; _exit would skip them.
    // It also keeps the child from returning into the test runner.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails on
  // the first half.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(WBVolumeInfoTest, SnapshotsAreUnsupportedOffBtrfs) {
  WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(dir_);
  if (volume->hasSnapshots()) GTEST_SKIP() << "volume takes snapshots";
  EXPECT_EQ(volume->snapshotsInfo(), std::nullopt);
  try {
    volume->createSnapshot("one");
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "failed to create snapshot");
    EXPECT_EQ(e.details().at("POSIXErr").intValue(), ENOTSUP);
  }
}

}  // namespace
}  // namespace kavrell
