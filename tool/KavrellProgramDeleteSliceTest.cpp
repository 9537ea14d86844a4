// The built `kavrell` program's uncapture verb on a stack (-s): the last slices of a
// folder stack deleted while the archive keeps its layers, and each refused request
// (no range, a range without the last slice, an unknown stack) reported with its status
// and the stack unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// One identifier ties the container, its configuration and the configuration's file name together,
// so all three must use this same value.
constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class KavrellProgramDeleteSliceTest : public CapturedArchiveProgramTest {
 protected:
  // This hides the base class's function of the same name, and GoogleTest calls only this one, so
  // the base setup has to be called here by hand.
  static void SetUpTestSuite() {
    CapturedArchiveProgramTest::SetUpTestSuite();
    installStackModelSupport();
  }

  std::string stack() const { return run_.at("Offsite.klstack"); }

  // Three layers cascaded into a folder stack "Offsite".
  void makeStackOfThreeLayers() {
    makeCapturedArchive();
    // Each round adds one new file before capturing, so every layer differs from the last: 2000
    // bytes of 'c' for n = 2, then 3000 bytes of 'd' for n = 3.
    for (int n = 2; n <= 3; ++n) {
      writeFile(run_.at("tree/added-" + std::to_string(n)), std::string(1000 * size_t(n), char('a' + n)));
      ASSERT_TRUE(run_.run({"capture", archive(), run_.at("tree")}).exitedWith(0));
    }
    auto archiveID = RepositoryPathReference::referenceToPath(archive())->repositoryUUID();
    ASSERT_TRUE(archiveID.has_value());
    StackURLContainer::make(stack(), kStack, *archiveID)->createContainer();
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setUUID(kStack);
    config->setName(std::string("Offsite"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(stack()));
    // The cascade below is given only the archive, so the stack's name and container path have to
    // be in the archive folder before it runs.
    config->writeToPath(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(kStack)),
                        true);
    const ProgramResult cascade = run_.run({"cascade", archive()});
    ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
    ASSERT_EQ(sliceFolders().size(), 3u);
  }

  // The names come back as a sorted set, so comparisons don't depend on directory order; entries
  // without the "slice_" prefix are left out. Only names are compared, not the slices' contents.
  std::set<std::string> sliceFolders() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(stack())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("slice_", 0) == 0) names.insert(name);
    }
    return names;
  }
};

TEST_F(KavrellProgramDeleteSliceTest, UncaptureOfAStackDeletesItsLastSlicesOnly) {
  ASSERT_NO_FATAL_FAILURE(makeStackOfThreeLayers());
  const std::set<std::string> before = sliceFolders();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string text;
  };
  // The range 1-2 is refused because slice 3 would remain after the gap.
  const std::vector<Case> refusals = {
      {{"uncapture", archive(), "-s", "Offsite"}, 1, "--layers <range> required"},
      {{"uncapture", archive(), "--stack", "Garage", "-r", "3"},
       1,
       "* Invalid argument 'Garage': no stack matching this description"},
      {{"uncapture", archive(), "-s", "Offsite", "-r", "1-2"},
       2,
       "slice range to delete must include the last slice"},
  };
  // The refusals share one stack and run before the real deletion, each checked against the same
  // starting set of slices.
  for (const auto& refused : refusals) {
    SCOPED_TRACE(refused.text);
    const ProgramResult result = run_.run(refused.arguments);
    EXPECT_TRUE(result.exitedWith(refused.status)) << result.describe();
    EXPECT_NE(result.err.find(refused.text), std::string::npos) << result.describe();
    EXPECT_EQ(sliceFolders(), before);
  }

  const ProgramResult deleted = run_.run({"uncapture", archive(), "-s", "Offsite", "-r", "2-3"});
  ASSERT_TRUE(deleted.exitedWith(0)) << deleted.describe();
  // The first name in sorted order is taken as the oldest slice, which holds as long as slice
  // names sort in layer order.
  EXPECT_EQ(sliceFolders(), std::set<std::string>{*before.begin()});
  // The archive keeps its layers: the next cascade copies them again.
  const ProgramResult cascade = run_.run({"cascade", archive()});
  ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
  // One slice was left, so reaching three again means layers 2 and 3 were still in the archive to
  // copy.
  EXPECT_EQ(sliceFolders().size(), 3u);
}

}  // namespace
}  // namespace kavrell::testing
