// The preview root's life: made private, removed with everything in it at quit without
// following a link planted inside, and at start the roots that dead clients of this
// user left are swept while live ones, other users' and look-alikes stay.
#include "desktop/browser/model/ShowcaseRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

class ShowcaseRootTest : public ::testing::Test {
 protected:
  ShowcaseRootTest() {
    fs::create_directories(folder_.at("tmp"));
    char resolved[PATH_MAX];
    tmp_ = ::realpath(folder_.at("tmp").c_str(), resolved);
  }
  ~ShowcaseRootTest() override { ShowcaseRoot::removeRootsOfThisProcess(); }

  // A root made by a child process that then ends (a client that died).
  std::string rootOfDeadClient() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const int status = testing::runInChild([&] {
      const std::string path = ShowcaseRoot::make(tmp_)->path();
      writeFile(path + "/copy", "left behind");
      return ::write(fds[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    ::close(fds[1]);
    std::string path(256, '\0');
    const ssize_t n = ::read(fds[0], path.data(), path.size());
    ::close(fds[0]);
    path.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return path;
  }

  testing::TemporaryFolder folder_{"showcase-root-test"};
  std::string tmp_;
};

TEST_F(ShowcaseRootTest, TheRootsOfThisProcessGoAtQuitLinksRemovedAsLinks) {
  auto first = ShowcaseRoot::make(tmp_);
  auto second = ShowcaseRoot::make(tmp_);
  EXPECT_NE(first->path(), second->path());
  struct stat st {};
  ASSERT_EQ(::lstat(first->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string target = folder_.at("target");
  fs::create_directories(target);
  writeFile(target + "/precious", "keep");
  fs::create_directories(first->path() + "/0");
  writeFile(first->path() + "/0/copy.txt", "copy");
  ASSERT_EQ(::symlink(target.c_str(), (first->path() + "/0/planted").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (second->path() + "/planted").c_str()), 0);

  EXPECT_EQ(ShowcaseRoot::removeRootsOfThisProcess(), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(first->path())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(second->path())));
  EXPECT_EQ(readFile(target + "/precious"), "keep");
  EXPECT_EQ(ShowcaseRoot::removeRootsOfThisProcess(), 0u);  // once only
}

TEST_F(ShowcaseRootTest, AStartSweepsOnlyTheRootsThisUsersDeadClientsLeft) {
  const std::string dead = rootOfDeadClient();
  ASSERT_TRUE(fs::is_directory(dead)) << dead;
  auto live = ShowcaseRoot::make(tmp_);  // this process's: held

  // A client of this user that still runs.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  testing::ChildProcess running([&] {
    ::close(release[1]);
    const std::string path = ShowcaseRoot::make(tmp_)->path();
    if (::write(ready[1], path.data(), path.size()) <= 0) return 1;
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    return 0;
  });
  ::close(ready[1]);
  ::close(release[0]);
  std::string runningRoot(256, '\0');
  const ssize_t n = ::read(ready[0], runningRoot.data(), runningRoot.size());
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  runningRoot.resize(static_cast<size_t>(n));

  // Look-alikes: a link to a folder, a plain file, a name of another form.
  const std::string target = folder_.at("target");
  fs::create_directories(target);
  writeFile(target + "/precious", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (tmp_ + "/KLShowcase.0badf00d").c_str()), 0);
  writeFile(tmp_ + "/KLShowcase.12345678", "a file");
  fs::create_directories(tmp_ + "/KLShowcase.1234");
  fs::create_directories(tmp_ + "/KLShowcase-12345678");
  // Another user's root (only a privileged test can make one).
  std::string foreign;
  if (::geteuid() == 0) {
    foreign = tmp_ + "/KLShowcase.0000abcd";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(ShowcaseRoot::removeLeftoverRoots(tmp_), 1u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::is_directory(live->path()));
  EXPECT_TRUE(fs::is_directory(runningRoot));
  EXPECT_TRUE(fs::is_symlink(tmp_ + "/KLShowcase.0badf00d"));
  EXPECT_EQ(readFile(target + "/precious"), "keep");
  EXPECT_EQ(readFile(tmp_ + "/KLShowcase.12345678"), "a file");
  EXPECT_TRUE(fs::is_directory(tmp_ + "/KLShowcase.1234"));
  EXPECT_TRUE(fs::is_directory(tmp_ + "/KLShowcase-12345678"));
  if (!foreign.empty()) {
    EXPECT_TRUE(fs::is_directory(foreign));
  }

  // Once that client has ended, its root is left over too.
  ::close(release[1]);
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(ShowcaseRoot::removeLeftoverRoots(tmp_), 1u);
  EXPECT_FALSE(fs::exists(runningRoot));
  EXPECT_TRUE(fs::is_directory(live->path()));
}

TEST_F(ShowcaseRootTest, AFolderWhereNothingCanBeMadeIsAClearFailure) {
  const std::string closed = folder_.at("closed");
  fs::create_directories(closed);
  const KLException failure = testing::raised([&] { ShowcaseRoot::make(closed + "/missing"); });
  EXPECT_EQ(failure.name(), KLException::IO);
  if (::geteuid() != 0) {  // root may write anywhere
    ::chmod(closed.c_str(), 0500);
    EXPECT_EQ(testing::raised([&] { ShowcaseRoot::make(closed); }).name(), KLException::IO);
    ::chmod(closed.c_str(), 0700);
  }
}

TEST(ShowcaseRootNameTest, OnlyThePrefixADotAndEightHexDigitsNameARoot) {
  struct Case {
    const char* name;
    bool root;
  } cases[] = {{"KLShowcase.0123abcd", true}, {"KLShowcase.ABCDEF01", true}, {"KLShowcase.0123abc", false},
               {"KLShowcase.0123abcde", false}, {"KLShowcase.0123abcg", false}, {"KLShowcase-0123abcd", false},
               {"klshowcase.0123abcd", false}, {"KLShowcase.", false}};
  for (const auto& c : cases) EXPECT_EQ(ShowcaseRoot::isRootName(c.name), c.root) << c.name;
}

}  // namespace
}  // namespace kavrell
