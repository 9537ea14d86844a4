// The sweepsnapshots verb: the install parameters it sends, its failures through the
// built program, and a member's sweep through the hoist by a root engine.
#include "tool/SnapshotUtilityWrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tool/ToolVerbTable.h"
#include "tool/testing/HoistRunFixture.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using kavrell::testing::ProgramResult;
using kavrell::testing::ProgramRun;

const ToolVerbProfile kProfile{"sweepsnapshots", "[ <path> ... [ --cutoff <time> ] ] [ --mountpoints ]",
                               "SnapshotUtilityWrapper", std::string("install")};

// Checks the dictionary without starting a command: the first wrapper has paths and a relative
// cutoff, the second only the folder flag and an absolute one.
TEST(SnapshotUtilityWrapperTest, SendsTheVolumesTheFoldersAndTheCutoffsAge) {
  SnapshotUtilityWrapper wrapper(kProfile);
  wrapper.parseNonOptionArgument("/");
  wrapper.parseNonOptionArgument("relative");
  wrapper.cutoffOption("-2d");
  PlistDictionary parameters = wrapper.installParameters();
  ASSERT_EQ(parameters.count("snap_vols"), 1u);
  const PlistArray& paths = *parameters["snap_vols"].array();
  // Must be fatal, since the lines below index both elements.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].stringValue(), "/");
  // The relative path is joined to the folder the test runs in.
  EXPECT_EQ(paths[1].stringValue(), std::filesystem::current_path().string() + "/relative");
  // Two days back, the relative time carrying the parser's 31 seconds.
  EXPECT_NEAR(parameters["snap_age"].realValue(), 48.0 - 31.0 / 3600, 0.001);
  EXPECT_EQ(parameters.count("snap_dirs"), 0u);

  SnapshotUtilityWrapper folders(kProfile);
  folders.mountpointsOption();
  folders.cutoffOption("2000-01-01T00:00Z");  // a past date is taken here
  // Twenty years of 365 days are 175,200 hours, a span that had passed since 2000-01-01 by the end
  // of December 2019, so the bound holds on any later day.
  EXPECT_GT(*folders.ageOption(), 24 * 365 * 20.0);
  EXPECT_EQ(folders.installParameters().count("snap_dirs"), 1u);
}

// Runs the built program, so the exit status and the error output are tested along with the
// parsing. A cutoff without a path fails like no arguments at all, while "2d" is well formed but
// lies ahead.
TEST(SnapshotUtilityWrapperProgramTest, RefusesWhatThePartTableRefuses) {
  ProgramRun run;
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"sweepsnapshots"}, "No volumes or tasks specified"},
      {{"sweepsnapshots", "--cutoff", "-1d"}, "No volumes or tasks specified"},
      {{"sweepsnapshots", "/", "--cutoff", "2d"},
       "Invalid argument '2d': cutoff date is in the future; must be now or in the past"},
      {{"sweepsnapshots", "/", "--cutoff", "someday"}, "Invalid argument 'someday': sweepsnapshots understands:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ProgramResult result = run.run(c.arguments);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    // Looks for the expected text anywhere in the error output, so text around it does not matter.
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.describe();
  }
}

class SweepThroughTheHoist : public testing::HoistRunFixture {
 protected:
  void SetUp() override {
    HoistRunFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the hoist is started.
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startHoist());
  }
};

TEST_F(SweepThroughTheHoist, AMembersSweepRunsInARootEngine) {
  ProgramRun run;
  // A fatal failure inside the helper ends only the helper; this macro ends the test as well, so
  // the program never runs with a half-prepared user.
  ASSERT_NO_FATAL_FAILURE(prepareUser(run, kMember));
  const ProgramResult result = run.run({"sweepsnapshots", run.folder(), "--cutoff", "-1h"});
  EXPECT_TRUE(result.exitedWith(0)) << result.describe() << run.logText();
  // Besides the success status, the log must show that the install command did not refuse for lack
  // of privileges.
  EXPECT_EQ(run.logText().find("install requires admin privileges"), std::string::npos) << run.logText();
}

TEST_F(SweepThroughTheHoist, AUserWhoIsNoMemberCannotSweep) {
  ProgramRun run;
  // The same sweep with a user id other than kMember; it must fail, and for the privilege reason,
  // not just any.
  ASSERT_NO_FATAL_FAILURE(prepareUser(run, 65533));
  const ProgramResult result = run.run({"sweepsnapshots", run.folder()});
  EXPECT_FALSE(result.exitedWith(0)) << result.describe();
  EXPECT_NE(result.all().find("install requires admin privileges"), std::string::npos) << result.describe();
}

}  // namespace
}  // namespace kavrell
