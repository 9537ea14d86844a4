// The dump command over real archives: the layer and item listings as they are printed,
// their failures, the output file, the dump header; and the listing's value formats.
#include "commands/DumpCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "commands/testing/CommandRoundTrip.h"
#include "foundation/AlertInfo.h"
#include "foundation/HumanReadableString.h"
#include "processing/testing/SampleTree.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "repository/package/RepositoryPathReference.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {
namespace {

using testing::SampleTree;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The last column is padded like the others; the padding at a line's end is not looked at.
  for (std::string line; std::getline(in, line);) lines.push_back(line.erase(line.find_last_not_of(' ') + 1));
  return lines;
}

FullyQualifiedIdentifierRef identifierOf(const std::string& itemList) {
  PlistArray parts;
  std::stringstream in(itemList);
  for (std::string part; std::getline(in, part, ':');) parts.emplace_back(part);
  return FullyQualifiedIdentifier::makeWithIdentifierArray(parts);
}

class DumpCommandTest : public testing::CommandRoundTripTest {
 protected:
  // Two layers: the second adds "added", changes "changed" and deletes "inner/deleted".
  void makeTwoLayers() {
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    std::filesystem::create_directories(at("inner/deeper"));
    SampleTree::writeFile(at("changed"), SampleTree::patternBytes(70000, 1));
    SampleTree::writeFile(at("inner/deleted"), SampleTree::patternBytes(300, 2));
    SampleTree::writeFile(at("inner/Kept"), SampleTree::patternBytes(5000, 3));
    SampleTree::writeFile(at("inner/deeper/bottom"), SampleTree::patternBytes(12, 4));
    ASSERT_EQ(::chmod(at("inner/Kept").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(at("inner/deeper").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(at("inner/deeper/bottom").c_str(), 0600), 0);
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    SampleTree::writeFile(at("changed"), SampleTree::patternBytes(71000, 5));
    SampleTree::writeFile(at("added"), SampleTree::patternBytes(20, 6));
    std::filesystem::remove(at("inner/deleted"));
    failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    ASSERT_EQ(layerFacts().size(), 2u);
  }

  std::shared_ptr<DumpCommand> dumpCommand(int32_t subcommand) {
    auto command = DumpCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setSubcommand(subcommand);
    command->setOutputFile(output());
    return command;
  }
  std::string output() const { return place_.at("listing.txt"); }

  // Runs the command; the lines it wrote (a failure fails the test).
  std::vector<std::string> run(const std::shared_ptr<DumpCommand>& command) {
    auto failure = runToEnd(command);
    EXPECT_FALSE(failure) << failure->what();
    return linesOf(testing::readFile(output()));
  }
};

TEST_F(DumpCommandTest, LayerListingShowsEveryLayerOrThePickedOnesUnderTheTotal) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  auto all = dumpCommand(DumpCommand::kListLayers);
  all->setSizeStyle(1);
  const auto lines = run(all);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2 layers");
  // Every layer is complete: the Status column is left out, heading included.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Layer  Type +Size +Captured"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("    1  capture  +[0-9]+  [A-Z][a-z][a-z] [ 0-9]\\d [ 0-9]\\d:\\d\\d")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("    2  capture  +[0-9]+  .*"))) << lines[3];
  // The columns line up: every row is as long as the heading.
  EXPECT_EQ(lines[2].size(), lines[1].size());
  EXPECT_EQ(lines[3].size(), lines[1].size());

  auto second = dumpCommand(DumpCommand::kListLayers);
  second->setLayerPicker(layers(2, 2));
  const auto picked = run(second);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0], "2 layers");
  EXPECT_EQ(picked[2].substr(0, 7), "    2  ");
}

TEST_F(DumpCommandTest, ItemListingOfAFolderInEachLayerWithDeletedItemsMarked) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  const std::string sourceItem = itemList(source());
  struct Case {
    const char* name;
    int64_t first, last;
    bool includeDeleted;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"first layer", 1, 1, false, {"Name", "changed", "inner"}},
      {"newest", 1, 2, false, {"Name", "added", "changed", "inner"}},
      // Layer numbers past the newest layer mean the newest.
      {"past the newest", 3, 3, false, {"Name", "added", "changed", "inner"}},
  };
  for (const auto& c : cases) {
    auto command = dumpCommand(DumpCommand::kList);
    command->setLayerPicker(layers(c.first, c.last));
    command->listNodeIdentifiedBy(identifierOf(sourceItem));
    const auto lines = run(command);
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_TRUE(lines[0].ends_with("/source")) << c.name << ": " << lines[0];
    EXPECT_EQ(lines[1], std::to_string(c.rows.size() - 1) + " items") << c.name;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.rows) << c.name;
  }

  // With deleted items the file deleted before the second capture shows, marked.
  auto withDeleted = dumpCommand(DumpCommand::kList);
  withDeleted->setLayerPicker(layers(1, 2));
  withDeleted->setIncludeDeleted(true);
  withDeleted->listNodeIdentifiedBy(identifierOf(itemList(at("inner"))));
  const auto lines = run(withDeleted);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "3 items");
  EXPECT_EQ(lines[2], "   Name");  // the marker column has no heading
  // Rows sorted by name without regard to case; folders and files mixed.
  EXPECT_EQ(lines[3], "   deeper");
  EXPECT_EQ(lines[4], "*  deleted");
  EXPECT_EQ(lines[5], "   Kept");
}

TEST_F(DumpCommandTest, ColumnsValuesJustificationAndRecursion) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  auto command = dumpCommand(DumpCommand::kList);
  command->setLayerPicker(layers(1, 2));
  command->setSizeStyle(1);
  command->setColumnFormat({DumpCommand::kColumnType, DumpCommand::kColumnAccess, DumpCommand::kColumnSize,
                            DumpCommand::kColumnName});
  command->setRecursionDepth(1);
  command->listNodeIdentifiedBy(identifierOf(itemList(at("inner/Kept"))));  // a file lists its folder
  auto lines = run(command);
  const std::vector<std::string> expected = {
      "2 items",
      "Type       Access     Size  Name",
      "directory  rwxr-xr-x    12  deeper",  // a folder's size is its aggregate size
      "file       rw-r--r--  5000  Kept",
      "",
      "1 items",
      "Type  Access     Size  Name",
      "file  rw-------    12  bottom",
  };
  ASSERT_EQ(lines.size(), expected.size() + 2) << testing::readFile(output());
  EXPECT_TRUE(lines[0].ends_with("/source/inner")) << lines[0];
  EXPECT_TRUE(lines[6].ends_with("/source/inner/deeper")) << lines[6];
  lines.erase(lines.begin() + 6);
  lines.erase(lines.begin());
  EXPECT_EQ(lines, expected);
}

TEST_F(DumpCommandTest, ColumnsWithoutValuesDisappearAndUnsortedRowsKeepFoldersFirst) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  // No item: the composite root, whose rows are owners (no size, no access).
  auto owners = dumpCommand(DumpCommand::kList);
  owners->setLayerPicker(layers(1, 2));
  owners->setColumnFormat({DumpCommand::kColumnSize, DumpCommand::kColumnType, DumpCommand::kColumnName});
  const auto root = run(owners);
  ASSERT_EQ(root.size(), 3u) << testing::readFile(output());
  EXPECT_EQ(root[0], "1 items");
  EXPECT_TRUE(std::regex_match(root[1], std::regex("Type   Name *"))) << root[1];
  EXPECT_TRUE(root[2].starts_with("owner  ")) << root[2];

  // Without a name column the rows are not sorted: folders first, then files.
  auto unsorted = dumpCommand(DumpCommand::kList);
  unsorted->setLayerPicker(layers(1, 2));
  unsorted->setColumnFormat({DumpCommand::kColumnType});
  unsorted->listNodeIdentifiedBy(identifierOf(itemList(source())));
  const auto lines = run(unsorted);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"Type", "directory", "file", "file"}));
}

// What a terminal is shown of a name: escapes for every control character and every
// byte that is not part of well-formed UTF-8; printable text as it is.
TEST(DumpCommandText, TerminalTextEscapesControlsAndBytesThatAreNotUTF8) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "name with spaces.txt", "name with spaces.txt"},
      {"C escapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"backslash", "a\\b", "a\\\\b"},
      {"other controls and DEL", std::string("\0\x1b[2J\x1f\x7f", 7), "\\000\\033[2J\\037\\177"},
      {"C1 control", "\xc2\x9b" "1m", "\\302\\2331m"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"stray continuation byte", "a\x80z", "a\\200z"},
      {"lone lead byte", "\xff\xfe", "\\377\\376"},
      {"cut short", "x\xe2\x82", "x\\342\\202"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\300\\257\\340\\200\\257"},
      {"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpCommand::textForTerminal(c.text), c.shown) << c.what;
  }
}

TEST_F(DumpCommandTest, RefusalsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  struct Case {
    const char* name;
    std::function<void(DumpCommand&)> configure;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no layer picker", [](DumpCommand& c) { c.setLayerPicker(nullptr); }, "invalid number of layer ranges; list must specify exactly one range"},
      {"an item that does not exist",
       [this](DumpCommand& c) {
         c.setLayerPicker(layers(1, 2));
         c.listNodeIdentifiedBy(identifierOf(itemList(at("nothing-here"))));
       },
       "item not found in selected layer"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(output());
    auto command = dumpCommand(DumpCommand::kList);
    c.configure(*command);
    auto failure = runToEnd(command);
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->name(), KLException::Syntax) << c.name;
    EXPECT_EQ(failure->reason(), c.reason) << c.name;
    EXPECT_EQ(testing::readFile(output()), "") << c.name;
  }
}

TEST_F(DumpCommandTest, AnEmptyArchiveListsNoItemsAndRefusesNamedOnes) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  auto plain = dumpCommand(DumpCommand::kList);
  EXPECT_EQ(run(plain), std::vector<std::string>{"0 items"});

  auto named = dumpCommand(DumpCommand::kList);
  named->listNodeIdentifiedBy(identifierOf("*:*:x"));
  auto failure = runToEnd(named);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "empty archive");

  auto layersOfEmpty = dumpCommand(DumpCommand::kListLayers);
  EXPECT_EQ(run(layersOfEmpty), std::vector<std::string>{"0 layers"});
}

TEST_F(DumpCommandTest, OutputFileThatCannotBeOpenedFailsBeforeTheArchiveIsTouched) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  const auto before = archiveFiles();
  auto command = DumpCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  command->setSubcommand(DumpCommand::kListLayers);
  command->setOutputFile(place_.at("no-such-folder/out.txt"));
  auto failure = runToEnd(command);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::IO);
  EXPECT_EQ(failure->reason(), "cannot open output stream");
  EXPECT_EQ(archiveFiles(), before);
}

TEST_F(DumpCommandTest, OutputThroughAHandleAndAnUnknownSubcommandWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  const std::string path = place_.at("handle.txt");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto command = DumpCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  command->setSubcommand(DumpCommand::kListLayers);
  command->setOutputFileHandle(fd);
  ::close(fd);  // the command writes through a duplicate of its own
  ASSERT_FALSE(runToEnd(command));
  EXPECT_EQ(testing::readFile(path), "0 layers\n");

  auto unknown = dumpCommand(7);
  EXPECT_EQ(run(unknown), std::vector<std::string>{});
  // The process's own standard output stays open.
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST_F(DumpCommandTest, OutputThatCannotBeWrittenFailsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  // A full device: opening works, every write fails. A listing that never reached its
  // reader must not end as a success.
  auto toFile = DumpCommand::make();
  toFile->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  toFile->setSubcommand(DumpCommand::kListLayers);
  toFile->setOutputFile("/dev/full");
  auto failure = runToEnd(toFile);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::IO);
  EXPECT_EQ(failure->reason(), "cannot write output stream");

  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto throughHandle = DumpCommand::make();
  throughHandle->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  throughHandle->setSubcommand(DumpCommand::kListLayers);
  throughHandle->setOutputFileHandle(fd);
  ::close(fd);
  failure = runToEnd(throughHandle);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "cannot write output stream");
}

TEST_F(DumpCommandTest, DumpHeaderNamesTheArchiveItsFilesAndSequencesAndRefiningFlagsAddNothing) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  auto header = dumpCommand(DumpCommand::kDumpSubcommand);
  const auto lines = run(header);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::filesystem::path(lines[0]).filename(), "archive.varnia");
  const auto recorded = std::find(lines.begin(), lines.end(), "    recorded sequence:");
  ASSERT_NE(recorded, lines.end());
  // One line per open component file: versions, class, length, format and sequence.
  for (auto line = lines.begin() + 1; line != recorded; ++line) {
    EXPECT_TRUE(std::regex_match(*line, std::regex("    .{10} .{10} .{10} \\w+, .+, format=\\d+, sequence=\\d+")))
        << *line;
  }
  EXPECT_GE(recorded - lines.begin(), 3);
  for (auto line = recorded + 1; line != lines.end() && !line->empty(); ++line) {
    EXPECT_TRUE(std::regex_match(*line, std::regex("    [ 0-9]{6}: .+"))) << *line;
  }

  // Flags that only refine a section start nothing.
  auto refining = dumpCommand(DumpCommand::kDumpSubcommand);
  refining->setDumpFlags(0x0010, 2);
  refining->setDumpFlags(0x0038, 6);
  refining->setDumpFlags(0x0003, 0);
  EXPECT_EQ(run(refining).size(), lines.size());
}

TEST_F(DumpCommandTest, AChosenStackMustBeDefinedInTheArchive) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  auto missing = dumpCommand(DumpCommand::kListLayers);
  missing->setStack(uuid);
  auto failure = runToEnd(missing);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Process);
  EXPECT_EQ(failure->reason(), "stack is not defined");
  ASSERT_NE(missing->exceptionExplanation(), nullptr);
  EXPECT_EQ(missing->exceptionExplanation()->message(), "Stack Not Defined");

  auto config = StackConfiguration::make(uuid);
  config->setFileInRepository(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(uuid)));
  config->save();
  auto defined = dumpCommand(DumpCommand::kListLayers);
  defined->setStack(uuid);  // upper case; the file name is lower case
  EXPECT_EQ(run(defined), std::vector<std::string>{"0 layers"});
  ASSERT_NE(defined->configuration(), nullptr);
  Command::ScriptEnvironment environment;
  defined->composePrologEnvironment(environment);
  EXPECT_EQ(environment["KL_STACK_UUID"], uuid);
}

TEST(DumpCommandValuesTest, PreparationWordsFollowTheSubcommandAndTheFlags) {
  struct Case {
    int32_t subcommand;
    std::vector<std::pair<uint16_t, int64_t>> flags;
    uint64_t word;
  };
  const uint64_t base = 0x1 | (uint64_t(2) << 31) | (uint64_t(2) << 24);
  const std::vector<Case> cases = {
      {DumpCommand::kList, {}, base | (uint64_t(10) << 20)},
      {DumpCommand::kListLayers, {}, base | (uint64_t(10) << 20)},
      {DumpCommand::kDumpSubcommand, {}, base},
      {DumpCommand::kDumpSubcommand, {{0x0010, 2}, {0x0008, 6}}, base},
      {DumpCommand::kDumpSubcommand, {{0x0002, 6}}, base | (uint64_t(10) << 20)},
      {DumpCommand::kDumpSubcommand, {{0x0001, 2}}, base | (uint64_t(26) << 7)},
      {DumpCommand::kDumpSubcommand, {{0x0008, 4}}, base | (uint64_t(90) << 13)},
      {DumpCommand::kDumpSubcommand, {{0x0002, 5}, {0x0004, 3}}, base | (uint64_t(2) << 27) | (uint64_t(10) << 20)},
      {DumpCommand::kDumpSubcommand, {{0x0002, 5}, {0x0002, 9}, {0x0002, -1}}, base | (uint64_t(2) << 27)},
  };
  for (const auto& c : cases) {
    auto command = DumpCommand::make();
    command->setSubcommand(c.subcommand);
    for (const auto& [flags, set] : c.flags) command->setDumpFlags(flags, set);
    EXPECT_EQ(command->preparationMode(), c.word) << std::hex << c.word;
  }
  auto cleared = DumpCommand::make();
  cleared->setDumpFlags(0x000F, 2);
  cleared->clearDumpFlags(0x000F, 2);
  EXPECT_EQ(cleared->preparationMode(), base);
}

TEST(DumpCommandValuesTest, SizesByStyle) {
  struct Case {
    int32_t style;
    int64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 1, "1"},
      {0, 99999, "99999"},
      {0, 100000, stringWithReadableSize(100000)},
      {0, 0, stringWithReadableSize(0)},
      {1, 0, "0"},
      {1, 123456789, "123456789"},
      {2, 1500, "1.5 KB"},
      {3, 2500000, "2.5 MB"},
      {4, 7000000000, "7.0 GB"},
      {9, 7000000000, "7.0 GB"},
  };
  for (const auto& c : cases) {
    auto command = DumpCommand::make();
    command->setSizeStyle(c.style);
    command->setupListing();
    EXPECT_EQ(command->stringForSize(c.bytes), c.text) << c.style << " " << c.bytes;
  }
}

// Sets the time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DumpCommandValuesTest, UnixDatesShowTheTimeWithinHalfAYearAndTheYearBeyond) {
  ScopedTimeZone utc("UTC");
  auto command = DumpCommand::make();
  command->setupListing();
  // 2026-07-01 12:34:00 UTC.
  const PlistDate now = std::chrono::system_clock::from_time_t(1782909240);
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  EXPECT_EQ(command->stringForDate(std::nullopt, now), "");
  EXPECT_EQ(command->stringForDate(now - days(181), now), "Jan  1 12:34");
  EXPECT_EQ(command->stringForDate(now - days(183), now), "Dec 30  2025");
  EXPECT_EQ(command->stringForDate(now + days(183), now), "Dec 31  2026");
  EXPECT_EQ(command->stringForDate(now + std::chrono::hours(3), now), "Jul  1 15:34");

  command->setDateStyle(2, 1);
  command->setupListing();
  const PlistDate old = now - days(400);
  EXPECT_EQ(command->stringForDate(old, now), stringWithReadableDateTime(old, 2, 1));
}

}  // namespace
}  // namespace kavrell
