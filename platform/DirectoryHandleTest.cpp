/*
 * Builds a small tree holding a folder, a plain file and a link to a folder outside, and opens its
 * parts through a handle. The test parameter sets the process-wide fallback switch, so the same
 * expectations, errno values included, must hold for both ways of opening. The last part swaps an
 * opened folder for a link and writes through the old handle.
 */
#include "platform/DirectoryHandle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::readFile;
using testing::writeFile;

// Runs every case once over openat2 and once over the per-name fallback.
class DirectoryHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Asked while the switch is still off, as TearDown() leaves it, so a false answer can only
    // come from the kernel.
    if (!GetParam() && !DirectoryHandle::usesOpenat2()) GTEST_SKIP() << "kernel has no openat2";
    DirectoryHandle::setForcesFallback(GetParam());
  }
  void TearDown() override { DirectoryHandle::setForcesFallback(false); }

  TemporaryFolder root{"kavrell-handle"};
  TemporaryFolder outside{"kavrell-handle-outside"};
};

TEST_P(DirectoryHandleTest, FoldersAreOpenedOneNameAtATimeNeverThroughALink) {
  fs::create_directories(root.at("a/b"));
  writeFile(root.at("a/b/f.txt"), "inside");
  writeFile(outside.at("f.txt"), "outside");
  fs::create_directory_symlink(outside.path(), root.at("a/link"));
  writeFile(root.at("a/file"), "not a folder");
  int err = 0;
  auto top = DirectoryHandle::openTrusted(root.path(), err);
  ASSERT_TRUE(top) << err;

  auto b = top->openBelow("a/b", err);
  ASSERT_TRUE(b) << err;
  EXPECT_EQ(readFile(b->pathOf("f.txt")), "inside");
  const struct {
    const char* relative;
    // "a/link/f.txt" already stops at the link, so its error is ELOOP and not one about the file.
    // "a/../a" is refused by its name alone, before any system call for "..".
    int error;
  } refused[] = {{"a/link", ELOOP}, {"a/link/f.txt", ELOOP}, {"a/file", ENOTDIR}, {"a/missing", ENOENT},
                 {"a/../a", EINVAL}};
  for (const auto& c : refused) {
    EXPECT_FALSE(top->openBelow(c.relative, err)) << c.relative;
    EXPECT_EQ(err, c.error) << c.relative;
  }

  // A folder swapped for a link after it was opened: the handle still names the folder.
  fs::rename(root.at("a/b"), root.at("moved"));
  // From here the old path leads outside, so a write that went by path instead of by descriptor
  // would land in the other folder.
  fs::create_directory_symlink(outside.path(), root.at("a/b"));
  writeFile(b->pathOf("new.txt"), "through the handle");
  EXPECT_EQ(readFile(root.at("moved/new.txt")), "through the handle");
  EXPECT_FALSE(fs::exists(outside.at("new.txt")));
}

INSTANTIATE_TEST_SUITE_P(OpenatTwoAndFallback, DirectoryHandleTest, ::testing::Values(false, true));

}  // namespace
}  // namespace kavrell
