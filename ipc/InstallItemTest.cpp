// Copies by the root installer: what it refuses (sources others could change, links,
// set-user-ID, folders outside the system's), and that a refusal writes nothing.
#include "ipc/InstallItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
