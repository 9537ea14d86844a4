// The create verb of the built `kavrell` program: an archive made with an error-correction
// level is usable and protected from its first capture on, a creation that fails leaves
// nothing behind, and a password or key file makes an encrypted archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

class KavrellProgramCreateTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("work/archive.varnia"); }
  std::string tree() const { return run_.at("tree"); }

  void succeed(const std::vector<std::string>& arguments) {
    const ProgramResult result = run_.run(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
    EXPECT_EQ(result.err, "") << arguments[0];
  }

  // Files of a few stripes of the codes each, and one in a folder.
  void makeTree() const {
    std::filesystem::create_directories(tree() + "/folder");
    SampleTree::writeFile(tree() + "/large", SampleTree::patternBytes(700000, 1));
    SampleTree::writeFile(tree() + "/folder/small", "a few bytes");
    SampleTree::writeFile(tree() + "/folder/medium", SampleTree::patternBytes(90000, 2));
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramCreateTest, ArchiveMadeWithACorrectionLevelTakesCapturesAndGivesThemBack) {
  makeTree();
  TreeComparison::Options options;
  options.timeSlackNanos = 1000000000 / 65536 + 1;
  const std::vector<std::vector<std::string>> levels = {
      {"--ratio", "1:8"},
      {"--ratio", "1:2"},
      {"--settings", "CorrectionCodeLevel=4"},
      {"-s", "CorrectionCodeScheme=0,CorrectionCodeLevel=32"},
  };
  int index = 0;
  for (const auto& level : levels) {
    SCOPED_TRACE(level[0] + " " + level[1]);
    std::filesystem::remove_all(archive());
    std::vector<std::string> create = {"create", archive()};
    create.insert(create.end(), level.begin(), level.end());
    ASSERT_NO_FATAL_FAILURE(succeed(create));
    ASSERT_NO_FATAL_FAILURE(succeed({"capture", archive(), tree()}));
    ASSERT_NO_FATAL_FAILURE(succeed({"capture", archive(), tree()}));

    const std::string into = run_.at("recalled-" + std::to_string(index++));
    std::filesystem::create_directory(into);
    ASSERT_NO_FATAL_FAILURE(succeed({"recall", archive(), into, ProgramRun::itemSpecifier(tree())}));
    const auto differences = TreeComparison::compare(tree(), into + "/tree", options);
    EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
  }
}

// A file-size limit the program inherits fails the creation part way through (its
// larger files cannot be written); the signal of the limit is ignored, so the writes
// fail with an error instead of ending the process.
TEST_F(KavrellProgramCreateTest, FailedCreationLeavesNoArchive) {
  const std::string limited = "ulimit -f 16; trap '' XFSZ; exec \"$0\" \"$@\"";
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--ratio", "1:8"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : "with codes");
    run_.setProgram("/bin/sh");
    std::vector<std::string> line = {"-c", limited, ProgramRun::programPath(), "create", archive()};
    line.insert(line.end(), options.begin(), options.end());
    const ProgramResult result = run_.run(line);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_NE(result.err.find("* create process failed: "), std::string::npos) << result.describe();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(archive())));

    // Without the limit the same line makes the archive.
    run_.setProgram(ProgramRun::programPath());
    std::vector<std::string> again = {"create", archive()};
    again.insert(again.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(succeed(again));
    std::filesystem::remove_all(archive());
  }
}

// A password, however it is given, or a key file makes an encrypted archive, and the run
// names the key file: what is captured reads back with it and not without it, and the
// password reaches neither the log nor the console.
TEST_F(KavrellProgramCreateTest, PasswordOrKeyFileMakesAnEncryptedArchive) {
  makeTree();
  TreeComparison::Options options;
  options.timeSlackNanos = 1000000000 / 65536 + 1;
  const std::string keyFile = run_.at("key.plist");
  struct Case {
    std::vector<std::string> create;  // the options of create
    std::string input;                // standard input of create
    std::vector<std::string> access;  // the options the other verbs need
  };
  const std::vector<Case> cases = {
      {{"--password", "sekrit"}, "", {"-p", "sekrit"}},
      {{"-p", "-"}, "sekrit\n", {"--password=sekrit"}},
      {{"--ratio", "1:8", "-psekrit"}, "", {"-p", "sekrit"}},
      {{"-k", keyFile}, "", {"-k", keyFile}},
  };
  int index = 0;
  for (const auto& item : cases) {
    std::vector<std::string> line = {"create", archive()};
    line.insert(line.end(), item.create.begin(), item.create.end());
    SCOPED_TRACE(line.back());
    std::filesystem::remove_all(archive());
    std::filesystem::remove(keyFile);
    const ProgramResult created = run_.run(line, item.input);
    ASSERT_TRUE(created.exitedWith(0)) << created.describe();
    // One line names the key file, which lies outside the archive.
    const std::string lead = "* the archive's key is in ";
    const std::string rest = ": without that file (or a recovery passphrase) the archive cannot be opened; keep a copy "
                             "of it elsewhere (-k <file> opens the archive with a copy)\n";
    ASSERT_EQ(created.err.rfind(lead, 0), 0u) << created.err;
    ASSERT_TRUE(created.err.ends_with(rest)) << created.err;
    const std::string named = created.err.substr(lead.size(), created.err.size() - lead.size() - rest.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(named)) << named;
    if (item.create[0] == "-k") {
      EXPECT_EQ(named, keyFile);
    } else {
      EXPECT_EQ(named.rfind(run_.dataHome() + "/", 0), 0u) << named;
      EXPECT_EQ(std::filesystem::path(named).parent_path().filename(), "Keys") << named;
    }
    EXPECT_NE(readFile(archive() + "/security.plist").find("<key>all</key>"), std::string::npos);

    std::vector<std::string> capture = {"capture", archive(), tree()};
    capture.insert(capture.end(), item.access.begin(), item.access.end());
    ASSERT_NO_FATAL_FAILURE(succeed(capture));
    const std::string into = run_.at("recalled-" + std::to_string(index++));
    std::filesystem::create_directory(into);
    const ProgramResult refused = run_.run({"recall", archive(), into, ProgramRun::itemSpecifier(tree())});
    EXPECT_FALSE(refused.exitedWith(0)) << refused.describe();
    std::vector<std::string> recall = {"recall", archive(), into, ProgramRun::itemSpecifier(tree())};
    recall.insert(recall.end(), item.access.begin(), item.access.end());
    std::filesystem::remove_all(into);
    std::filesystem::create_directory(into);
    ASSERT_NO_FATAL_FAILURE(succeed(recall));
    const auto differences = TreeComparison::compare(tree(), into + "/tree", options);
    EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
  }
  EXPECT_EQ(run_.logText().find("sekrit"), std::string::npos);
}

// A key file that exists is never replaced, and the archive is not left half made.
TEST_F(KavrellProgramCreateTest, ExistingKeyFileIsRefusedAndNoArchiveIsLeft) {
  writeFile(run_.at("key.plist"), "not ours");
  const ProgramResult result = run_.run({"create", archive(), "-k", run_.at("key.plist")});
  EXPECT_FALSE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(readFile(run_.at("key.plist")), "not ours");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(archive())));
}

}  // namespace
}  // namespace kavrell::testing
