// The built `kavrell` program's merge and uncapture verbs: layers merged and the newest
// deleted through the tool, and each refused request (no range, a range past the last
// layer, ranges the delete cannot take, stray arguments) reported without a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

class KavrellProgramLayerEditTest : public CapturedArchiveProgramTest {
 protected:
  // Four layers: the captured tree, then a file added before each further capture.
  void makeFourLayers() {
    makeCapturedArchive(21);
    for (int n = 2; n <= 4; ++n) {
      writeFile(run_.at("tree/added-" + std::to_string(n)), std::string(1000 * size_t(n), char('a' + n)));
      ASSERT_TRUE(run_.run({"capture", archive(), run_.at("tree")}).exitedWith(0));
    }
  }
  std::string layerIndex() const { return readFile(archive() + "/layer.index"); }
};

TEST_F(KavrellProgramLayerEditTest, MergeAndUncaptureChangeTheLayersAndVerify) {
  ASSERT_NO_FATAL_FAILURE(makeFourLayers());
  const ProgramResult merged = run_.run({"merge", archive(), "--layers", "1-3"});
  EXPECT_TRUE(merged.exitedWith(0)) << merged.describe();
  const ProgramResult deleted = run_.run({"uncapture", archive(), "--layers", "2-2"});
  EXPECT_TRUE(deleted.exitedWith(0)) << deleted.describe();
  const ProgramResult verified = run_.run({"verify", archive()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  const ProgramResult listed = run_.run({"list", archive()});
  EXPECT_TRUE(listed.exitedWith(0)) << listed.describe();
}

TEST_F(KavrellProgramLayerEditTest, RefusedRequestsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(makeFourLayers());
  const std::string before = layerIndex();
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"merge", archive(), "--layers", "3-9"}, "past the last layer"},
      {{"merge", archive(), "more"}, "* Invalid argument 'more': Unexpected argument"},
      {{"uncapture", archive()}, "--layers <range> required"},
      {{"uncapture", archive(), "--layers", "days=7"}, "This command cannot use a rolling layer selection."},
      {{"uncapture", archive(), "--layers", "2-3"}, "Only the last layer(s) can be deleted"},
      {{"uncapture", archive(), "--layers", "1-4"}, "Cannot delete all layers"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.arguments.front() + " " + refused.arguments.back());
    const ProgramResult result = run_.run(refused.arguments);
    EXPECT_FALSE(result.exitedWith(0)) << result.describe();
    EXPECT_NE(result.err.find(refused.text), std::string::npos) << result.describe();
  }
  const ProgramResult single = run_.run({"merge", archive(), "--layers", "2-2"});
  EXPECT_TRUE(single.exitedWith(0)) << single.describe();
  EXPECT_TRUE(layerIndex() == before);
}

}  // namespace
}  // namespace kavrell::testing
