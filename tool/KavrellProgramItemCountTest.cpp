// The built `kavrell` program counts items by one rule in every summary and log: each
// file (links and hard-linked names included) and each folder taken or brought back,
// hidden ones included, and nothing above the named item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

class KavrellProgramItemCountTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("archive.varnia"); }
  std::string tree() const { return run_.at("above/tree"); }

  // 7 files (a link, a second name of a.txt and two hidden ones among them) and 4
  // folders (the tree, two below it and a hidden one): 11 items.
  void makeTree() const {
    std::filesystem::create_directories(tree() + "/sub/deep");
    std::filesystem::create_directories(tree() + "/.hid");
    writeFile(tree() + "/a.txt", "alpha");
    writeFile(tree() + "/.hidden", "hidden");
    writeFile(tree() + "/sub/b.txt", "bravo");
    writeFile(tree() + "/sub/deep/c.txt", "charlie");
    writeFile(tree() + "/.hid/in.txt", "inside");
    ASSERT_EQ(::symlink("a.txt", (tree() + "/link").c_str()), 0);
    ASSERT_EQ(::link((tree() + "/a.txt").c_str(), (tree() + "/hard").c_str()), 0);
  }

  // Runs the verb with -m: its summary names the items, and the log's head line of the
  // run says the same with the files and folders that make them up.
  void expectCounts(const std::vector<std::string>& arguments, const std::string& head, int files, int folders) {
    SCOPED_TRACE(arguments.front());
    const size_t logStart = run_.logText().size();
    const ProgramResult result = run_.run(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    const std::string items = head + " " + std::to_string(files + folders) + " items, ";
    EXPECT_EQ(result.out.rfind(items, 0), 0u) << result.describe();
    const std::string log = run_.newLogText(logStart);
    const size_t line = log.find(items);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find("Details files: " + std::to_string(files) + " ", line), std::string::npos) << log;
    EXPECT_NE(log.find("Details folders: " + std::to_string(folders) + " ", line), std::string::npos) << log;
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramItemCountTest, CaptureRecallAndRestoreCountTheSameItems) {
  makeTree();
  ASSERT_TRUE(run_.run({"create", archive()}).exitedWith(0));
  expectCounts({"capture", archive(), tree(), "-m"}, "Captured", 7, 4);
  // A later capture takes the changed file and the folders on its way.
  writeFile(tree() + "/sub/b.txt", "bravo, changed");
  expectCounts({"capture", archive(), tree(), "-m"}, "Captured", 1, 2);

  // The tree, and the folder above it (only the path to the captured tree): the same items.
  std::filesystem::create_directories(run_.at("out1"));
  expectCounts({"recall", archive(), run_.at("out1"), "-m", ProgramRun::itemSpecifier(tree())}, "Recalled", 7, 4);
  std::filesystem::create_directories(run_.at("out2"));
  expectCounts({"recall", archive(), run_.at("out2"), "-m", ProgramRun::itemSpecifier(run_.at("above"))},
               "Recalled", 7, 4);
  expectCounts({"restore", archive(), "-m", ProgramRun::itemSpecifier(tree())}, "Restored", 7, 4);
}

}  // namespace
}  // namespace kavrell::testing
