// captureprefs through the built program: what each sub-verb stores on the items named
// and prints, every refusal with its text and status (nothing written), a write that
// fails part-way, and the listing (skipping normal items, germane patterns from the
// folders above, not descending into another file system).
#include "tool/PrefsWrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "processing/FileCapturePreferences.h"
#include "tool/ToolVerbTable.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using ::kavrell::testing::ProgramResult;
using ::kavrell::testing::ProgramRun;
using Strings = std::vector<std::string>;

// Searched for inside standard error, so it has to match the printed usage text letter for letter,
// line feed included.
const char* const kSyntaxLine = "* Syntax: captureprefs list|normal|exclude|excluding <path> ... | ignore|scrape <duration> <path> ...\n";

// Reads the item's attribute within the test process, so what was stored is checked independently
// of what the program printed. The result is empty when the item carries no preferences.
std::optional<FileCapturePreferences> storedAt(const std::string& path) {
  return FileCapturePreferences::capturePreferencesForPath(*WBPath::pathWithPath(path));
}

// An item without preferences and one with preferences but no patterns both give an empty list;
// where the difference matters, the tests ask storedAt.
Strings patternsAt(const std::string& path) {
  auto stored = storedAt(path);
  return stored ? stored->excludeFiltersAsStrings().value_or(Strings()) : Strings();
}

// Stores preferences on an item as the capture would find them.
void store(const std::string& path, int32_t option, const Strings& patterns = {}) {
  // Settings other than the option and the patterns keep their defaults. The write bypasses the
  // program, so a test can set a starting state that does not depend on the verb under test.
  FileCapturePreferences prefs;
  prefs.option = option;
  for (const auto& text : patterns)
    prefs.excludeFilterDefs.push_back(PatternFilterDef::filterDefFromString(text, PatternFilterDef::itemEnvironment()));
  prefs.setPreferencesAtPath(*WBPath::pathWithPath(path));
}

// Gives each test a folder "F" and a file "f.txt" without preferences, and runs the built program
// on them as a separate process.
class PrefsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder());
    ::kavrell::testing::writeFile(file(), "x");
    // Relative arguments resolve against "work", which is apart from the folder and the file, so a
    // relative name can reach only what a test puts there.
    run_.setWorkingFolder(run_.at("work"));
    std::filesystem::create_directories(run_.at("work"));
  }
  std::string folder() const { return run_.at("F"); }
  std::string file() const { return run_.at("f.txt"); }

  // Takes the arguments by value because it puts the verb in front of them; callers pass what
  // follows "captureprefs".
  ProgramResult prefs(Strings arguments) {
    arguments.insert(arguments.begin(), "captureprefs");
    return run_.run(arguments);
  }

  ProgramRun run_;
};

// Each setting sub-verb replaces the folder's settings and keeps its patterns; the
// closing line names the count and the description of what was stored.
TEST_F(PrefsProgramTest, SettingSubVerbsStoreTheirOptionAndKeepThePatterns) {
  struct Case {
    Strings arguments;  // the folder is appended
    std::function<void(const FileCapturePreferences&)> check;
  };
  using P = FileCapturePreferences;
  // The cases also vary letter case and the order of words, since the positional rules compare in
  // lower case and accept scope, duration and window in whichever order they come.
  const std::vector<Case> cases = {
      {{"exclude"}, [](const P& p) { EXPECT_EQ(p.option, P::kExclude); EXPECT_FALSE(p.allArchives); }},
      {{"exclude", "contents"}, [](const P& p) { EXPECT_EQ(p.option, P::kExcludeContents); }},
      {{"EXCLUDE", "Item", "--allarchives"}, [](const P& p) {
         // "Item" leaves the option at kExclude, as it would be without a scope word.
         EXPECT_EQ(p.option, P::kExclude);
         EXPECT_TRUE(p.allArchives);
       }},
      {{"ignore", "2h"}, [](const P& p) {
         EXPECT_EQ(p.option, P::kIgnoreChanges);
         // Scales count up from minutes at 0, so hours are 1.
         EXPECT_EQ(std::make_pair(p.ignoreDuration, p.ignoreScale), std::make_pair(int64_t(2), 1u));
         EXPECT_FALSE(p.ignoreBetween);
       }},
      {{"ignore", "2m"}, [](const P& p) {  // minutes for ignore
         // The same "2m" gives scale 4 under scrape further down, because the two sub-verbs offer
         // different unit letters.
         EXPECT_EQ(std::make_pair(p.ignoreDuration, p.ignoreScale), std::make_pair(int64_t(2), 0u));
       }},
      {{"ignore", "9:00", "TO", "17:30"}, [](const P& p) {
         // A window alone is enough for ignore, and the duration then stays at 0.
         EXPECT_EQ(p.ignoreDuration, 0);
         EXPECT_TRUE(p.ignoreBetween);
         // 9:00 is 9 * 60 = 540 and 17:30 is 17 * 60 + 30 = 1050. The upper-case "TO" is
         // recognized as well.
         EXPECT_EQ(std::make_pair(p.ignoreFromMinute, p.ignoreToMinute), std::make_pair(uint64_t(540), uint64_t(1050)));
       }},
      {{"ignore", "22:00", "to", "6:00", "1d"}, [](const P& p) {
         // The duration stands after the window here; the window rule consumes three arguments and
         // leaves "1d" for the next round.
         EXPECT_EQ(std::make_pair(p.ignoreDuration, p.ignoreScale), std::make_pair(int64_t(1), 2u));
         // The start, 1320, is greater than the end, 360: a window across midnight is stored as
         // given and not swapped.
         EXPECT_EQ(std::make_pair(p.ignoreFromMinute, p.ignoreToMinute), std::make_pair(uint64_t(1320), uint64_t(360)));
       }},
      {{"scrape"}, [](const P& p) {
         EXPECT_EQ(p.option, P::kScrape);
         // No duration was given, so its count stays 0 and applyChoices turns that into immediate
         // scraping.
         EXPECT_TRUE(p.scrapeImmediately);
       }},
      {{"scrape", "Immediately", "contents"}, [](const P& p) {
         // The scope word comes after "Immediately" and is still recognized, because setup tries
         // the scope rule again for each argument.
         EXPECT_EQ(p.option, P::kScrapeContents);
         EXPECT_TRUE(p.scrapeImmediately);
       }},
      {{"scrape", "3f"}, [](const P& p) {  // fortnights are stored as weeks
         EXPECT_FALSE(p.scrapeImmediately);
         // Three fortnights are six weeks, and weeks have scale 3, so the unit the user typed
         // cannot be read back from the item.
         EXPECT_EQ(std::make_pair(p.scrapeDuration, p.scrapeScale), std::make_pair(int64_t(6), 3u));
       }},
      {{"scrape", "2m"}, [](const P& p) {  // months for scrape
         // Months follow weeks on the scale, at 4.
         EXPECT_EQ(std::make_pair(p.scrapeDuration, p.scrapeScale), std::make_pair(int64_t(2), 4u));
       }},
      {{"scrape", "1yx"}, [](const P& p) {  // what follows the unit letter is not read
         // Years are at 5. The trailing "x" does not make the argument a path.
         EXPECT_EQ(std::make_pair(p.scrapeDuration, p.scrapeScale), std::make_pair(int64_t(1), 5u));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    // Each round starts from scrape with one pattern. Storing it again removes what the previous
    // case left, and the pattern must still be there after the program has replaced the option.
    store(folder(), FileCapturePreferences::kScrape, {"*.tmp"});
    Strings arguments = c.arguments;
    // The folder goes last, so the words before it have to be claimed by the scope, duration and
    // window rules for the run to succeed.
    arguments.push_back(folder());
    const ProgramResult result = prefs(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    auto stored = storedAt(folder());
    // Stops this test when nothing is stored, since the checks below dereference the result.
    ASSERT_TRUE(stored);
    c.check(*stored);
    EXPECT_EQ(patternsAt(folder()), Strings{"*.tmp"});
    // The expected text is built from the preferences read back, which ties the closing line to
    // what is really on the item.
    EXPECT_EQ(result.out, "1 items set to " + stored->localizedDescription() + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(PrefsProgramTest, ClosingLineAndNormalWithoutPatternsRemovesTheAttribute) {
  const ProgramResult excluded = prefs({"exclude", "--allarchives", folder()});
  EXPECT_EQ(excluded.out, "1 items set to excluded from all captures\n");

  // The folder carries an exclusion from the run above and the file has no preferences; both have
  // to end without any.
  const ProgramResult normal = prefs({"normal", folder(), file()});
  EXPECT_TRUE(normal.exitedWith(0)) << normal.describe();
  EXPECT_EQ(normal.out, "2 items set to normal\n");
  // Normal without patterns equals the defaults, and such preferences leave no attribute behind.
  EXPECT_FALSE(storedAt(folder()));
  EXPECT_FALSE(storedAt(file()));

  // With patterns, normal keeps them and so the attribute.
  store(folder(), FileCapturePreferences::kExclude, {"*.o"});
  // The description names the patterns that survived, although the command itself gave none.
  EXPECT_EQ(prefs({"normal", folder()}).out, "1 items set to normal, excluding *.o\n");
  ASSERT_TRUE(storedAt(folder()));
  EXPECT_EQ(storedAt(folder())->option, FileCapturePreferences::kNormal);
}

// A word that reads as a duration is one, even when an item of that name exists; for
// scrape, "m" is months and for ignore minutes.
TEST_F(PrefsProgramTest, ADurationIsTakenBeforeAnItemOfTheSameName) {
  ::kavrell::testing::writeFile(run_.at("work/3d"), "named like a duration");
  // The program runs in "work", where "3d" exists, so both readings are possible. The duration
  // rule is asked before the path rule and wins.
  const ProgramResult result = prefs({"ignore", "3d", folder()});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(storedAt(folder())->ignoreDuration, 3);
  EXPECT_FALSE(storedAt(run_.at("work/3d")));
  // A second duration is no longer one: it names the item.
  const ProgramResult two = prefs({"ignore", "3d", "3d"});
  ASSERT_TRUE(two.exitedWith(0)) << two.describe();
  ASSERT_TRUE(storedAt(run_.at("work/3d")));
  EXPECT_EQ(storedAt(run_.at("work/3d"))->ignoreDuration, 3);
  // Relative paths are stored on the item the working folder holds.
  const ProgramResult relative = prefs({"exclude", "3d"});
  ASSERT_TRUE(relative.exitedWith(0)) << relative.describe();
  // The option replaces the ignore setting that the run before stored on the same file.
  EXPECT_EQ(storedAt(run_.at("work/3d"))->option, FileCapturePreferences::kExclude);
}

TEST_F(PrefsProgramTest, RefusalsNameTheArgumentAndWriteNothing) {
  ::kavrell::testing::writeFile(run_.at("list.txt"), "*.a\n\n/absolute\n");
  // The expected text is compared as a prefix of standard error. Cases whose message ends after
  // the colon therefore leave the reason for a bad pattern open.
  struct Case {
    Strings arguments;
    std::string err;  // "@F" stands for the folder, "@f" for the file
    int status = 1;
    bool syntax = true;  // the syntax line follows
  };
  // The cases cover the stages at which a run can be refused: reading the sub-verb, an option
  // handler, the positional rules, the final checks of setup, and applyChoices for an ignore
  // without time. Even the last of these comes before the first write.
  const std::vector<Case> cases = {
      {{}, "* Missing subcommand argument\n", 1, false},
      {{"frob", "@F"},
       "* Invalid argument 'frob': Unrecognized subcommand. Valid subcommands are list, normal, exclude, ignore, "
       "scrape, excluding\n"},
      {{"exclude", "--recursive", "@F"}, "* Invalid argument '--recursive': Option not valid for this command\n"},
      {{"list", "-a", "@F"}, "* Invalid argument '--allarchives': Option not valid for this command\n"},
      {{"exclude", "-s", "@F"}, "* Invalid argument '--skipnormal': Option not valid for this command\n"},
      {{"scrape", "--germane", "@F"}, "* Invalid argument '--germane': Option not valid for this command\n"},
      {{"normal", "-p", "*.o", "@F"}, "* Invalid argument '-p/--pattern': Option not valid for this command\n"},
      {{"list", "-l", "x", "@F"}, "* Invalid argument '-l/--patternlist': Option not valid for this command\n"},
      {{"excluding", "-l", "@F/none.txt", "@F"}, "* Invalid argument '@F/none.txt': No such file or directory\n"},
      {{"excluding", "-l", "@list", "@F"}, "* Invalid argument '/absolute': "},
      {{"excluding", "-p", "/absolute", "@F"}, "* Invalid argument '/absolute': "},
      {{"ignore", "10:00", "to", "10:00", "@F"}, "* Invalid argument '10:00 to 10:00': Times cannot be the same.\n"},
      {{"ignore", "soon", "to", "10:00", "@F"}, "* Invalid argument 'soon': Not a recognized time of day.\n"},
      {{"ignore", "@F"}, "* ignore requires a duration or a time period, or both.\n", 1, false},
      {{"normal", "@F", "@F/nothing"},
       "* Invalid argument '@F/nothing': Argument does not appear to be an option or a valid path.\n"},
      {{"scrape", "2s", "@F"}, "* Invalid argument '2s': Argument does not appear to be an option or a valid path.\n"},
      {{"ignore", "2hh", "@F"}, "* Invalid argument '2hh': Argument does not appear to be an option or a valid path.\n"},
      {{"exclude"}, "* Missing <path> argument(s)\n", 1, false},
      {{"list", "-r"}, "* Missing <path> argument(s)\n", 1, false},
      {{"exclude", "contents", "@F", "@f"},
       "* Invalid argument 'contents': This option cannot be used with non-directory items.\n"},
  };
  // Applied to both the arguments and the expected message, since the message quotes the argument
  // with its full path.
  auto expand = [&](std::string text) {
    for (const auto& [mark, by] : {std::pair<std::string, std::string>{"@list", run_.at("list.txt")},
                                   {"@F", folder()}, {"@f", file()}}) {
      // The search resumes behind the inserted path, so a mark that happened to occur inside that
      // path would not be replaced again.
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
    }
    return text;
  };
  for (const auto& c : cases) {
    Strings arguments;
    for (const auto& argument : c.arguments) arguments.push_back(expand(argument));
    SCOPED_TRACE(arguments.empty() ? std::string("none") : arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
    const ProgramResult result = prefs(arguments);
    EXPECT_TRUE(result.exitedWith(c.status)) << result.describe();
    const std::string err = expand(c.err);
    // A position of 0 means that the message opens standard error, with nothing printed before it.
    EXPECT_EQ(result.err.rfind(err, 0), 0u) << result.describe();
    // Checks both directions: the syntax line has to follow a rejected argument and has to be
    // absent after the plain failures marked false.
    EXPECT_EQ(result.err.find(kSyntaxLine) != std::string::npos, c.syntax) << result.describe();
    EXPECT_EQ(result.out, "");
    // The fixture's items start without preferences, so finding any here would mean the refused
    // run had written something.
    EXPECT_FALSE(storedAt(folder()));
    EXPECT_FALSE(storedAt(file()));
  }
}

// A write that fails ends the run with the tool's last-resort status; the items before
// it keep what they got.
TEST_F(PrefsProgramTest, AFailedWriteStopsAtThatItem) {
  // This file exists on Linux and so passes the path check of setup, but it does not accept the
  // attribute. The failure thus happens during the writes and not before them.
  const std::string unwritable = "/proc/version";
  if (::access(unwritable.c_str(), F_OK) != 0) GTEST_SKIP() << "no " << unwritable;
  // The unwritable item stands in the middle, which lets the test look at an item before it and
  // one after it.
  const ProgramResult result = prefs({"exclude", folder(), unwritable, file()});
  EXPECT_TRUE(result.exitedWith(3)) << result.describe();
  EXPECT_EQ(result.err, "* Cannot set capture preferences\n");
  // The closing line is printed after the last write, so a run that ends early prints no count.
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(storedAt(folder()));
  EXPECT_EQ(storedAt(folder())->option, FileCapturePreferences::kExclude);
  // The file comes after the failing item and is not reached.
  EXPECT_FALSE(storedAt(file()));
}

// excluding sets the patterns of folders only, keeps their other settings, and counts
// every item named; patterns come from -p and from a list file's non-empty lines.
TEST_F(PrefsProgramTest, ExcludingSetsFolderPatternsAndKeepsTheirSettings) {
  // The two folders differ in their start: A has a scrape setting and an old pattern, B has no
  // preferences at all.
  const std::string a = run_.at("A");
  const std::string b = run_.at("B");
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  store(a, FileCapturePreferences::kScrape, {"old"});
  ::kavrell::testing::writeFile(run_.at("list.txt"), "*.log\r\n\r\nbuild\n");

  // Options and paths are mixed. The patterns keep the order of the line, so "*.tmp" from -p comes
  // before the two from the list file.
  const ProgramResult result = prefs({"excluding", "-p", "*.tmp", a, b, file(), "-l", run_.at("list.txt")});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  // Three items are counted although the file is not changed, and "normal" describes that file,
  // the last one named. The explanations follow in the order of the patterns; the blank CRLF line
  // of the list gives none.
  EXPECT_EQ(result.out,
            "3 items set to normal\n"
            "  *.tmp: matches the item named \"*.tmp\" in the folder (a name, not a pattern: //*.tmp matches it as a "
            "glob in the folder, //*.tmp/+ at any depth)\n"
            "  *.log: matches the item named \"*.log\" in the folder (a name, not a pattern: //*.log matches it as a "
            "glob in the folder, //*.log/+ at any depth)\n"
            "  build: matches the item named \"build\" in the folder\n");
  EXPECT_EQ(storedAt(a)->option, FileCapturePreferences::kScrape);
  // The old pattern is gone: the given list replaces the stored one and is not added to it.
  EXPECT_EQ(patternsAt(a), (Strings{"*.tmp", "*.log", "build"}));
  // A folder without preferences starts from the defaults and receives the patterns.
  EXPECT_EQ(storedAt(b)->option, FileCapturePreferences::kNormal);
  EXPECT_EQ(patternsAt(b), (Strings{"*.tmp", "*.log", "build"}));
  EXPECT_FALSE(storedAt(file()));

  // No pattern clears them: B keeps nothing, A its scrape setting.
  const ProgramResult cleared = prefs({"excluding", b, a});
  ASSERT_TRUE(cleared.exitedWith(0)) << cleared.describe();
  EXPECT_EQ(cleared.out, "2 items set to " + storedAt(a)->localizedDescription() + "\n");
  // Once its patterns are cleared, B is back to the defaults and loses the attribute, while A
  // still has an option to keep.
  EXPECT_FALSE(storedAt(b));
  EXPECT_EQ(patternsAt(a), Strings());
  EXPECT_EQ(storedAt(a)->option, FileCapturePreferences::kScrape);
}

// What a pattern matches is what its answer says, through a capture: a text without "//"
// is one literal name, "//" makes it a glob of the folder itself, "/+" lets it reach
// every depth, a number that many levels.
TEST_F(PrefsProgramTest, PatternsExcludeWhatTheirAnswerSays) {
  struct Case {
    std::string pattern;
    std::string meaning;
    // Has to list names in the order of the files below, because the comparison is between ordered
    // lists built by walking those files.
    Strings excluded;  // of the files below
  };
  // A file literally named "*.part" tells a name from a glob, and the other .part files lie 0, 1,
  // 2 and 3 folders down to show how far a pattern reaches.
  const Strings files = {"a.part", "*.part", "keep.txt", "one/b.part", "one/two/c.part", "one/two/three/d.part"};
  const std::vector<Case> cases = {
      {"*.part",
       "matches the item named \"*.part\" in the folder (a name, not a pattern: //*.part matches it as a glob in the "
       "folder, //*.part/+ at any depth)",
       {"*.part"}},
      {"//*.part", "matches the items with names matching the glob *.part in the folder", {"a.part", "*.part"}},
      {"//*.part/+", "matches the items with names matching the glob *.part in the folder, at any depth below",
       {"a.part", "*.part", "one/b.part", "one/two/c.part", "one/two/three/d.part"}},
      {"//*.part/2", "matches the items with names matching the glob *.part in the folder, and up to 2 levels below",
       {"a.part", "*.part", "one/b.part", "one/two/c.part"}},
      {"one//*.part", "matches the items with names matching the glob *.part in the folders of \"one\" in the folder",
       {"one/b.part"}},
  };
  // Gives each case its own tree, archive and destination, so no result can come from an earlier
  // case. It is increased at its last use in the loop.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string tree = run_.at("tree-" + std::to_string(index));
    const std::string archive = run_.at("archive-" + std::to_string(index) + ".varnia");
    const std::string into = run_.at("recalled-" + std::to_string(index++));
    for (const std::string& name : files) {
      std::filesystem::create_directories(std::filesystem::path(tree + "/" + name).parent_path());
      ::kavrell::testing::writeFile(tree + "/" + name, name);
    }
    const ProgramResult answer = prefs({"excluding", "-p", c.pattern, tree});
    ASSERT_TRUE(answer.exitedWith(0)) << answer.describe();
    EXPECT_EQ(answer.out.rfind("1 items set to normal, excluding ", 0), 0u) << answer.out;
    // Comparing the end of the output checks that the explanation is the last line, whatever the
    // description before it contains.
    EXPECT_TRUE(answer.out.ends_with("\n  " + c.pattern + ": " + c.meaning + "\n")) << answer.out;

    ASSERT_TRUE(run_.run({"create", archive}).exitedWith(0));
    const ProgramResult captured = run_.run({"capture", archive, tree});
    ASSERT_TRUE(captured.exitedWith(0)) << captured.describe();
    std::filesystem::create_directories(into);
    // A recall brings back what the archive holds, so a file missing from it was left out by the
    // capture.
    const ProgramResult recalled = run_.run({"recall", archive, into, ProgramRun::itemSpecifier(tree)});
    ASSERT_TRUE(recalled.exitedWith(0)) << recalled.describe();
    Strings left;
    for (const std::string& name : files) {
      // The recalled items are looked up below a folder with the tree's own name inside the
      // destination.
      const std::string base = std::filesystem::path(tree).filename().string();
      if (!std::filesystem::exists(into + "/" + base + "/" + name)) left.push_back(name);
    }
    // Checks both sides: a file wrongly captured shortens the list, and one wrongly excluded
    // lengthens it.
    EXPECT_EQ(left, c.excluded);
  }
}

// The standard exclusions of a new archive show in the listing: a capture leaves those
// items out although their own preferences are normal.
TEST_F(PrefsProgramTest, ListingShowsTheStandardExclusions) {
  const std::string local = run_.at("local");
  for (const char* folder : {"var/cache/apt", "var/log/apt", "var/lib"})
    std::filesystem::create_directories(local + "/" + folder);
  ::kavrell::testing::writeFile(local + "/var/log/apt/history.log", "x");
  // The items include a folder whose contents are excluded, one excluded itself, one whose files
  // are excluded, and a file two levels below that. "var/lib" is the control that has to stay
  // normal.
  const ProgramResult result = prefs({"list", local + "/var/cache", local + "/var/cache/apt", local + "/var/log",
                                      local + "/var/log/apt/history.log", local + "/var/lib"});
  ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  // None of these items had preferences stored, so the note replaces "normal" where it applies and
  // is not appended to it.
  EXPECT_EQ(result.out, local + "/var/cache (contents excluded by the standard exclusions)\n" + local +
                            "/var/cache/apt (excluded by the standard exclusions)\n" + local +
                            "/var/log (files excluded by the standard exclusions)\n" + local +
                            "/var/log/apt/history.log (excluded by the standard exclusions)\n" + local +
                            "/var/lib (normal)\n");
}

// list: every item with its description; -s leaves out normal items except folders
// that have germane patterns, -g adds the patterns of the folders above (and of a
// folder's own pattern file) that reach the folder, -r descends in name order.
TEST_F(PrefsProgramTest, ListingSkipsNormalItemsAndShowsGermanePatterns) {
  const std::string top = run_.at("top");
  for (const char* sub : {"a", "b/deep", "c"}) std::filesystem::create_directories(top + "/" + sub);
  ::kavrell::testing::writeFile(top + "/b/" + PrefsWrapper::kPatternFileName, "*.log\nnear\n//*.bak/+:glob\n");
  ::kavrell::testing::writeFile(top + "/file", "x");
  // One pattern concerns names directly in "top" and the other reaches to every depth. Only the
  // second may appear as germane for the folders below.
  store(top, FileCapturePreferences::kNormal, {"top-only", "//*.o/+:glob"});
  store(top + "/a", FileCapturePreferences::kExclude);
  store(top + "/file", FileCapturePreferences::kScrape);

  // Items named on the line appear in the order given; sorting applies to the entries of a folder.
  const ProgramResult all = prefs({"list", top + "/c", top + "/file"});
  ASSERT_TRUE(all.exitedWith(0)) << all.describe();
  EXPECT_EQ(all.out, top + "/c (normal)\n" + top + "/file (" + storedAt(top + "/file")->localizedDescription() + ")\n");

  const ProgramResult listed = prefs({"list", "-r", "-s", "-g", top});
  ASSERT_TRUE(listed.exitedWith(0)) << listed.describe();
  // The same line is expected under each folder below "top", as the deep pattern reaches all of
  // them.
  const std::string o = "    germane " + top + " (excluding //*.o/+:glob)\n";
  const std::string bFile = "    germane " + top + "/b/" + PrefsWrapper::kPatternFileName;
  // "top" has no germane line, because its own stored patterns are already in its description. "b"
  // shows the three patterns of its file at depth 0, while "deep", one level further down, keeps
  // only the one ending in "/+". The pattern file is itself a normal item, so -s hides it. The
  // match is exact, so the folders above "top" must hold no reaching patterns.
  EXPECT_EQ(listed.out,
            top + " (normal, excluding top-only, //*.o/+:glob)\n" +
            top + "/a (excluded)\n" + o +
            top + "/b (normal)\n" + bFile + " (excluding *.log, near, //*.bak/+:glob)\n" + o +
            top + "/b/deep (normal)\n" + bFile + " (excluding //*.bak/+:glob)\n" + o +
            top + "/c (normal)\n" + o +
            top + "/file (" + storedAt(top + "/file")->localizedDescription() + ")\n");
  EXPECT_EQ(listed.err, "");

  // Without -g only items with stored preferences remain; without -r nothing below.
  const ProgramResult stored = prefs({"list", "--recursive", "--skipnormal", top});
  // "b", "b/deep" and "c" disappear without -g, since nothing but their germane lines kept them in
  // the list.
  EXPECT_EQ(stored.out, top + " (normal, excluding top-only, //*.o/+:glob)\n" + top + "/a (excluded)\n" + top +
                            "/file (" + storedAt(top + "/file")->localizedDescription() + ")\n");
  // Skipping applies to an item named on the line as well, which leaves the output empty.
  EXPECT_EQ(prefs({"list", "-s", top + "/c"}).out, "");
}

// The volume lookup is replaced so that one folder of a tree lies on "another file
// system": it is reported on standard error and not descended into.
TEST(PrefsWrapperTest, AFolderOnAnotherFileSystemIsReportedNotListed) {
  ::kavrell::testing::TemporaryFolder folder;
  // The path is resolved first because setup resolves the argument too, and the expected lines
  // have to begin with the same text.
  const std::string top = WBPath::realPath(folder.path())->cPath();
  std::filesystem::create_directories(top + "/mounted/inner");
  std::filesystem::create_directories(top + "/plain");
  // A stored exclusion would make this folder stand out in the output if the listing descended
  // into "mounted".
  store(top + "/mounted/inner", FileCapturePreferences::kExclude);
  // Everything whose path contains "/mounted" reports volume 2 and the rest 1, so the change of
  // volume lies between "top" and "mounted". The wrapper has to run in this process for the
  // replacement to take effect.
  PrefsWrapper::setVolumeIdentityLookup(
      [&](const std::string& path) -> uint64_t { return path.find("/mounted") != std::string::npos ? 2 : 1; });

  const ToolVerbProfile* profile = toolVerbProfileNamed("captureprefs");
  ASSERT_TRUE(profile);
  PrefsWrapper wrapper(*profile);
  wrapper.prepare();
  std::vector<std::string> arguments = {"kavrell", "captureprefs", "list", "-r", top};
  std::vector<char*> argv;
  // The pointers lead into the strings of arguments, so that vector must outlive the parsing and
  // must not change in the meantime.
  for (auto& argument : arguments) argv.push_back(argument.data());
  // Positions 0 and 1 hold the program name and the verb, so reading starts at 2 with the
  // sub-verb.
  ToolWrapper::setArgumentCursor(2);
  wrapper.parseArguments(int(argv.size()), argv.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // doIt works on the paths that setup collected, so argument handling has to be complete by now.
  // Capturing begins just before it and leaves out whatever parsing may print.
  wrapper.doIt();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The lookup is shared by the whole process; an empty function brings back the device comparison
  // for tests that run later.
  PrefsWrapper::setVolumeIdentityLookup(nullptr);

  // Neither "mounted" nor "inner" is listed, while "plain", which sorts after it, is: the listing
  // passes over the foreign folder and goes on with its siblings.
  EXPECT_EQ(out, top + " (normal)\n" + top + "/plain (normal)\n");
  EXPECT_EQ(err, "* " + top + "/mounted: item on different filesystem\n");
}

}  // namespace
}  // namespace kavrell
