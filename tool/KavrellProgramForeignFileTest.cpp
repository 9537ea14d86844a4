// The built `kavrell` program with something else (a pipe, a link) where a file of the
// archive belongs: a refusal names the file on the terminal and says the way out, and a
// settings file that is not a regular file is refused by the writing verbs and never
// replaced with defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool/testing/CapturedArchiveProgramTest.h"

namespace kavrell::testing {
namespace {

namespace fs = std::filesystem;

const char* const kWayOut = "replace it with the archive's own";

class KavrellProgramForeignFileTest : public CapturedArchiveProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeCapturedArchive());
    writeFile(run_.at("tree/second.txt"), "a second layer");
    ASSERT_TRUE(run_.run({"capture", archive(), run_.at("tree")}).exitedWith(0));
    // The settings file holds something of its own that defaults would lose.
    ASSERT_TRUE(run_.run({"inflate", archive()}).exitedWith(0));
    ASSERT_TRUE(fs::is_regular_file(archive() + "/settings.plist"));
    const std::string copy = "cp -a '" + archive() + "' '" + run_.at("start.varnia") + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
  }

  void restoreStart() {
    fs::remove_all(archive());
    const std::string copy = "cp -a '" + run_.at("start.varnia") + "' '" + archive() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
  }

  void plantPipe(const std::string& name) {
    fs::remove(archive() + "/" + name);
    ASSERT_EQ(::mkfifo((archive() + "/" + name).c_str(), 0666), 0);
  }

  std::vector<std::string> componentNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(archive())) {
      const std::string name = entry.path().filename();
      if (entry.is_regular_file() && name[0] != '.') names.push_back(name);
    }
    return names;
  }

  static bool isPipe(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
  }
};

// Every refusal of a pipe in place of one of the archive's files names that file and
// the way out.
TEST_F(KavrellProgramForeignFileTest, APipeInPlaceOfAnArchiveFileIsNamedWithTheWayOut) {
  const std::vector<std::string> names = componentNames();
  ASSERT_GT(names.size(), 4u);
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"verify"}, std::vector<std::string>{"compact"}}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(verb.front() + " with a pipe at " + name);
      ASSERT_NO_FATAL_FAILURE(restoreStart());
      ASSERT_NO_FATAL_FAILURE(plantPipe(name));
      std::vector<std::string> arguments = verb;
      arguments.push_back(archive());
      const ProgramResult result = run_.run(arguments);
      if (result.err.find("not a regular file") == std::string::npos) continue;
      EXPECT_NE(result.err.find(archive() + "/" + name), std::string::npos) << result.describe();
      EXPECT_NE(result.err.find(kWayOut), std::string::npos) << result.describe();
    }
  }
}

// A link at the data file: repair, reindex and a repair into a new archive name it and
// the one way out (nothing rebuilds the data file).
TEST_F(KavrellProgramForeignFileTest, ALinkAtTheDataFileIsNamedByRepairAndReindex) {
  const std::string outside = run_.at("outside.data");
  fs::rename(dataFile(), outside);
  fs::create_symlink(outside, dataFile());
  const std::vector<std::vector<std::string>> verbs = {
      {"repair", archive()}, {"reindex", archive()}, {"repair", archive(), "--recover", run_.at("new.varnia")}};
  for (const auto& arguments : verbs) {
    SCOPED_TRACE(arguments.size() > 2 ? "repair --recover" : arguments.front());
    const ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_NE(result.err.find("not a regular file: " + dataFile() + "; replace it with the archive's own file"),
              std::string::npos)
        << result.describe();
    EXPECT_TRUE(fs::is_symlink(dataFile()));
  }
}

// A pipe at the settings file: each writing verb either leaves the settings alone or
// refuses naming the file; none puts defaults in its place.
TEST_F(KavrellProgramForeignFileTest, ASettingsFileThatIsNotARegularFileIsNeverRewritten) {
  const std::string settings = archive() + "/settings.plist";
  const std::vector<std::vector<std::string>> verbs = {
      {"capture", archive(), run_.at("tree")},       {"compact", archive()},
      {"merge", archive(), "--layers", "1-2"},       {"uncapture", archive(), "--layers", "2-2"},
      {"delete", archive(), ProgramRun::itemSpecifier(run_.at("tree/a.txt"))},
      {"deflate", archive()},
      {"reindex", archive()}};
  for (const auto& arguments : verbs) {
    SCOPED_TRACE(arguments.front());
    ASSERT_NO_FATAL_FAILURE(restoreStart());
    ASSERT_NO_FATAL_FAILURE(plantPipe("settings.plist"));
    const ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(isPipe(settings)) << "replaced: " << result.describe();
    if (!result.exitedWith(0)) {
      EXPECT_NE(result.err.find("archive settings file is not a regular file: " + settings), std::string::npos)
          << result.describe();
    }
  }
  // Compact reads the settings (its compression level) before it writes anything.
  ASSERT_NO_FATAL_FAILURE(restoreStart());
  ASSERT_NO_FATAL_FAILURE(plantPipe("settings.plist"));
  const ProgramResult compact = run_.run({"compact", archive()});
  EXPECT_TRUE(compact.exitedWith(2)) << compact.describe();
  EXPECT_NE(compact.err.find(settings), std::string::npos) << compact.describe();
}

}  // namespace
}  // namespace kavrell::testing
