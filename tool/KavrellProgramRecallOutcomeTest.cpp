// What a recall leaves and what the program says of it, through the built program: a
// recall into a folder that already holds the recalled folder deletes nothing the archive
// does not name and counts what it replaces; the README's status table holds row by row;
// items a repair marked damaged end a recall, restore or list with status 4, named; a
// mistyped item is logged as the user's error; dates are ASCII under the C locale; the
// README's recipe for the layers that hold a file gives the right answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

#ifndef KAVRELL_SOURCE_DIR
#define KAVRELL_SOURCE_DIR ""
#endif

namespace kavrell::testing {
namespace {

namespace fs = std::filesystem;

std::string textOfFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class KavrellProgramRecallOutcomeTest : public CapturedArchiveProgramTest {
 protected:
  void flipMiddleByte() const {
    const uint64_t middle = fs::file_size(dataFile()) / 2;
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(middle));
    char byte = 0;
    file.read(&byte, 1);
    byte = char(byte ^ 0x20);
    file.seekp(std::streamoff(middle));
    file.write(&byte, 1);
  }
  std::string tree() const { return run_.at("tree"); }
  std::string item(const std::string& path) const { return ProgramRun::itemSpecifier(path); }
};

// The destination holds the recalled folder with an extra file, an edited file, an
// unchanged file, an extra folder inside a recalled subfolder and a folder where the
// archive has a file: only the edited file and the folder in the way are replaced.
TEST_F(KavrellProgramRecallOutcomeTest, RecallDeletesNothingTheArchiveDoesNotNameAndCountsWhatItReplaces) {
  makeCapturedArchive();
  writeFile(tree() + "/same.txt", "same");
  writeFile(tree() + "/c.txt", "a file");
  ASSERT_TRUE(run_.run({"capture", archive(), tree()}).exitedWith(0));
  const std::string out = run_.at("out");
  fs::create_directories(out + "/tree/sub/extra");
  writeFile(out + "/tree/new.txt", "made after the capture");
  writeFile(out + "/tree/a.txt", "edited");
  writeFile(out + "/tree/same.txt", "same");
  writeFile(out + "/tree/sub/extra/x.txt", "x");
  fs::create_directories(out + "/tree/c.txt/inner");

  const size_t logFrom = run_.logText().size();
  const ProgramResult result = run_.run({"recall", archive(), out, item(tree()), "-m"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(readFile(out + "/tree/new.txt"), "made after the capture");
  EXPECT_EQ(readFile(out + "/tree/sub/extra/x.txt"), "x");
  EXPECT_EQ(readFile(out + "/tree/a.txt"), "hello");
  EXPECT_EQ(readFile(out + "/tree/same.txt"), "same");
  EXPECT_EQ(readFile(out + "/tree/c.txt"), "a file");
  EXPECT_EQ(readFile(out + "/tree/sub/b.bin"), readFile(tree() + "/sub/b.bin"));
  EXPECT_NE(result.out.find(", replaced 2 existing items\n"), std::string::npos) << result.describe();
  const std::string log = run_.newLogText(logFrom);
  EXPECT_NE(log.find("Existing items replaced by recalled items"), std::string::npos) << log;
  EXPECT_NE(log.find(out + "/tree/a.txt"), std::string::npos) << log;
  EXPECT_NE(log.find(out + "/tree/c.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find(out + "/tree/same.txt"), std::string::npos) << log;

  // A restore in place still makes the folder exactly as captured.
  writeFile(tree() + "/made-later.txt", "goes");
  const ProgramResult restored = run_.run({"restore", archive(), item(tree())});
  ASSERT_TRUE(restored.exitedWith(0)) << restored.describe();
  EXPECT_FALSE(fs::exists(tree() + "/made-later.txt"));
}

// Each row of the README's status table, through a command that ends with it (3, an
// error escaping a command, cannot be brought about from outside).
TEST_F(KavrellProgramRecallOutcomeTest, StatusesAgreeWithTheReadmeTableRowByRow) {
  const std::string readme = textOfFile(std::string(KAVRELL_SOURCE_DIR) + "/README.md");
  std::set<int> rows;
  std::regex row("\\n\\| ([0-9]) \\| ");
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) rows.insert(std::stoi((*it)[1]));
  ASSERT_EQ(rows, (std::set<int>{0, 1, 2, 3, 4}));

  makeCapturedArchive();
  fs::create_directories(run_.at("out0"));
  fs::create_directories(run_.at("out4"));
  EXPECT_TRUE(run_.run({"recall", archive(), run_.at("out0"), item(tree())}).exitedWith(0));
  const ProgramResult usage = run_.run({"recall", archive(), run_.at("out0"), item(tree()), "--frobnicate"});
  EXPECT_TRUE(usage.exitedWith(1)) << usage.describe();
  const ProgramResult failure = run_.run({"recall", archive(), run_.at("out0"), item(tree()) + "/no-such-item"});
  EXPECT_TRUE(failure.exitedWith(2)) << failure.describe();

  // All but the one file the archive cannot give back: completed, not whole.
  flipMiddleByte();
  const ProgramResult partial = run_.run({"recall", archive(), run_.at("out4"), item(tree())});
  EXPECT_TRUE(partial.exitedWith(4)) << partial.describe();
  EXPECT_NE(partial.err.find("recall process incomplete: problems encountered"), std::string::npos)
      << partial.describe();
  EXPECT_NE(partial.err.find("\n  " + run_.at("out4/tree/sub/b.bin")), std::string::npos) << partial.describe();
  EXPECT_EQ(readFile(run_.at("out4/tree/a.txt")), "hello");
}

// A mistyped item is the user's error, and the log says so.
TEST_F(KavrellProgramRecallOutcomeTest, AMistypedItemIsLoggedAsTheUsersError) {
  makeCapturedArchive();
  fs::create_directories(run_.at("out"));
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {"recall", archive(), run_.at("out"), item(tree()) + "/a.tx"}, {"list", archive(), item(tree()) + "/a.tx"}}) {
    SCOPED_TRACE(line[0]);
    const size_t from = run_.logText().size();
    const ProgramResult result = run_.run(line);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_NE(result.err.find("item not found"), std::string::npos) << result.describe();
    const std::string log = run_.newLogText(from);
    EXPECT_EQ(log.find("An internal program error occurred"), std::string::npos) << log;
    if (line[0] == "recall") {
      EXPECT_NE(log.find("The command was given something it cannot use: item not found"), std::string::npos) << log;
    }
  }
}

// After a repair that kept a file without the data it lost (and one that dropped it), a
// recall, restore or list names what the repair marked and ends with status 4.
TEST_F(KavrellProgramRecallOutcomeTest, ItemsARepairMarkedDamagedAreNamedAndEndWithProblems) {
  struct Case {
    std::vector<std::string> repairOptions;
    std::string named;  // below the tree
  };
  for (const Case& c : {Case{{"-o", "incompletefiles"}, "/sub/b.bin"}, Case{{}, "/sub"}}) {
    SCOPED_TRACE(c.named);
    ProgramRun run;
    fs::create_directories(run.at("tree/sub"));
    writeFile(run.at("tree/a.txt"), "hello");
    std::mt19937 random(11);
    std::string bytes(300000, '\0');
    for (auto& byte : bytes) byte = char(random());
    writeFile(run.at("tree/sub/b.bin"), bytes);
    const std::string archivePath = run.at("archive.varnia");
    ASSERT_TRUE(run.run({"create", archivePath}).exitedWith(0));
    ASSERT_TRUE(run.run({"capture", archivePath, run.at("tree")}).exitedWith(0));
    {
      const std::string data = archivePath + "/repository.data";
      const uint64_t middle = fs::file_size(data) / 2;
      std::fstream file(data, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(std::streamoff(middle));
      char byte = 0;
      file.read(&byte, 1);
      byte = char(byte ^ 0x20);
      file.seekp(std::streamoff(middle));
      file.write(&byte, 1);
    }
    std::vector<std::string> repair = {"repair", archivePath};
    repair.insert(repair.end(), c.repairOptions.begin(), c.repairOptions.end());
    ASSERT_TRUE(run.run(repair).exitedWith(4));

    fs::create_directories(run.at("out"));
    const std::string tree = run.at("tree");
    const size_t from = run.logText().size();
    const ProgramResult recall = run.run({"recall", archivePath, run.at("out"), ProgramRun::itemSpecifier(tree)});
    EXPECT_TRUE(recall.exitedWith(4)) << recall.describe();
    EXPECT_NE(recall.err.find(run.at("out/tree") + c.named + ": marked damaged by a repair"), std::string::npos)
        << recall.describe();
    EXPECT_NE(run.newLogText(from).find(run.at("out/tree") + c.named + ": marked damaged by a repair"),
              std::string::npos);

    const ProgramResult restore = run.run({"restore", archivePath, ProgramRun::itemSpecifier(tree)});
    EXPECT_TRUE(restore.exitedWith(4)) << restore.describe();
    EXPECT_NE(restore.err.find(tree + c.named + ": marked damaged by a repair"), std::string::npos)
        << restore.describe();

    const ProgramResult list = run.run({"list", archivePath, ProgramRun::itemSpecifier(tree + "/sub")});
    EXPECT_TRUE(list.exitedWith(4)) << list.describe();
    EXPECT_NE(list.err.find("marked damaged by a repair"), std::string::npos) << list.describe();
  }
}

// Under the C and POSIX locales the listing's dates are ASCII; whole dates are there for
// scripts; the log never holds an escaped no-break space.
TEST_F(KavrellProgramRecallOutcomeTest, DatesAreAsciiUnderTheCLocaleAndWholeForScripts) {
  makeCapturedArchive();
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    run_.setEnvironment("LC_ALL", locale);
    for (const char* verb : {"list", "ls"}) {
      const ProgramResult listed = run_.run({verb, archive(), item(tree())});
      ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
      EXPECT_TRUE(isAscii(listed.out)) << verb << "\n" << listed.out;
    }
    const ProgramResult whole = run_.run({"list", archive(), item(tree()), "-S", "datewhole"});
    ASSERT_TRUE(whole.exitedWith(0)) << whole.describe();
    EXPECT_TRUE(std::regex_search(whole.out, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] "
                                                        "[-+][0-9]{4}  a\\.txt *\\n")))
        << whole.out;
  }
  EXPECT_EQ(run_.logText().find("\\u202f"), std::string::npos);
}

// The README's recipe, run as it is written there (the loop read from README.md): a
// file made in layer 1, unchanged in layer 2 and edited in layer 3 is named by all three
// listings, the first two alike.
TEST_F(KavrellProgramRecallOutcomeTest, TheReadmeRecipeForTheLayersThatHoldAFileGivesTheRightAnswer) {
  const std::string readme = textOfFile(std::string(KAVRELL_SOURCE_DIR) + "/README.md");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(readme, found, std::regex("\\n    (for n in [^\\n]*kavrell list[^\\n]*)\\n")));
  std::string recipe = found[1];

  const std::string home = run_.at("home");
  const std::string documents = home + "/Documents";
  fs::create_directories(documents);
  fs::create_directories(home + "/backups");
  writeFile(documents + "/notes.txt", "first");
  writeFile(documents + "/other.txt", "other");
  const std::string archivePath = home + "/backups/home.varnia";
  ASSERT_TRUE(run_.run({"create", archivePath}).exitedWith(0));
  ASSERT_TRUE(run_.run({"capture", archivePath, documents}).exitedWith(0));
  writeFile(documents + "/other.txt", "other, edited");
  ASSERT_TRUE(run_.run({"capture", archivePath, documents}).exitedWith(0));
  writeFile(documents + "/notes.txt", "second, and longer");
  ASSERT_TRUE(run_.run({"capture", archivePath, documents}).exitedWith(0));

  const std::string readmeItem = ":/home/me/Documents";
  recipe.replace(recipe.find(readmeItem), readmeItem.size(), ProgramRun::itemSpecifier(documents));
  const std::string program = ProgramRun::programPath();
  ProgramRun shell;
  shell.setProgram("/bin/sh");
  shell.setEnvironment("HOME", home);
  shell.setEnvironment("PATH", fs::path(program).parent_path().string() + ":/usr/bin:/bin");
  shell.setEnvironment("XDG_DATA_HOME", run_.dataHome());
  const ProgramResult result = shell.run({"-c", recipe});
  ASSERT_TRUE(result.exitedWith(0)) << recipe << "\n" << result.describe();
  std::vector<std::string> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << "each layer holds the file\n" << result.out;
  EXPECT_EQ(lines[0], lines[1]) << "layer 2 did not change it";
  EXPECT_NE(lines[1], lines[2]) << "layer 3 recorded a new version";
}

}  // namespace
}  // namespace kavrell::testing
