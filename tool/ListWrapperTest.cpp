// The list and ls verbs: their option parsing into columns and styles, and the built
// program listing a real archive after two captures, with its argument errors.
#include "tool/ListWrapper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "commands/DumpCommand.h"
#include "commands/EngineCommands.h"
#include "commands/testing/CommandRoundTrip.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/HelperProcessEntry.h"
#include "platform/ChildProcess.h"
#include "processing/testing/SampleTree.h"

// POSIX leaves the declaration of environ to the program; runProgram copies it for the child.
extern char** environ;

namespace kavrell {
namespace {

using testing::SampleTree;

// Both profiles name the same wrapper class and the same dump command. The verb is what finderish
// compares, so it decides the defaults the tests expect.
const ToolVerbProfile kListProfile{"list", "<archive> [ <item> ... ]", "ListWrapper", std::string("dump")};
const ToolVerbProfile kLsProfile{"ls", "<archive> [ <item> ... ]", "ListWrapper", std::string("dump"), true};

// Prepares wrappers in the test process and calls their option handlers directly, without going
// through a command line.
class ListWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary again for each death test instead of continuing
    // from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registerEngineCommands();
  }
  // prepare comes before any option: the handlers pass settings to the dump command, and the tests
  // expect the subcommand to be kList already.
  static std::unique_ptr<ListWrapper> wrapperFor(const ToolVerbProfile& profile) {
    auto wrapper = std::make_unique<ListWrapper>(profile);
    wrapper->prepare();
    return wrapper;
  }
};

// Each row applies its options to a new wrapper and compares the recorded columns and styles,
// which are the values setup would send.
TEST_F(ListWrapperTest, ColumnsFormatAndStylesPerVerb) {
  using Columns = std::vector<int64_t>;
  struct Case {
    // A reference is enough, as the profiles are constants of the whole file and outlive the
    // table.
    const ToolVerbProfile& profile;
    std::function<void(ListWrapper&)> options;
    Columns columns;
    uint64_t dateStyle, timeStyle;
    int32_t sizeStyle;
  };
  // After the options come the expected columns, then the date, time and size styles. The first
  // two rows are the untouched defaults of the verbs. Removing all five "list" columns leaves
  // {11}, the name. "datefull, SIZEK" shows that flag lists ignore case and spaces.
  const std::vector<Case> cases = {
      {kListProfile, [](ListWrapper&) {}, {1, 7, 8, 9, 12}, 2, 1, 0},
      {kLsProfile, [](ListWrapper&) {}, {0, 2, 5, 6, 7, 9, 10, 11}, 0, 1, 1},
      // The columns always stand in code order; a sign adds or removes.
      {kListProfile, [](ListWrapper& w) { w.columnsOption("-kind, +Record"); }, {3, 7, 8, 9, 12}, 2, 1, 0},
      {kListProfile, [](ListWrapper& w) { w.columnsOption("-kind,-size,-created,-modified,-display"); }, {11}, 2, 1, 0},
      // The format keeps the order written, repeats included.
      {kListProfile, [](ListWrapper& w) { w.formatOption("name, size ,name"); }, {11, 7, 11}, 2, 1, 0},
      {kLsProfile, [](ListWrapper& w) { w.styleOption("timelong"); }, {0, 2, 5, 6, 7, 9, 10, 11}, 2, 3, 1},
      {kLsProfile, [](ListWrapper& w) { w.styleOption("-datetimeunix"); }, {0, 2, 5, 6, 7, 9, 10, 11}, 2, 1, 1},
      {kListProfile, [](ListWrapper& w) { w.styleOption("datetimeunix,sizegiga"); }, {1, 7, 8, 9, 12}, 0, 1, 4},
      {kListProfile, [](ListWrapper& w) { w.styleOption("datefull, SIZEK"); }, {1, 7, 8, 9, 12}, 4, 1, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto wrapper = wrapperFor(c.profile);
    c.options(*wrapper);
    // columns() is empty unless a column option ran, so the fallback to the defaults repeats what
    // setup does.
    EXPECT_EQ(wrapper->columns().value_or(wrapper->defaultColumns()), c.columns) << "case " << i;
    EXPECT_EQ(wrapper->dateStyle(), c.dateStyle) << "case " << i;
    EXPECT_EQ(wrapper->timeStyle(), c.timeStyle) << "case " << i;
    EXPECT_EQ(wrapper->sizeStyle(), c.sizeStyle) << "case " << i;
    EXPECT_EQ(wrapper->subcommand(), DumpCommand::kList) << "case " << i;
  }
  EXPECT_TRUE(toolRunsCommandInProcess());
}

// A refusal ends the process with status 1, so each case runs in a child of its own as a death
// test.
TEST_F(ListWrapperTest, OptionRefusals) {
  struct Case {
    const char* name;
    std::function<void(ListWrapper&)> options;
    const char* message;
  };
  // The messages are plain text and may be just a part of the output: the case-sensitivity row
  // stops before the list of valid columns.
  const std::vector<Case> cases = {
      {"format after columns",
       [](ListWrapper& w) {
         w.columnsOption("name");
         w.formatOption("size");
       },
       "Invalid argument 'size': format already defined"},
      {"format keywords are case-sensitive", [](ListWrapper& w) { w.formatOption("Name"); },
       "Invalid argument 'Name': unrecognized column 'Name'. Valid columns are "},
      {"empty format piece", [](ListWrapper& w) { w.formatOption("name,,size"); }, "unrecognized column ''"},
      {"unknown column keyword", [](ListWrapper& w) { w.columnsOption("bogus"); }, "unrecognized flag 'bogus'"},
      {"unknown style", [](ListWrapper& w) { w.styleOption("dateweird"); }, "unrecognized flag 'dateweird'"},
      {"layers after items",
       [](ListWrapper& w) {
         // The order is the point here: an item first makes "layers" the refused word, and the
         // next case turns it round so that the item is refused.
         w.parseNonOptionArgument("*:*/x");
         w.parseNonOptionArgument("layers");
       },
       "Invalid argument 'layers': cannot list layers and items in the same command"},
      {"items after layers",
       [](ListWrapper& w) {
         w.parseNonOptionArgument("layers");
         w.parseNonOptionArgument("owner:vol");
       },
       "Invalid argument 'owner:vol': cannot list layers and items in the same command"},
      {"monitor without an output file",
       [](ListWrapper& w) {
         // This conflict is found in setup and not in an option handler, so the case has to call
         // setup itself.
         w.listener()->setOutputStatusToConsole(true);
         w.setup();
       },
       "Invalid argument '--monitor': dump output and progress status can't both go to stdout; use --monitor "
       "--outfile <path>"},
  };
  for (const auto& c : cases) {
    // The exit with 0 at the end of the block makes a case that isn't refused fail, since status 1
    // is expected. The message is used as a regular expression on the child's stderr, so its
    // special characters are escaped first: "." becomes "\.".
    EXPECT_EXIT(
        {
          auto wrapper = wrapperFor(kListProfile);
          c.options(*wrapper);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), std::regex_replace(c.message, std::regex(R"([.*+?()\[\]{}|^$\\])"), R"(\$&)"))
        << c.name;
  }
}

// Reaching the last check is part of the test, because a refused argument would end the process.
TEST_F(ListWrapperTest, DepthBelowOneAndOwnerItemsAreAccepted) {
  auto wrapper = wrapperFor(kListProfile);
  // All three read as a number below 1, so recursionDepth returns without touching the command.
  for (const char* depth : {"0", "-2", "x"}) wrapper->recursionDepth(depth);
  wrapper->parseNonOptionArgument("owner:");  // an owner alone
  wrapper->parseNonOptionArgument("owner:volume/folder");
  wrapper->parseNonOptionArgument("layerz");  // only the exact word switches to layers
  EXPECT_EQ(wrapper->subcommand(), DumpCommand::kList);
}

// ---- The built program ----

struct ProgramResult {
  // Stays -1 until a run fills it; runProgram also gives a negative status for a child ended by a
  // signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program with this process's environment and returns its status and both outputs.
ProgramResult runProgram(const std::vector<std::string>& arguments) {
  ChildLaunch launch;
  launch.program = KAVRELL_PROGRAM_PATH;
  launch.arguments = arguments;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives A the value
    // "b=c". An entry without "=" is left out.
    const size_t equals = text.find('=');
    if (equals != std::string::npos) launch.environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  ChildProcess child(launch);
  // The pipes are read before the wait, because a child that fills a pipe nobody reads would never
  // exit. The limit is two minutes.
  ChildOutputText text = child.collectOutput(std::chrono::milliseconds(120000));
  const ChildExit exit = child.wait();
  // A signal's number is negated, so that signal 2 gives -2 and can't be taken for exit status 2.
  return {exit.signaled ? -exit.code : exit.code, text.standardOutput, text.standardError};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Trailing spaces are cut so that column padding doesn't matter in comparisons. For a blank line
  // the search gives npos, and npos + 1 wraps to 0, which erases the whole line.
  for (std::string line; std::getline(in, line);) lines.push_back(line.erase(line.find_last_not_of(' ') + 1));
  return lines;
}

class ListProgramTest : public testing::CommandRoundTripTest {
 protected:
  // Leaves two layers that differ in known ways. The first holds "kept" with 1234 bytes and
  // "inner/deleted" with 300. Before the second capture "added" appears with 20 bytes and
  // "inner/deleted" goes, which leaves "inner" empty.
  void makeTwoLayers() {
    // A fatal assertion returns just from the function it is in, so the helper's failure has to be
    // passed on here, and again by the tests that call makeTwoLayers.
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    std::filesystem::create_directories(at("inner"));
    SampleTree::writeFile(at("kept"), SampleTree::patternBytes(1234, 1));
    SampleTree::writeFile(at("inner/deleted"), SampleTree::patternBytes(300, 2));
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    SampleTree::writeFile(at("added"), SampleTree::patternBytes(20, 3));
    std::filesystem::remove(at("inner/deleted"));
    failure = capture();
    ASSERT_FALSE(failure) << failure->what();
  }
  // The tool's item form of a path: any owner, any volume, the path inside the volume.
  static std::string toolItem(const std::string& path) {
    // Makes the path relative to its volume, or to "/" if no volume is found: "/data/x" on a
    // volume at "/data" becomes ":/x". The relative path is worked out on the text alone, so the
    // file needn't exist, as with "inner/deleted" after its removal.
    auto volume = WBVolumeInfo::volumeInfoForPath(path);
    return ":/" + std::filesystem::path(path).lexically_relative(volume ? volume->path() : "/").string();
  }
};

TEST_F(ListProgramTest, ListsLayersAndItemsOfARealArchive) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());

  const auto layersRun = runProgram({"list", archive(), "layers"});
  ASSERT_EQ(layersRun.status, 0) << layersRun.err;
  const auto layerLines = linesOf(layersRun.out);
  // One line for the count, one for the headings and one for each of the two layers.
  ASSERT_EQ(layerLines.size(), 4u) << layersRun.out;
  EXPECT_EQ(layerLines[0], "2 layers");
  EXPECT_TRUE(layerLines[1].starts_with("Layer  Type")) << layerLines[1];
  EXPECT_TRUE(layerLines[2].starts_with("    1  capture")) << layerLines[2];
  EXPECT_TRUE(layerLines[3].starts_with("    2  capture")) << layerLines[3];

  // ls: Unix columns, byte sizes, names sorted; the newest layers by default.
  const auto ls = runProgram({"ls", archive(), toolItem(source()), "--columns", "-owner,-group,-access,-captured,-modified"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const auto lsLines = linesOf(ls.out);
  ASSERT_FALSE(lsLines.empty());
  // Taking owner, group, access, captured and modified from the "ls" defaults leaves codes 0, 7
  // and 11: type, size and name. The first line holds a path that changes between runs, so it is
  // compared with itself here and checked by its ending below.
  EXPECT_EQ(lsLines, (std::vector<std::string>{lsLines[0], "3 items", "Type       Size  Name",
                                                          "file         20  added", "directory     0  inner",
                                                          "file       1234  kept"}))
      << ls.out;
  EXPECT_TRUE(lsLines[0].ends_with("/source"));

  // Both layers with deleted items, named through a deleted file of the folder.
  const auto first = runProgram({"ls", archive(), "-r", "1-2", "--deleted", "--format", "name,size",
                                 toolItem(at("inner/deleted"))});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto firstLines = linesOf(first.out);
  ASSERT_FALSE(firstLines.empty());
  // The name stands before the size although its code is higher (11 against 7), because --format
  // keeps the written order. The 300 bytes are the size the file had in the first layer.
  EXPECT_EQ(std::vector<std::string>(firstLines.begin() + 1, firstLines.end()),
            (std::vector<std::string>{"1 items", "   Name     Size", "*  deleted   300"}))
      << first.out;

  // list: the file browser's columns with medium dates.
  const auto list = runProgram({"list", archive(), toolItem(source())});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto listLines = linesOf(list.out);
  ASSERT_EQ(listLines.size(), 6u) << list.out;
  EXPECT_TRUE(std::regex_search(listLines[2], std::regex("Size +Created +Modified +Display Name$"))) << listLines[2];
  EXPECT_TRUE(listLines[3].ends_with("  added"));
  EXPECT_EQ(list.err, "");
}

// Status 1 stands for arguments the tool itself refuses, and status 2 for a list process that
// started and then failed.
TEST_F(ListProgramTest, ArgumentAndCommandFailures) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Messages are compared whole, including the syntax line. That line follows the two refused
  // argument combinations, but not the archive path that can't be resolved.
  const std::vector<Case> cases = {
      {{"list", archive(), "layers", ":/x"}, 1,
       "* Invalid argument ':/x': cannot list layers and items in the same command\n* Syntax: list <archive> [ <item> ... ]\n"},
      {{"list", archive(), "--columns", "name", "--format", "size"}, 1,
       "* Invalid argument 'size': format already defined\n* Syntax: list <archive> [ <item> ... ]\n"},
      {{"list", place_.at("missing.varnia")}, 1, "* Cannot resolve archive path: " + place_.at("missing.varnia") + "\n"},
      {{"list", archive(), "-r", "last:first"}, 2,
       "* list process failed: invalid number of layer ranges; list must specify exactly one range\n"},
      {{"list", archive(), toolItem(at("not-there"))}, 2, "* list process failed: item not found in selected layer\n"},
      {{"list", archive(), "--outfile", place_.at("no/such/folder/out")}, 2,
       "* list process failed: cannot open output stream\n"},
  };
  for (const auto& c : cases) {
    const auto run = runProgram(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments[2] << ": " << run.err;
    EXPECT_EQ(run.err, c.message) << c.arguments[2];
    // A failed run must leave stdout empty, so that a reader of the listing never gets an error
    // text or half a listing.
    EXPECT_EQ(run.out, "") << c.arguments[2];
  }

  // --depth values below 1 are accepted; the output goes to the file given.
  const std::string file = place_.at("listing.txt");
  const auto toFile = runProgram({"list", archive(), "layers", "--depth", "x", "--outfile", file});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(linesOf(testing::readFile(file)).at(0), "2 layers");
}

}  // namespace
}  // namespace kavrell
