// The installed layout against the real build: the programs and the manual page are
// found in the build tree's programs folder, and a `cmake --install --prefix` copy puts
// every file where the layout looks for it, so that programs in bin and in sbin find
// each other.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ChildProcess.h"
#include "platform/InstalledLayout.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

const char* const kShipped[] = {"kavrell",       "kavrell-switchboard", "kavrell-scheduler", "kavrell-kickstart",
                                "kavrell-setup", "kavrell-hoist",       "kavrell.1"};

TEST(InstalledLayoutProgramTest, TheBuildTreesProgramsFolderHoldsEveryProgram) {
  const std::string programs = KAVRELL_PROGRAMS_DIR;
  const InstalledLayout layout(programs, "/nonexistent-prefix");
  for (const char* name : kShipped) EXPECT_EQ(layout.find(name), programs + "/" + name) << name;
}

TEST(InstalledLayoutProgramTest, AnInstalledCopyPutsEveryFileWhereTheLayoutLooks) {
  testing::TemporaryFolder folder;
  const std::string prefix = folder.at("prefix");
  ChildLaunch launch;
  launch.program = KAVRELL_CMAKE;
  launch.arguments = {"--install", KAVRELL_BUILD_DIR, "--prefix", prefix};
  launch.environment = ChildProcess::standardEnvironment(::getuid());
  launch.standardError = ChildOutput::pipe();
  ChildProcess install(launch);
  const ChildOutputText output = install.collectOutput();
  ASSERT_TRUE(install.wait().succeeded()) << output.standardError;

  for (const std::string& own : {prefix + "/bin", prefix + "/sbin"}) {
    const InstalledLayout layout(own, prefix);
    for (const char* name : kShipped) EXPECT_EQ(layout.find(name), layout.installedPath(name)) << own << " " << name;
  }
  // Whatever else is installed lies where the layout would look for it too.
  const InstalledLayout layout(prefix + "/bin", prefix);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.rfind(layout.helpFolder() + "/", 0) == 0) continue;
    EXPECT_EQ(path, layout.installedPath(entry.path().filename().string()));
  }
}

}  // namespace
}  // namespace kavrell
