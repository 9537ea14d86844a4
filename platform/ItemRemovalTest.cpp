#include "platform/ItemRemoval.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::readFile;
using testing::writeFile;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Runs every case once over openat2 and once over the per-name fallback.
class ItemRemovalTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !itemRemovalUsesOpenat2()) GTEST_SKIP() << "kernel has no openat2";
    setItemRemovalForcesFallback(GetParam());
    fs::create_directories(root.at("tree/a/b"));
    fs::create_directories(outside.at("dir"));
    writeFile(outside.at("dir/keep.txt"), "outside");
    writeFile(outside.at("file.txt"), "outside file");
  }
  void TearDown() override { setItemRemovalForcesFallback(false); }

  std::vector<ItemRemovalProblem> problems;
  ItemRemovalProblemHandler recorder() {
    return [this](const ItemRemovalProblem& problem) {
      problems.push_back(problem);
      return true;
    };
  }

  TemporaryFolder root{"kavrell-removal"};
  TemporaryFolder outside{"kavrell-removal-outside"};
};

TEST_P(ItemRemovalTest, RemovesTreeAndUnlinksLinksWithoutFollowingThem) {
  writeFile(root.at("tree/f.txt"), "f");
  writeFile(root.at("tree/a/b/deep.txt"), "deep");
  fs::create_directory_symlink(outside.at("dir"), root.at("tree/a/dirlink"));
  fs::create_symlink(outside.at("file.txt"), root.at("tree/a/b/filelink"));
  fs::create_symlink(root.at("nowhere"), root.at("tree/dangling"));
  ASSERT_EQ(mkfifo(root.at("tree/a/pipe").c_str(), 0600), 0);
  chmod(root.at("tree/a/b").c_str(), 0500);  // the walk does not depend on the folder's own modes as root

  EXPECT_EQ(removeItemBeneath(root.path(), root.at("tree"), recorder()), 0);
  EXPECT_TRUE(problems.empty());
  EXPECT_FALSE(exists(root.at("tree")));
  EXPECT_TRUE(exists(root.path()));
  EXPECT_EQ(readFile(outside.at("dir/keep.txt")), "outside");
  EXPECT_EQ(readFile(outside.at("file.txt")), "outside file");
}

TEST_P(ItemRemovalTest, AnItemThatIsALinkIsRemovedNotItsTarget) {
  fs::create_directory_symlink(outside.at("dir"), root.at("tree/a/dirlink"));
  EXPECT_EQ(removeItemBeneath(root.path(), "tree/a/dirlink"), 0);
  EXPECT_FALSE(exists(root.at("tree/a/dirlink")));
  EXPECT_EQ(readFile(outside.at("dir/keep.txt")), "outside");
}

TEST_P(ItemRemovalTest, ALinkAmongTheLeadingFoldersIsRefused) {
  fs::create_directory_symlink(outside.at("dir"), root.at("tree/a/b/hop"));
  EXPECT_EQ(removeItemBeneath(root.path(), root.at("tree/a/b/hop/keep.txt"), recorder()), ELOOP);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].error, ELOOP);
  EXPECT_EQ(readFile(outside.at("dir/keep.txt")), "outside");
  // Naming the link itself (with or without a trailing slash) removes the link.
  EXPECT_EQ(removeItemBeneath(root.path(), root.at("tree/a/b/hop") + "/"), 0);
  EXPECT_FALSE(exists(root.at("tree/a/b/hop")));
  EXPECT_EQ(readFile(outside.at("dir/keep.txt")), "outside");
}

TEST_P(ItemRemovalTest, RefusesPathsThatLeaveTheRoot) {
  writeFile(root.at("tree/a/x"), "x");
  struct Case {
    std::string root;
    std::string path;
    int expected;
  };
  const std::vector<Case> cases = {
      {root.path(), "../" + fs::path(outside.path()).filename().string() + "/file.txt", EINVAL},
      {root.path(), "tree/a/../../tree", EINVAL},
      {root.path(), "tree/./a/x", EINVAL},
      {root.path(), outside.at("file.txt"), EINVAL},
      {root.path() + "-not", root.path() + "-not/x", ENOENT},  // a name sharing the root's prefix
      {root.path(), root.path() + "x/y", EINVAL},
      {"relative/root", "x", EINVAL},
      {"/", "/", EINVAL},
      {root.path(), "", EINVAL},  // never the root by mistake
      {root.path(), "/", EINVAL},
      {root.path(), "tree/missing", ENOENT},
      {root.path(), "tree/missing/deeper", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.path);
    EXPECT_EQ(removeItemBeneath(c.root, c.path, recorder()), c.expected);
  }
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(readFile(outside.at("file.txt")), "outside file");
  EXPECT_EQ(readFile(root.at("tree/a/x")), "x");
}

TEST_P(ItemRemovalTest, RemovesTheRootItselfAndPlainFiles) {
  writeFile(root.at("tree/a/one"), "1");
  EXPECT_EQ(removeItemBeneath(root.path(), "tree//a/one/"), 0);
  EXPECT_FALSE(exists(root.at("tree/a/one")));
  EXPECT_EQ(removeItemBeneath(root.at("tree"), root.at("tree") + "/"), 0);
  EXPECT_FALSE(exists(root.at("tree")));
  EXPECT_TRUE(exists(root.path()));
}

// Mount cases run in a child with a mount namespace of its own, so nothing it mounts
// is ever seen outside it. The child answers 0 when every check held, 77 when it
// could not set up its mounts, or the number of the first check that failed.
int inPrivateMounts(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_P(ItemRemovalTest, NeverEntersAnotherMount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string tree = root.at("tree");
  int outcome = inPrivateMounts([&]() -> int {
    fs::create_directories(tree + "/tmpfs");
    fs::create_directories(tree + "/bound");
    fs::create_directories(tree + "/c/d");
    writeFile(tree + "/c/d/gone.txt", "gone");
    writeFile(tree + "/top.txt", "gone");
    if (mount("kavrell-test", (tree + "/tmpfs").c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    writeFile(tree + "/tmpfs/kept.txt", "kept");
    // A bind mount of a folder of the same file system: same device, other mount.
    if (mount(outside.at("dir").c_str(), (tree + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;

    // A mount among the leading folders: nothing is touched.
    if (removeItemBeneath(root.path(), "tree/bound/keep.txt") != EXDEV) return 1;
    if (removeItemBeneath(root.path(), "tree/tmpfs/kept.txt") != EXDEV) return 2;

    // The handler goes on: every mount is told, everything else goes.
    std::vector<ItemRemovalProblem> seen;
    int result = removeItemBeneath(root.path(), tree, [&](const ItemRemovalProblem& problem) {
      seen.push_back(problem);
      return true;
    });
    if (result != EXDEV) return 3;
    if (seen.size() != 2) return 4;
    for (const ItemRemovalProblem& problem : seen) {
      if (problem.error != EXDEV) return 5;
      if (problem.path != tree + "/tmpfs" && problem.path != tree + "/bound") return 6;
    }
    if (readFile(tree + "/tmpfs/kept.txt") != "kept") return 7;
    if (readFile(outside.at("dir/keep.txt")) != "outside") return 8;
    if (exists(tree + "/c") || exists(tree + "/top.txt")) return 9;  // the rest went
    if (!exists(tree)) return 10;                                    // the folders holding a mount stay

    // A handler that answers false stops the walk at once.
    int calls = 0;
    result = removeItemBeneath(root.path(), tree, [&](const ItemRemovalProblem&) {
      ++calls;
      return false;
    });
    if (result != EXDEV || calls != 1) return 11;
    umount2((tree + "/bound").c_str(), MNT_DETACH);
    umount2((tree + "/tmpfs").c_str(), MNT_DETACH);
    return 0;
  });
  if (outcome == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(readFile(outside.at("dir/keep.txt")), "outside");
}

INSTANTIATE_TEST_SUITE_P(Resolution, ItemRemovalTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fallback" : "Openat2"; });

}  // namespace
}  // namespace kavrell
