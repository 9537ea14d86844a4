/*
 * Runs DeleteProcessor on real temporary trees and checks both the disk and the captured log. The
 * cases cover links inside and above the folder, an item that resists removal, a cancelled command
 * and a mount inside the tree. Some depend on privilege: root and ordinary users need different
 * obstacles, and the mount case runs in a child process that executes this binary again.
 */
#include "processing/DeleteProcessor.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "status/testing/RecordingStatusMonitor.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileFlags.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::exists;
using testing::occurrences;

// Each test gets a fresh "victim" tree under root, and a second tree, outside, that links point to
// and whose files must survive.
class DeleteProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeTree(outside.path(), {"dir/keep.txt", "file.txt"});
    testing::makeTree(root.path(), {"victim/a.txt", "victim/sub/b.txt", "victim/sub/deeper/c.txt", "victim/empty/"});
  }
  // With the default trustedRoot the processor falls back to the folder's parent, so only a test
  // about the path above the folder has to pass one.
  std::shared_ptr<DeleteProcessor> processorFor(const std::string& path, const std::string& trustedRoot = {}) {
    return CatalogProcessor::make<DeleteProcessor>(WBDirectory::directoryWithPath(path), monitor, trustedRoot);
  }

  TemporaryFolder root{"kavrell-delete"};
  TemporaryFolder outside{"kavrell-delete-outside"};
  std::shared_ptr<RecordingStatusMonitor> monitor = std::make_shared<RecordingStatusMonitor>();
};

TEST_F(DeleteProcessorTest, RemovesTheTreeAndUnlinksLinksInsideIt) {
  fs::create_directory_symlink(outside.at("dir"), root.at("victim/sub/dirlink"));
  fs::create_symlink(outside.at("file.txt"), root.at("victim/filelink"));
  SharedCaptureLogr capture;
  auto processor = processorFor(root.at("victim"));
  processor->process();

  EXPECT_FALSE(exists(root.at("victim")));
  EXPECT_TRUE(exists(root.path()));
  EXPECT_TRUE(exists(outside.at("dir/keep.txt")));
  EXPECT_TRUE(exists(outside.at("file.txt")));
  ASSERT_TRUE(processor->deleteStatus());
  PlistDictionary status = processor->deleteStatus()->reportStatus();
  EXPECT_EQ(status["item"].stringValue(), "victim");
  // The heading is logged on the first problem, so a removal without problems must leave the log
  // empty.
  EXPECT_EQ(capture.logger()->flushed().size(), 0u) << capture.logger()->text();
}

// An item that cannot be removed stays and is logged, and handed to the left-behind
// handler; the rest goes. A privileged process lifts an immutable flag and removes the
// item.
TEST_F(DeleteProcessorTest, AnItemThatCannotBeRemovedIsLoggedAndTheRestGoes) {
  std::string stuck;
  const bool privileged = geteuid() == 0;
  // Permission bits do not stop root, so the privileged run needs an immutable flag to make the
  // first attempt fail.
  if (privileged) {
    stuck = root.at("victim/sub/b.txt");
    if (writeFileFlags(stuck, kSFImmutable) != 0) GTEST_SKIP() << "no immutable flag here";
  } else {
    stuck = root.at("victim/sub/deeper/c.txt");
    // Mode 0500 lets the folder be listed and entered but not changed, so c.txt cannot be
    // unlinked. That is a permission error, not a lock flag, and no retry follows.
    chmod(root.at("victim/sub/deeper").c_str(), 0500);
  }
  SharedCaptureLogr capture;
  std::vector<std::string> leftBehind;
  auto processor = processorFor(root.at("victim"));
  processor->setLeftBehindHandler([&leftBehind](const ItemRemovalProblem& problem) { leftBehind.push_back(problem.path); });
  processor->process();
  std::string log = capture.logger()->text();
  // Flag and mode are put back before the checks, so a failed expectation does not leave a tree
  // that resists cleanup. In the privileged run the file is already gone and the result is
  // ignored.
  writeFileFlags(stuck, 0);
  chmod(root.at("victim/sub/deeper").c_str(), 0700);

  EXPECT_FALSE(exists(root.at("victim/a.txt")));
  EXPECT_FALSE(exists(root.at("victim/empty")));
  if (privileged) {
    EXPECT_FALSE(exists(stuck));
    // The first attempt did fail here, but its problems were replaced by the empty result of the
    // second, so neither log nor handler hears of them.
    EXPECT_EQ(occurrences(log, "Could not delete folder"), 0u) << log;
    EXPECT_EQ(leftBehind, std::vector<std::string>());
    return;
  }
  EXPECT_TRUE(exists(stuck));
  EXPECT_EQ(occurrences(log, "Could not delete folder"), 1u) << log;
  EXPECT_EQ(occurrences(log, "problem removing filesystem object"), 1u) << log;
  EXPECT_NE(log.find(stuck), std::string::npos) << log;
  // Exactly one entry: the folders deeper, sub and victim stay too, because they are not empty,
  // but they are not reported as problems of their own.
  EXPECT_EQ(leftBehind, std::vector<std::string>{stuck});
}

// The trusted root is passed explicitly because the default would be the parent, "hop" itself, and
// the link would then lie outside the checked part of the path.
TEST_F(DeleteProcessorTest, ALinkAboveTheFolderStopsTheRemoval) {
  // The folder is reached through a link below the trusted root: nothing is removed.
  fs::create_directory_symlink(outside.path(), root.at("hop"));
  SharedCaptureLogr capture;
  processorFor(root.at("hop/dir"), root.path())->process();
  std::string log = capture.logger()->text();
  EXPECT_TRUE(exists(outside.at("dir/keep.txt")));
  EXPECT_EQ(occurrences(log, "Could not delete folder"), 1u) << log;
}

TEST_F(DeleteProcessorTest, ACancelledCommandRemovesNothing) {
  auto delegate = std::make_shared<testing::CountingDelegate>(1);
  auto processor = processorFor(root.at("victim"));
  processor->setDelegate(delegate);
  SharedCaptureLogr capture;
  // The cancel leaves process() as an exception, and as removal waits for endProcess, even the
  // deepest file is still there.
  EXPECT_THROW(processor->process(), KLException);
  EXPECT_TRUE(exists(root.at("victim/sub/deeper/c.txt")));
}

// A mount inside the folder: the removal never enters it, logs it and removes the rest.
// The walk runs in a child with a mount namespace of its own (re-executing this binary
// for the disabled case below), so nothing it mounts is seen outside it.
TEST_F(DeleteProcessorTest, NothingOnAnotherMountIsRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  int status = testing::ChildProcess([&] {
                 if (::unshare(CLONE_NEWNS) != 0) return 77;
                 // A new namespace can still share mount events with the one it was copied from;
                 // making every mount private first keeps the child's tmpfs from showing up there.
                 if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
                 ::setenv("KAVRELL_CHILD_TREE", root.path().c_str(), 1);
                 ::execl("/proc/self/exe", "processing_tests", "--gtest_filter=DeleteChild.DISABLED_MountInside",
                         "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
                 // Reached only when execl fails. It differs from 77 so that the parent fails the
                 // test instead of skipping it.
                 return 78;
               }).wait();
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

// Disabled in normal runs because it mounts for real: it expects the private namespace and the
// tree path in KAVRELL_CHILD_TREE, both set up by the test above.
TEST(DeleteChild, DISABLED_MountInside) {
  const char* tree = std::getenv("KAVRELL_CHILD_TREE");
  ASSERT_TRUE(tree);
  const std::string victim = std::string(tree) + "/victim";
  fs::create_directories(victim + "/mnt");
  ASSERT_EQ(::mount("kavrell-test", (victim + "/mnt").c_str(), "tmpfs", 0, nullptr), 0);
  // Written after the mount, so the file lies on the tmpfs and not in the folder beneath it.
  testing::writeFile(victim + "/mnt/kept.txt", "kept");
  SharedCaptureLogr capture;
  CatalogProcessor::make<DeleteProcessor>(WBDirectory::directoryWithPath(victim), nullptr)->process();
  std::string log = capture.logger()->text();
  EXPECT_EQ(testing::readFile(victim + "/mnt/kept.txt"), "kept");
  EXPECT_FALSE(exists(victim + "/a.txt"));
  EXPECT_FALSE(exists(victim + "/sub"));
  EXPECT_EQ(occurrences(log, "Could not delete folder"), 1u) << log;
  // The mount point must be named in the log, since it stays behind and keeps victim from going.
  EXPECT_NE(log.find(victim + "/mnt"), std::string::npos) << log;
  ::umount2((victim + "/mnt").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kavrell
