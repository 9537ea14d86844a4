// The built `kavrell` program's delete verb: an item erased from every layer through the
// tool (the archive verifies, the item is gone, its neighbour stays), and the refused
// requests (no item, an item no layer holds) reported without a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

class KavrellProgramEraseTest : public CapturedArchiveProgramTest {
 protected:
  // Three layers: the captured tree, then a file added before each further capture.
  void makeThreeLayers() {
    makeCapturedArchive(23);
    for (int n = 2; n <= 3; ++n) {
      writeFile(run_.at("tree/added-" + std::to_string(n)), std::string(1000 * size_t(n), char('a' + n)));
      ASSERT_TRUE(run_.run({"capture", archive(), run_.at("tree")}).exitedWith(0));
    }
  }
  std::string layerIndex() const { return readFile(archive() + "/layer.index"); }
  // Recalls the tree as the newest layer holds it; the recalled folder.
  std::string recallTree(const std::string& name) {
    const std::string destination = run_.at(name);
    std::filesystem::create_directories(destination);
    const ProgramResult recalled = run_.run({"recall", archive(), destination, ProgramRun::itemSpecifier(run_.at("tree"))});
    EXPECT_TRUE(recalled.exitedWith(0)) << recalled.describe();
    return destination + "/tree";
  }
};

TEST_F(KavrellProgramEraseTest, DeleteErasesTheItemFromEveryLayer) {
  ASSERT_NO_FATAL_FAILURE(makeThreeLayers());
  const ProgramResult erased = run_.run({"delete", archive(), ProgramRun::itemSpecifier(run_.at("tree/added-2"))});
  EXPECT_TRUE(erased.exitedWith(0)) << erased.describe();
  const ProgramResult verified = run_.run({"verify", archive()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
  const std::string tree = recallTree("recalled");
  EXPECT_FALSE(std::filesystem::exists(tree + "/added-2"));
  EXPECT_TRUE(std::filesystem::exists(tree + "/added-3"));
}

TEST_F(KavrellProgramEraseTest, RefusedDeletesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(makeThreeLayers());
  const std::string before = layerIndex();
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"delete", archive()}, "* Missing items to delete.\n"},
      {{"delete", archive(), ProgramRun::itemSpecifier(run_.at("tree")) + "/never-captured"}, "never-captured"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.arguments.back());
    const ProgramResult result = run_.run(refused.arguments);
    EXPECT_FALSE(result.exitedWith(0)) << result.describe();
    EXPECT_NE(result.err.find(refused.text), std::string::npos) << result.describe();
  }
  EXPECT_TRUE(layerIndex() == before);
}

}  // namespace
}  // namespace kavrell::testing
