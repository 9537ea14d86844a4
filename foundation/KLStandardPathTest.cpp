/*
 * Checks where the folders are found, how they are created, what is logged on failure and how
 * archives are read back. The fixture points both environment roots into a temporary folder and
 * captures the log, so each test can create real folders and then compare modes, owners and log
 * lines. The test that changes the effective user runs that part in a child process.
 */
#include "foundation/KLStandardPath.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/testing/TestSupport.h"
#include "platform/PreferencesStore.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace kavrell::testing;

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Gives each test its own empty user and local roots, neither of which exists as a folder until
// something is created in it.
class StandardFolders : public ::testing::Test {
 protected:
  // In this order, so the shared logger is closed, then the variables are put back, then the folder goes.
  TemporaryFolder temporary{"kavrell-folders"};
  const std::string root = temporary.path();
  // Built from root, so it must be declared after it; the same goes for the local root below.
  ScopedEnvironment data{"XDG_DATA_HOME", root + "/data"};
  ScopedEnvironment local{"KAVRELL_LOCAL_ROOT", root + "/local"};
  SharedCaptureLogr shared;
  const std::shared_ptr<CaptureLogr> capture = shared.logger();
};

// Covers sub paths one to three levels deep as well as bare standard directories. Only paths are
// compared, and no folder has to exist for that.
TEST_F(StandardFolders, LocationsFollowTheLinuxRoots) {
  struct Case {
    KLPathRef path;
    std::string expected;
  } cases[] = {
      {KLPath::userLibraryPath(), root + "/data/kavrell/Library"},
      {KLPath::userLogsPath(), root + "/data/kavrell/Library/Logs"},
      {KLPath::userApplicationSupportPath(), root + "/data/kavrell/Library/Application Support"},
      {KLPath::userKLApplicationSupportPath(), root + "/data/kavrell/Library/Application Support/Kavrell"},
      {KLPath::userKLPreferencesPathToGroup("g"), root + "/data/kavrell/Library/Preferences/Kavrell/g"},
      {KLPath::localLibraryPath(), root + "/local/var/lib/kavrell/Library"},
      {KLPath::localApplicationSupportPath(), root + "/local/var/lib/kavrell/Library/Application Support"},
      {KLPath::localApplicationPath(), root + "/local/opt/kavrell"},
      {KLPath::localDaemonConfigPath(), root + "/local/var/lib/kavrell/Library/LaunchDaemons"},
      {KLPath::perUserLocalKLApplicationSupportPath(),
       root + "/local/var/lib/kavrell/Library/Application Support/Kavrell/" + std::to_string(::geteuid())},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path->path(), c.expected) << c.path->className();
  // Both domains have a library, so this shows that the user's is preferred.
  EXPECT_EQ(KLStandardPath(KLStandardPath::kLibraryDirectory, KLStandardPath::kUserDomain | KLStandardPath::kLocalDomain)
                .path(),
            root + "/data/kavrell/Library");
  // The default domain is the user's, which has no applications folder, so the search fails and
  // path() is empty.
  EXPECT_EQ(KLStandardPath(KLStandardPath::kApplicationDirectory).path(), "");
  EXPECT_EQ(KLPosixPath::varTmpPath()->path(), "/var/tmp");
}

// A process whose effective user is not its real one ignores the environment, and the
// standard folders and the preferences store agree on that user's library.
TEST_F(StandardFolders, ChangedEffectiveUserTakesTheUserDatabaseEverywhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change its effective user";
  constexpr uid_t kDaemon = 1;
  // getpwuid() returns storage that a later lookup may overwrite, so the home folder is copied
  // into expected before anything else asks the user database.
  struct passwd* entry = ::getpwuid(kDaemon);
  if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') GTEST_SKIP() << "no account with a home folder";
  const std::string expected = std::string(entry->pw_dir) + "/.local/share/kavrell/Library";
  // seteuid() affects the whole process, so it is called in a child and the other tests keep their
  // user. Each check returns its own number, which tells the parent what went wrong.
  ChildProcess child([&] {
    if (::seteuid(kDaemon) != 0) return 2;
    if (KLPath::userLibraryPath()->path() != expected) return 3;
    PreferencesStore::Roots roots = PreferencesStore::defaultRoots();
    if (roots.userLibrary != expected) return 4;
    // The fixture has set KAVRELL_LOCAL_ROOT, so the plain "/var/lib" path shows that the variable
    // was ignored.
    if (KLPath::localLibraryPath()->path() != "/var/lib/kavrell/Library") return 5;
    if (roots.localLibrary != "/var/lib/kavrell/Library") return 6;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0) << "2: seteuid, 3: folders, 4: preferences, 5/6: local root";
}

TEST_F(StandardFolders, RelativeDataHomeIsIgnored) {
  // Replaces the fixture's value until the end of this test.
  ScopedEnvironment relative("XDG_DATA_HOME", "relative/data");
  std::string path = KLPath::userLibraryPath()->path();
  EXPECT_EQ(path.find("relative"), std::string::npos);
  // Only the tail is compared, because the home folder in front of it depends on the account.
  EXPECT_EQ(path.substr(path.size() - strlen("/.local/share/kavrell/Library")), "/.local/share/kavrell/Library");
}

TEST_F(StandardFolders, CreateMakesEveryMissingLevelWithItsAttributes) {
  auto support = KLPath::userKLApplicationSupportPath();
  EXPECT_FALSE(support->exists());
  // Nothing below the temporary folder exists yet. The sub path first has its enclosing standard
  // path create itself with all its parents, and then makes "Kavrell" with mode 0700.
  support->create();
  EXPECT_TRUE(support->exists());
  struct stat info {};
  ASSERT_EQ(::stat(support->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_directory(root + "/data/kavrell/Library/Application Support"));
  support->create();  // already there: nothing happens
  EXPECT_TRUE(anyLineContains(capture->flushed(), " Minutia Created folder " + support->path() + " ["));

  auto perUser = KLPath::perUserLocalKLApplicationSupportPath();
  perUser->setCreateAttributes(PlistDictionary{{"NSFilePosixPermissions", 0700}, {"NSFileOwnerAccountID", int64_t(::geteuid())}});
  // The shared local folder asks for owner 0 and the group "admin"; tests create it plainly.
  auto sub = std::dynamic_pointer_cast<KLSubPath>(perUser);
  ASSERT_TRUE(sub);
  sub->enclosingPath()->setCreateAttributes(std::nullopt);
  perUser->create();
  ASSERT_EQ(::stat(perUser->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // "." names the folder itself, so it is found in any folder that exists.
  EXPECT_TRUE(perUser->containsFile(".") );
  EXPECT_FALSE(perUser->containsFile("missing"));
}

// The enclosing folders are made beforehand, so the file is the sole obstacle. Creation then fails
// with EEXIST, isFolder() is false for the file, and the path that logs and raises is taken.
TEST_F(StandardFolders, FileWhereFolderShouldBeRaisesAndDiagnoses) {
  auto logs = KLPath::userLogsPath();
  fs::create_directories(root + "/data/kavrell/Library");
  std::ofstream(logs->path()) << "not a folder";
  EXPECT_FALSE(logs->exists());
  try {
    logs->create();
    FAIL() << "created over a file";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "Cannot create support folder");
    EXPECT_EQ(e.details().at("Folder").stringValue(), logs->path());
  }
  auto lines = capture->flushed();
  EXPECT_TRUE(anyLineContains(lines, " Failure Cannot create support folder ["));
  EXPECT_TRUE(anyLineContains(lines, " Details Folder: " + logs->path() + " ["));
  EXPECT_TRUE(anyLineContains(lines, "Item already exists; probably a file where a folder should be"));
  // Comes from the attributes of the item found at the path, which the diagnosis logs one per
  // line.
  EXPECT_TRUE(anyLineContains(lines, " Details NSFileType: NSFileTypeRegular ["));
}

TEST_F(StandardFolders, PosixPathCreatesEnclosingFoldersAndReportsMissingParent) {
  // None of the three levels exists, so "a" and "b" are made on the way to "c".
  KLPosixPath deep(root + "/a/b/c");
  deep.create();
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));

  // A sub path whose enclosing folder is missing and cannot be made (a file is in the way).
  std::ofstream(root + "/blocker") << "file";
  KLSubPath blocked("child", std::make_shared<KLPosixPath>(root + "/blocker/inner"));
  // The sub path asks "blocker/inner" to create itself. Its parent "blocker" is no folder, so that
  // is tried first and fails on the file.
  EXPECT_THROW(blocked.create(), KLException);
  KLPath* plain = &blocked;
  EXPECT_FALSE(plain->exists());
  auto lines = capture->flushed();
  // The folder named in the log is therefore "blocker", the level that failed, and not "child" or
  // "inner".
  EXPECT_TRUE(anyLineContains(lines, " Details Folder: " + root + "/blocker ["));
}

TEST_F(StandardFolders, DirectoryIsKeptOnceTheFolderExists) {
  KLPosixPath folder(root + "/support");
  // Asking before the folder exists must not spoil later calls on the same object, which are made
  // below.
  EXPECT_EQ(folder.directory(), nullptr);
  EXPECT_EQ(folder.infoForFile("a"), nullptr);
  folder.create();
  writeFile(root + "/support/a", "x");
  auto listing = folder.directory();
  ASSERT_NE(listing, nullptr);
  // Compares references, so the second call has to return the very same listing and not an equal
  // one.
  EXPECT_EQ(folder.directory(), listing);
  auto info = folder.infoForFile("a");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isRegularFile());
  // A name that is not on disk still yields an object, whose exists() is false; null is kept for a
  // missing folder.
  EXPECT_FALSE(folder.infoForFile("missing")->exists());
}

TEST_F(StandardFolders, PrivilegedHelperFollowsTheClientPreference) {
  // The test sets no preference, so the answer is the default.
  EXPECT_TRUE(KLPath::usesPrivilegedHelper());
}

TEST_F(StandardFolders, MissingEnclosingFolderIsDiagnosed) {
  // A plain KLPath has no location, so creation raises on the empty path before any folder is
  // made.
  KLSubPath orphan("leaf", std::make_shared<KLPath>());
  EXPECT_THROW(orphan.create(), KLException);
  // Inherits KLPath::create(), which does not make enclosing folders. The missing parent is thus
  // still missing when the failure is diagnosed.
  struct ParentGone : KLPath {
    std::optional<std::string> constructPath() const override { return dir + "/missing/leaf"; }
    std::string dir;
  } gone;
  // Has to be set before the first use of path(), which keeps its answer.
  gone.dir = root;
  EXPECT_THROW(gone.create(), KLException);
  EXPECT_TRUE(anyLineContains(capture->flushed(), " Failure Enclosing folder does not exist ["));
}

TEST_F(StandardFolders, ArchivedDescriptionIsWorkedOutAnew) {
  auto logs = KLPath::userKLPreferencesPathToGroup("group");
  PlistDictionary archive = logs->archive();
  // Read before the variable changes, so that this object holds the old location while the
  // unarchived one searches under the new root.
  std::string here = logs->path();
  ScopedEnvironment elsewhere("XDG_DATA_HOME", root + "/other");
  KLPathRef back = KLPath::unarchive(archive);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->className(), "KLSubPath");
  EXPECT_EQ(back->path(), root + "/other/kavrell/Library/Preferences/Kavrell/group");
  EXPECT_NE(back->path(), here);

  auto support = KLPath::userKLApplicationSupportPath();
  KLPathRef supportBack = KLPath::unarchive(support->archive());
  ASSERT_TRUE(supportBack);
  // The 0700 permission must survive the round trip; both sides are wrapped in PlistValue for the
  // comparison.
  EXPECT_EQ(PlistValue(*supportBack->createAttributes()), PlistValue(*support->createAttributes()));

  PlistDictionary bad = archive;
  bad["$class"] = "SomethingElse";
  EXPECT_EQ(KLPath::unarchive(bad), nullptr);
  bad = archive;
  // A sub path cannot be rebuilt without its folder name, so the result is null although the class
  // is known.
  bad.erase("folder");
  EXPECT_EQ(KLPath::unarchive(bad), nullptr);
}

}  // namespace
}  // namespace kavrell
