// The create, capture, recall and restore verbs, run through the built program: paths
// typed relative to the working folder, options and item lists reach the commands (a
// folder captured twice comes back by recall of a layer and by restore in place), the
// creation settings reach the archive typed, and the checks of --tovolume, of the
// ownership options and of the recall destination refuse bad lines before any command
// runs. (The end-to-end tables of the program cover the other argument errors.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/RestoreCommandWrapper.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// The tool's own lines of standard error (those after "* ").
std::string toolLines(const std::string& err) {
  std::string lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    if (err.compare(start, 2, "* ") == 0) lines += err.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return lines;
}

// Every regular file below the folder with its bytes.
std::map<std::string, std::string> filesOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = readFile(entry.path());
  }
  return files;
}

class ArchiveVerbWrappersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  // Paths inside the program's working folder.
  std::string work(const std::string& relative) const { return run_.at("work/" + relative); }
  std::string archive() const { return work("archive.varnia"); }
  std::string source() const { return work("source"); }
  std::string at(const std::string& relative) const { return source() + "/" + relative; }

  void succeed(const std::vector<std::string>& arguments) {
    const ProgramResult result = run_.run(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
  }

  void keepCopy(const std::string& folder, const std::string& name) {
    const std::string command = "cp -a '" + folder + "' '" + run_.at(name) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The archive keeps modification times in steps of 1/65536 s.
  static void expectSameTree(const std::string& expected, const std::string& actual, const std::string& what) {
    TreeComparison::Options options;
    options.timeSlackNanos = 1000000000 / 65536 + 1;
    const auto lines = TreeComparison::compare(expected, actual, options);
    EXPECT_TRUE(lines.empty()) << what << " differs:\n" << TreeComparison::describe(lines);
  }

  ProgramRun run_;
};

TEST_F(ArchiveVerbWrappersTest, RelativePathsOptionsAndItemListsReachTheCommands) {
  // The archive named relative to the working folder and without its extension.
  ASSERT_NO_FATAL_FAILURE(succeed({"create", "archive"}));
  ASSERT_TRUE(std::filesystem::is_directory(archive()));

  std::filesystem::create_directories(at("inner/deeper"));
  SampleTree::writeFile(at("changed"), SampleTree::patternBytes(70000, 1));
  SampleTree::writeFile(at("inner/kept"), SampleTree::patternBytes(5000, 2));
  SampleTree::writeFile(at("inner/deeper/small"), "small");
  SampleTree::writeFile(at("private"), SampleTree::patternBytes(300, 3), 0600);
  for (const char* name : {"changed", "inner/kept", "inner/deeper/small", "private", "inner/deeper", "inner"})
    SampleTree::setTimes(at(name), 1500000000, 123456789);
  ASSERT_NO_FATAL_FAILURE(succeed({"capture", "archive", "source", "--nosnapshots"}));
  ASSERT_NO_FATAL_FAILURE(keepCopy(source(), "state-1"));

  // The options stand after the path; each capture option is taken.
  SampleTree::writeFile(at("changed"), SampleTree::patternBytes(71000, 4));
  SampleTree::writeFile(at("inner/added"), SampleTree::patternBytes(20000, 5));
  ASSERT_NO_FATAL_FAILURE(succeed({"capture", "archive", "./source/", "-d", "-n", "--verify", "--nosnapshots"}));
  ASSERT_NO_FATAL_FAILURE(keepCopy(source(), "state-2"));

  // The destination relative to the working folder; layer 1 as it stood.
  std::filesystem::create_directories(work("first"));
  ASSERT_NO_FATAL_FAILURE(
      succeed({"recall", "archive", "first", ProgramRun::itemSpecifier(source()), "--layers", "1-1"}));
  expectSameTree(run_.at("state-1"), work("first/source"), "layer 1 recalled");

  // Restore in place after damage (an item added, one removed, one changed), the item
  // named by a list file whose empty lines are skipped.
  SampleTree::writeFile(at("inner/extra"), "not in the archive");
  std::filesystem::remove(at("inner/kept"));
  SampleTree::writeFile(at("changed"), "other bytes");
  {
    std::ofstream list(work("items"));
    list << "\n" << ProgramRun::itemSpecifier(source()) << "\n\n";
  }
  ASSERT_NO_FATAL_FAILURE(succeed({"restore", "archive", "-i", "items"}));
  EXPECT_FALSE(std::filesystem::exists(at("inner/extra")));
  expectSameTree(run_.at("state-2"), source(), "the folder restored in place");
}

TEST_F(ArchiveVerbWrappersTest, CreationSettingsReachTheArchiveTypedAndTheLaterOptionWins) {
  ASSERT_NO_FATAL_FAILURE(succeed({"create", archive(), "--settings", "CaptureCompressionLevel=3, IgnoreExcludedItems=yes",
                                   "--ratio", "2:16", "-s", "CaptureCompressionLevel=5,RetainDeletedItemsDuration=2.5"}));

  auto package = RepositoryPackage::makeWithRepositoryPath(archive());
  package->prepareWithMode(PreparationMode::kRestore);
  const PlistDictionary settings = package->allSettings();
  package->close();
  auto setting = [&](const std::string& key) {
    auto found = settings.find(key);
    return found == settings.end() ? PlistValue() : found->second;
  };
  EXPECT_EQ(setting("CaptureCompressionLevel"), PlistValue(int64_t(5)));
  EXPECT_EQ(setting("IgnoreExcludedItems"), PlistValue(true));
  EXPECT_EQ(setting("RetainDeletedItemsDuration"), PlistValue(2.5));
  // 2:16 is the configuration of two code blocks for sixteen data blocks.
  EXPECT_EQ(setting("CorrectionCodeScheme"), PlistValue(int64_t(0)));
  EXPECT_EQ(setting("CorrectionCodeLevel"), PlistValue(int64_t(4)));
}

TEST_F(ArchiveVerbWrappersTest, VolumeOwnershipAndDestinationChecksRefuseTheLineBeforeTheCommandRuns) {
  ASSERT_NO_FATAL_FAILURE(succeed({"create", archive()}));
  std::filesystem::create_directories(work("dest"));
  {
    // Read during option parsing, the list's first line is the destination; the folder
    // on the command line is then taken as an item.
    std::ofstream list(work("recall-list"));
    list << work("dest") << "\n";
  }
  const std::string notMount = work("dest");
  const std::string ownership = RestoreCommandWrapper::kOwnershipConflict;
  const std::string restoreSyntax = "restore <archive> <item> ...";
  const std::string recallSyntax = "recall <archive> <directory> <item> ...";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // the line after "* " on standard error
    std::string syntax;   // the syntax line that follows, when one does
  };
  const std::vector<Case> cases = {
      // The option is judged before the items, even a malformed one.
      {{"restore", archive(), "owner", "--tovolume", notMount},
       "Invalid argument '" + notMount + "': --tovolume path must be the root directory of a mounted volume.",
       restoreSyntax},
      {{"restore", archive(), "--tovolume", "/", "a:b/c"},
       "--tovolume option can only be used when restoring a single volume item.", ""},
      {{"restore", archive(), "--tovolume", "/", "a:b", "c:d"},
       "--tovolume option can only be used when restoring a single volume item.", ""},
      {{"restore", archive(), "--restore-ownership", "--disregard-ownership", "a:b"},
       "Invalid argument '--disregard-ownership': " + ownership, restoreSyntax},
      {{"recall", archive(), work("dest"), "-i", work("recall-list")},
       "Invalid argument '" + work("dest") + "': The minimum item specifier is <owner>:<volume>", recallSyntax},
      {{"recall", archive(), work("no-such-folder")}, "Invalid argument '" + work("no-such-folder") +
       "': path must be an existing directory", recallSyntax},
  };
  const auto before = filesOf(archive());
  for (const Case& c : cases) {
    std::string line;
    for (const auto& argument : c.arguments) line += argument + " ";
    SCOPED_TRACE(line);
    const ProgramResult result = run_.run(c.arguments);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    std::string expected = "* " + c.message + "\n";
    if (!c.syntax.empty()) expected += "* Syntax: " + c.syntax + "\n";
    EXPECT_EQ(toolLines(result.err), expected) << result.describe();
  }
  EXPECT_TRUE(std::filesystem::is_empty(work("dest")));
  EXPECT_EQ(filesOf(archive()), before) << "a refused run changed the archive";
}

}  // namespace
}  // namespace kavrell::testing
