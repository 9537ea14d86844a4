// Copies by the root installer: what it refuses (sources others could change, links,
// set-user-ID, folders outside the system's), and that a refusal writes nothing.
#include "ipc/InstallItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>


#include "ipc/SystemFolders.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class InstallItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root installer's rules are checked as root";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(ship_.c_str(), 0755);
    testing::writeFile(ship_ + "/tool", "#!/bin/sh\necho shipped\n");
    ::chmod((ship_ + "/tool").c_str(), 0755);
  }
  std::string libexec() const { return root_ + "/opt/kavrell/libexec"; }
  bool exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  testing::TemporaryFolder folder_;
  std::string root_ = folder_.at("root");
  std::string ship_ = folder_.at("ship");
  testing::ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", root_};
};

TEST_F(InstallItemTest, RootCopyIsExactAndVerifies) {
  InstallExecutable tool(ship_, "tool", libexec());
  EXPECT_FALSE(tool.verifyInstallation());
  ASSERT_TRUE(tool.update());
  struct stat st {};
  ASSERT_EQ(::stat((libexec() + "/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(tool.verifyInstallation());

  // One byte changed: no longer the shipped copy; update puts it right.
  testing::writeFile(libexec() + "/tool", "#!/bin/sh\necho shipped?\n");
  EXPECT_FALSE(tool.verifyInstallation());
  EXPECT_TRUE(tool.update());
  EXPECT_TRUE(tool.wasUpgraded());
  EXPECT_TRUE(tool.verifyInstallation());
}

TEST_F(InstallItemTest, RefusedRequestsWriteNothing) {
  // A source its user owns (as one in /home), a set-user-ID request, a folder outside
  // the system's, a source that is a link, one with a second name, one others may write.
  testing::writeFile(ship_ + "/users", "x");
  ASSERT_EQ(::chown((ship_ + "/users").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink((ship_ + "/tool").c_str(), (ship_ + "/soft").c_str()), 0);
  testing::writeFile(ship_ + "/hard", "x");
  ASSERT_EQ(::link((ship_ + "/hard").c_str(), (folder_.at("second")).c_str()), 0);
  testing::writeFile(ship_ + "/open", "x");
  ::chmod((ship_ + "/open").c_str(), 0666);
  const std::string usrLocalBin = "/usr/local/bin";

  struct Case {
    const char* name;
    std::string resource, folder;
    bool setUID;
  };
  const Case cases[] = {
      {"user-owned source", "users", libexec(), false},
      {"set-user-ID", "tool", libexec(), true},
      {"into /usr/local/bin", "tool", usrLocalBin, false},
      {"beneath the local root but outside its system folders", "tool", root_ + "/usr/local/bin", false},
      {"through ..", "tool", root_ + "/opt/kavrell/../../usr", false},
      {"source is a soft link", "soft", libexec(), false},
      {"source has two links", "hard", libexec(), false},
      {"source writable by others", "open", libexec(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallExecutable item(ship_, c.resource, c.folder);
    item.setComponentName("kavrell-refused-" + std::to_string(::getpid()));
    item.setMakeSetUID(c.setUID);
    EXPECT_FALSE(item.install());
    EXPECT_FALSE(exists(item.installedPath()));
  }
  EXPECT_FALSE(exists(root_ + "/usr"));
}

TEST_F(InstallItemTest, FolderLinkOnTheWayIsNeverFollowed) {
  // A link planted among the system folders leads elsewhere; root must not write there.
  ::mkdir((root_ + "/opt").c_str(), 0755);
  ::mkdir(folder_.at("elsewhere").c_str(), 0755);
  ASSERT_EQ(::symlink(folder_.at("elsewhere").c_str(), (root_ + "/opt/kavrell").c_str()), 0);
  InstallExecutable tool(ship_, "tool", libexec());
  EXPECT_FALSE(tool.install());
  EXPECT_FALSE(exists(folder_.at("elsewhere/libexec")));
}

// A bundle: a program, a property list, an image and a library in a subfolder.
void makeBundle(const std::string& bundle) {
  for (const char* folder : {"", "/bin", "/lib"}) ::mkdir((bundle + folder).c_str(), 0755);
  const std::pair<const char*, mode_t> files[] = {
      {"/bin/tool", 0755}, {"/Info.plist", 0644}, {"/image.png", 0644}, {"/lib/part.so", 0755}};
  for (const auto& [name, mode] : files) {
    testing::writeFile(bundle + name, std::string("shipped ") + name);
    ::chmod((bundle + name).c_str(), mode);
  }
}

TEST_F(InstallItemTest, BundlesAreCopiedAndComparedAsAWhole) {
  makeBundle(ship_ + "/Tool.bundle");
  InstallExecutable bundle(ship_, "Tool.bundle", libexec());
  ASSERT_TRUE(bundle.update());
  const std::string installed = libexec() + "/Tool.bundle";
  struct stat st {};
  ASSERT_EQ(::stat((installed + "/lib/part.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(bundle.verifyInstallation());

  struct Case {
    const char* name;
    std::function<void()> change;
    bool verifies;
  } cases[] = {
      {"an image differs", [&] { testing::writeFile(installed + "/image.png", "other"); }, true},
      {"an extra file", [&] { testing::writeFile(installed + "/extra", "x"); }, true},
      {"the program differs", [&] { testing::writeFile(installed + "/bin/tool", "shipped /bin/toox"); }, false},
      {"the property list differs", [&] { testing::writeFile(installed + "/Info.plist", "x"); }, false},
      {"the library is missing", [&] { ::unlink((installed + "/lib/part.so").c_str()); }, false},
      {"the program is not executable", [&] { ::chmod((installed + "/bin/tool").c_str(), 0644); }, false},
      {"a plain file in its place", [&] { std::filesystem::remove_all(installed); testing::writeFile(installed, "x"); },
       false},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(bundle.verifyInstallation(), c.verifies) << c.name;
    ASSERT_TRUE(bundle.update()) << c.name;
    EXPECT_TRUE(bundle.verifyInstallation()) << c.name;
  }
  // No temporary tree is left beside it; removal takes the whole tree away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(libexec()), std::filesystem::directory_iterator()), 1);
  EXPECT_TRUE(bundle.remove());
  EXPECT_FALSE(exists(installed));
}

TEST_F(InstallItemTest, RootRefusesABundleItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"a link inside", [](const std::string& b) { ::symlink("/etc/shadow", (b + "/lib/shadow").c_str()); }},
      {"a file of a user", [](const std::string& b) { ::chown((b + "/image.png").c_str(), 65534, 65534); }},
      {"a folder others may write", [](const std::string& b) { ::chmod((b + "/lib").c_str(), 0777); }},
      {"a file with a second name",
       [](const std::string& b) { ::link((b + "/bin/tool").c_str(), (b + "/../second-name").c_str()); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    std::string name = "Spoiled" + std::to_string(round++) + ".bundle";
    makeBundle(ship_ + "/" + name);
    c.spoil(ship_ + "/" + name);
    InstallExecutable bundle(ship_, name, libexec());
    EXPECT_FALSE(bundle.install()) << c.name;
    EXPECT_FALSE(exists(libexec() + "/" + name)) << c.name;
    if (exists(libexec())) {
      EXPECT_TRUE(std::filesystem::is_empty(libexec())) << c.name;
    }
    ::unlink((ship_ + "/second-name").c_str());
  }
}

TEST_F(InstallItemTest, RootReplacesALinkWithACopy) {
  // Root never links: an earlier link no longer verifies and update puts a copy there.
  InstallExecutable tool(ship_, "tool", libexec());
  EXPECT_FALSE(tool.linkable());
  EXPECT_FALSE(tool.hardLinkable());
  std::filesystem::create_directories(libexec());
  ASSERT_EQ(::symlink((ship_ + "/tool").c_str(), (libexec() + "/tool").c_str()), 0);
  EXPECT_FALSE(tool.verifyInstallation());
  ASSERT_TRUE(tool.update());
  struct stat st {};
  ASSERT_EQ(::lstat((libexec() + "/tool").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(tool.verifyInstallation());
}

TEST_F(InstallItemTest, AUsersInstallerLinksWhereItMay) {
  // Everything belongs to user 65534, who installs in a child.
  ::chmod(folder_.path().c_str(), 0755);
  const std::string user = folder_.at("user");
  ::mkdir(user.c_str(), 0755);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  enum Expect { kHardLink, kSymLink, kCopy };
  struct Case {
    const char* name;
    bool symLinks, hardLinks, setUID;
    std::string resourceFolder;  // beneath user
    Expect expect;
    std::string linkText;
  } cases[] = {
      {"hard link first", true, true, false, "ship", kHardLink, ""},
      {"no hard links", true, false, false, "ship", kSymLink, user + "/ship/tool"},
      {"resource inside the install folder", true, false, false, "bin/sub", kSymLink, "sub/tool"},
      {"no links at all", false, false, false, "ship", kCopy, ""},
      {"no symbolic links, so no hard links", false, true, false, "ship", kCopy, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(user + "/bin");
    std::filesystem::remove_all(user + "/ship");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
      std::string ship = user + "/" + c.resourceFolder;
      std::filesystem::create_directories(ship);
      testing::writeFile(ship + "/tool", "#!/bin/sh\n");
      ::chmod((ship + "/tool").c_str(), 0755);
      InstallExecutable tool(ship, "tool", user + "/bin");
      tool.setLinkable(c.symLinks);
      tool.setHardLinkable(c.hardLinks);
      ::_exit(tool.update() && tool.verifyInstallation() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat installed {}, resource {};
    ASSERT_EQ(::lstat((user + "/bin/tool").c_str(), &installed), 0);
    ASSERT_EQ(::stat((user + "/" + c.resourceFolder + "/tool").c_str(), &resource), 0);
    switch (c.expect) {
      case kHardLink:
        EXPECT_EQ(installed.st_ino, resource.st_ino);
        break;
      case kSymLink:
        ASSERT_TRUE(S_ISLNK(installed.st_mode));
        EXPECT_EQ(std::filesystem::read_symlink(user + "/bin/tool").string(), c.linkText);
        break;
      case kCopy:
        EXPECT_TRUE(S_ISREG(installed.st_mode));
        EXPECT_NE(installed.st_ino, resource.st_ino);
        break;
    }
  }
}

TEST(SystemFoldersTest, ContainIsByWholeNames) {
  testing::ScopedEnvironment localRoot("KAVRELL_LOCAL_ROOT", std::nullopt);
  const std::pair<const char*, bool> cases[] = {
      {"/opt/kavrell", true},        {"/opt/kavrell/libexec", true}, {"/opt/kavrellx", false},
      {"/etc/systemd/system", true}, {"/etc/systemd", false},        {"/var/lib/kavrell/x", true},
      {"/opt/kavrell/../x", false},  {"/opt/kavrell//x", false},     {"opt/kavrell", false},
      {"/usr/local/bin", false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(SystemFolders::contain(path), inside) << path;
}

}  // namespace
}  // namespace kavrell
