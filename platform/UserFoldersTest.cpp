/*
 * Checks the trust rule with made-up credentials, the choice between environment and user
 * database, and the treatment of symbolic links by real calls in a temporary folder. The link
 * tests need the right to give a link to another user and are skipped without it. They look at the
 * link's target afterwards as well as at the returned error, since a refused call must also leave
 * the target unchanged.
 */
#include "platform/UserFolders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace kavrell::testing;

// Must be neither root nor the user running the tests, or openStep would follow the link called
// "foreign". The number needs no account behind it.
constexpr uid_t kStranger = 54321;

TEST(UserFolders, EnvironmentIsTrustedOnlyByAProcessActingForItself) {
  // Each refused row breaks exactly one condition of environmentIsTrusted, so dropping any one of
  // them from the code makes a row fail.
  struct Case {
    const char* name;
    ProcessCredentials process;
    uid_t forUser;
    bool trusted;
  } cases[] = {
      {"plain user", {501, 501, 20, 20, false}, 501, true},
      {"plain root", {0, 0, 0, 0, false}, 0, true},
      {"set-user-id", {501, 0, 20, 20, false}, 0, false},
      {"set-group-id", {501, 501, 20, 0, false}, 501, false},
      {"secure execution", {501, 501, 20, 20, true}, 501, false},
      {"root for another user", {0, 0, 0, 0, false}, 501, false},
      {"changed effective user", {0, 501, 0, 0, false}, 501, false},
  };
  for (const auto& c : cases) EXPECT_EQ(environmentIsTrusted(c.process, c.forUser), c.trusted) << c.name;
  // The test process acts for itself, so the settings of the test run apply.
  EXPECT_TRUE(environmentIsTrusted(ProcessCredentials::current(), ::geteuid()));
}

TEST(UserFolders, AnotherUsersLibraryComesFromTheUserDatabase) {
  TemporaryFolder folder{"userfolders"};
  ScopedEnvironment data("XDG_DATA_HOME", folder.path() + "/data");
  EXPECT_EQ(userLibraryFolder(), folder.path() + "/data/kavrell/Library");
  EXPECT_EQ(userLibraryFolder(::geteuid()), folder.path() + "/data/kavrell/Library");
  // Any account other than ours with a home folder.
  uid_t other = ::geteuid() == 0 ? 1 : 0;
  struct passwd* entry = ::getpwuid(other);
  ASSERT_NE(entry, nullptr);
  // getpwuid answers in static storage that a later lookup may overwrite, so the home folder is
  // copied before the call under test.
  std::string home = entry->pw_dir;
  // XDG_DATA_HOME is still set here; the result shows that it is ignored for another user.
  EXPECT_EQ(userLibraryFolder(other), home + "/.local/share/kavrell/Library");
}

// Links placed by another user must not steer where folders are made or whose owner and
// mode change; our own links and root's are followed.
class FolderLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_ / "target");
    fs::create_directory_symlink(root_ / "target", root_ / "foreign");
    fs::create_directory_symlink(root_ / "target", root_ / "own");
    // lchown changes the link itself, while chown would change the target and leave "foreign"
    // owned by the test user.
    if (::lchown((root_ / "foreign").c_str(), kStranger, kStranger) != 0)
      GTEST_SKIP() << "needs to give a link to another user";
  }

  TemporaryFolder folder_{"folderlinks"};
  // Declared after folder_ because its initializer reads that member's path.
  const fs::path root_ = folder_.path();
};

TEST_F(FolderLinks, OpenFollowsOnlyLinksNoOtherUserOwns) {
  int own = openFolder((root_ / "own").string());
  EXPECT_GE(own, 0);
  if (own >= 0) ::close(own);
  // Cleared so that an ELOOP left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(openFolder((root_ / "foreign").string()), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(openFolderMakingMissing((root_ / "foreign/made").string(), 0700), -1);
  // The walk has to stop at "foreign"; had it gone through the link, "made" would now lie inside
  // target.
  EXPECT_FALSE(fs::exists(root_ / "target/made"));
}

TEST_F(FolderLinks, MakeFolderNeverChangesWhatALinkPointsTo) {
  int parent = openFolder(root_.string());
  ASSERT_GE(parent, 0);
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "target").c_str(), &before), 0);
  // mkdirat finds the name taken by the link and makeFolder returns at once, before it opens or
  // changes anything.
  EXPECT_EQ(makeFolder(parent, "foreign", 0777, true, kStranger, kStranger), EEXIST);
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "target").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // A new folder gets exactly the mode and owner asked for.
  EXPECT_EQ(makeFolder(parent, "fresh", 0751, true, kStranger, kStranger), 0);
  struct stat fresh {};
  ASSERT_EQ(::lstat((root_ / "fresh").c_str(), &fresh), 0);
  // Holds under any umask, because applyMode is true and fchmod follows mkdirat.
  EXPECT_EQ(fresh.st_mode & 07777, 0751u);
  EXPECT_EQ(fresh.st_uid, kStranger);
  ::close(parent);
}

}  // namespace
}  // namespace kavrell
