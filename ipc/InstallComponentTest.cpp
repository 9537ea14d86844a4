// The order of the install operations, with a component whose steps are counted.
#include "ipc/InstallComponent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class CountingComponent : public InstallComponent {
 public:
  bool isInstalled = false;
  bool verifies = false;
  bool installResult = true;
  int installs = 0;
  int removes = 0;

  bool installed() override { return isInstalled; }
  bool verifyInstallation() override { return verifies; }

 protected:
  bool performInstall() override {
    ++installs;
    return installResult;
  }
  bool performRemove() override {
    ++removes;
    return true;
  }
};

TEST(InstallComponentTest, UpdateDoesOnlyWhatTheStateAsks) {
  struct Case {
    const char* name;
    bool uninstallOnly, installed, verifies;
    bool result;
    int removes, installs;
    bool wasUpgraded;
  };
  const Case cases[] = {
      {"uninstall-only, absent", true, false, false, true, 0, 0, false},
      {"uninstall-only, present", true, true, false, true, 1, 0, false},
      {"verified", false, true, true, true, 0, 0, false},
      {"present, differs", false, true, false, true, 1, 1, true},
      {"absent", false, false, false, true, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingComponent component;
    component.setUninstallOnly(c.uninstallOnly);
    component.isInstalled = c.installed;
    component.verifies = c.verifies;
    EXPECT_EQ(component.update(), c.result);
    EXPECT_EQ(component.removes, c.removes);
    EXPECT_EQ(component.installs, c.installs);
    EXPECT_EQ(component.wasUpgraded(), c.wasUpgraded);
  }
  CountingComponent absentOnly;
  absentOnly.setUninstallOnly(true);
  EXPECT_FALSE(absentOnly.needsUpdate());
}

TEST(InstallComponentTest, StaleItemsAreDeletedBeforeInstalling) {
  // Beneath a system folder: root deletes nowhere else.
  testing::TemporaryFolder root;
  testing::ScopedEnvironment localRoot("KAVRELL_LOCAL_ROOT", root.path());
  std::filesystem::create_directories(root.at("opt/kavrell"));
  auto at = [&](const char* name) { return root.at(std::string("opt/kavrell/") + name); };
  testing::writeFile(at("a"), "a");
  testing::writeFile(at("b"), "b");
  CountingComponent component;
  component.setXtraCleanupPaths({at("a"), at("b"), at("absent")});
  EXPECT_TRUE(component.update());
  EXPECT_TRUE(component.wasUpgraded());
  EXPECT_EQ(component.installs, 1);
  struct stat st {};
  EXPECT_NE(::lstat(at("a").c_str(), &st), 0);
  EXPECT_NE(::lstat(at("b").c_str(), &st), 0);
}

TEST(InstallComponentTest, HandlerCanTurnSuccessIntoFailureOnly) {
  for (bool performResult : {true, false}) {
    for (bool handlerAnswer : {true, false}) {
      CountingComponent component;
      component.installResult = performResult;
      int calls = 0;
      component.setPostInstallHandler([&](bool succeeded, InstallComponent&) {
        EXPECT_EQ(succeeded, performResult);
        ++calls;
        return handlerAnswer;
      });
      EXPECT_EQ(component.install(), performResult && handlerAnswer);
      EXPECT_EQ(component.wasInstalled(), performResult && handlerAnswer);
      EXPECT_EQ(calls, 1);
    }
  }
}

TEST(InstallComponentTest, RemoveOfAbsentComponentFailsOnlyWhenADeletionFails) {
  testing::TemporaryFolder folder;
  CountingComponent nothingLeft;
  nothingLeft.setXtraCleanupPaths({folder.at("absent")});
  EXPECT_TRUE(nothingLeft.remove());
  EXPECT_EQ(nothingLeft.removes, 0);

  // A folder in place of a file cannot be unlinked.
  ::mkdir(folder.at("stuck").c_str(), 0755);
  CountingComponent stuck;
  stuck.setXtraCleanupPaths({folder.at("stuck")});
  EXPECT_FALSE(stuck.remove());
  EXPECT_EQ(stuck.cleanup(), InstallComponent::kCleanupFailed);
}

}  // namespace
}  // namespace kavrell
