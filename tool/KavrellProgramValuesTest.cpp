// The built `kavrell` program with values at the edges of what it takes: layer numbers
// past the newest layer, names with control characters or bytes that are not UTF-8
// listed on a terminal, and file dates earlier than the archive's dates reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "processing/testing/SampleTree.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// 1904-01-01 00:00:00 UTC, the first second the archive's dates hold.
constexpr time_t kFirstSecondOf1904 = -2082844800;

class KavrellProgramValuesTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("work/archive.varnia"); }
  std::string tree() const { return run_.at("tree"); }
  std::string item() const { return ProgramRun::itemSpecifier(tree()); }

  void succeed(const std::vector<std::string>& arguments) {
    const ProgramResult result = run_.run(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
  }

  // Recalls the tree with the layers given into a new folder; answers the recalled tree.
  std::string recall(const std::string& layers, const std::string& folder) {
    std::filesystem::create_directory(run_.at(folder));
    std::vector<std::string> line = {"recall", archive(), run_.at(folder), item()};
    if (!layers.empty()) line.insert(line.end(), {"--layers", layers});
    succeed(line);
    return run_.at(folder) + "/tree";
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramValuesTest, LayerNumbersPastTheNewestLayerMeanTheNewest) {
  std::filesystem::create_directory(tree());
  SampleTree::writeFile(tree() + "/file", "first");
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});
  SampleTree::writeFile(tree() + "/file", "second, longer");
  succeed({"capture", archive(), tree()});

  for (const char* layers : {"3-3", "5-9", "2-7", "1-9"}) {
    SCOPED_TRACE(layers);
    EXPECT_EQ(readFile(recall(layers, std::string("recall-") + layers) + "/file"), "second, longer");
    const ProgramResult listed = run_.run({"ls", archive(), "-r", layers, item(), "--format", "size,name"});
    ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
    EXPECT_NE(listed.out.find("\n  14  file"), std::string::npos) << listed.out;  // the size in the newest layer
  }

  // A restore in place of every layer up to one past the newest brings the newest back.
  SampleTree::writeFile(tree() + "/file", "changed since");
  succeed({"restore", archive(), "--layers", "1-3", item()});
  EXPECT_EQ(readFile(tree() + "/file"), "second, longer");
}

TEST_F(KavrellProgramValuesTest, NamesAreEscapedOnATerminalAndLeftAsTheyAreInAPipe) {
  struct Name {
    std::string raw;
    std::string shown;
  };
  const std::vector<Name> names = {
      {"line\nbreak\x1b[2J", "line\\nbreak\\033[2J"},
      {"tab\there\r", "tab\\there\\r"},
      {"back\\slash", "back\\\\slash"},
      {"not-utf8-\xff\xc3", "not-utf8-\\377\\303"},
      {"c1-\xc2\x9b" "control", "c1-\\302\\233control"},
      {"del\x7f", "del\\177"},
      {"\xc3\xbcml\xc3\xa4ut", "\xc3\xbcml\xc3\xa4ut"},
  };
  std::filesystem::create_directory(tree());
  for (const auto& name : names) SampleTree::writeFile(tree() + "/" + name.raw, "x");
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});

  for (const char* verb : {"ls", "list"}) {
    SCOPED_TRACE(verb);
    const ProgramResult piped = run_.run({verb, archive(), item()});
    ASSERT_TRUE(piped.exitedWith(0)) << piped.describe();
    const ProgramResult shown = run_.runOnTerminal({verb, archive(), item()}, 200);
    ASSERT_TRUE(shown.exitedWith(0)) << shown.describe();
    for (const auto& name : names) {
      EXPECT_NE(piped.out.find(name.raw), std::string::npos) << name.shown << "\n" << piped.out;
      EXPECT_NE(shown.out.find(name.shown), std::string::npos) << name.shown << "\n" << shown.out;
    }
    // Nothing on the terminal but printable text and its line ends.
    for (const char c : shown.out) {
      EXPECT_TRUE(c == '\r' || c == '\n' || (c >= ' ' && c != '\x7f') || (c & 0x80) != 0) << int(c);
    }
    EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos);
  }
}

TEST_F(KavrellProgramValuesTest, DatesBefore1904AreKeptAsTheFirstDateOf1904) {
  std::filesystem::create_directories(tree() + "/old-folder");
  SampleTree::writeFile(tree() + "/old-folder/old-file", "from 1901");
  SampleTree::writeFile(tree() + "/new-file", "from now");
  const struct timespec in1901[2] = {{-2177452800, 0}, {-2177452800, 0}};  // 1901-01-01 00:00:00 UTC
  for (const char* name : {"/old-folder/old-file", "/old-folder"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree() + name).c_str(), in1901, 0), 0) << name;
  }
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});

  // One caution for the capture, naming the first item and how many there were.
  const std::string log = run_.logText();
  const std::string caution = "Caution Item dates before 1904";
  ASSERT_NE(log.find(caution), std::string::npos) << log;
  EXPECT_EQ(log.find(caution), log.rfind(caution)) << log;
  EXPECT_NE(log.find("first item: " + tree() + "/old-folder"), std::string::npos) << log;
  EXPECT_NE(log.find("items: 2"), std::string::npos) << log;

  const std::string recalled = recall("", "recalled");
  for (const char* name : {"/old-folder/old-file", "/old-folder"}) {
    struct stat info {};
    ASSERT_EQ(::stat((recalled + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mtim.tv_sec, kFirstSecondOf1904) << name;
  }
  struct stat fresh {};
  ASSERT_EQ(::stat((recalled + "/new-file").c_str(), &fresh), 0);
  EXPECT_GT(fresh.st_mtim.tv_sec, 1700000000);

  // The listing shows the date (the Unix form: month, day and year).
  const ProgramResult listed =
      run_.run({"ls", archive(), ProgramRun::itemSpecifier(tree() + "/old-folder"), "--format", "modified,name"});
  ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
  EXPECT_NE(listed.out.find("1904  old-file"), std::string::npos) << listed.out;
}

// A user without a usable home folder (system accounts such as nobody) has no place for
// the log: the tool says so in one line and goes on with the command, instead of pouring
// every log record with its trace onto standard error.
TEST(KavrellProgramWithoutHome, SaysInOneLineThatNoLogIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ProgramRun run;
  run.setUser(65534, 65534);
  run.giveFolderToUser();
  run.unsetEnvironment("XDG_DATA_HOME");
  run.setEnvironment("HOME", "/nonexistent");
  const ProgramResult result = run.run({"list", run.at("missing.varnia"), "layers"});
  EXPECT_FALSE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.err.rfind("Cannot create support folder /nonexistent/", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("; no log is kept\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("backtrace"), std::string::npos) << result.err;
  EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
}

}  // namespace
}  // namespace kavrell::testing
