/*
 * Checks how the text of command-line arguments becomes layer selections, item identifiers,
 * ratios, counts, passwords and archive paths, and which fault a malformed text brings. Most tests
 * walk a table of inputs and call a static parser directly, with faultOf turning a thrown
 * ToolArgumentError into a string that a table can hold. Where a refusal ends the process instead,
 * the test runs the call in a child with EXPECT_EXIT and matches its message. The fixture at the
 * end drives a whole command line through a prepared wrapper and looks at what reached the
 * command.
 */
#include "tool/RepositoryCommandWrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/EngineCommands.h"
#include "commands/RepositoryCommand.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {
namespace {

// The verb given here returns in an expected text: a refused option also prints "Syntax: merge".
const ToolVerbProfile kMergeProfile{"merge", "<archive> --layers <range>", "MergeCommandWrapper", std::string("capture")};

// A verb that takes rolling selections (and so any layer selection) and owner items.
class RollingWrapper : public RepositoryCommandWrapper {
 public:
  using RepositoryCommandWrapper::RepositoryCommandWrapper;
  bool acceptsRollingLayerArgument() const override { return true; }
  bool acceptsOwnerItems() const override { return true; }
};
// A verb that takes numbered and relative selections only.
class LayersWrapper : public RepositoryCommandWrapper {
 public:
  using RepositoryCommandWrapper::RepositoryCommandWrapper;
  bool acceptsLayersArgument() const override { return true; }
};

// The dictionary reader of a real wrapper.
RepositoryCommandWrapper::DictionaryParser dictionaryParser() {
  // Static, so the lambda below can use the wrapper without capturing it and the returned function
  // stays usable after this call has ended.
  static LayersWrapper wrapper(kMergeProfile);
  return [](const std::string& argument, const std::vector<std::string>& keys) {
    return wrapper.parseDictionaryArgument(argument, keys);
  };
}

// With rolling left false the expression is parsed as for a verb without rolling selections, so
// "keep=2d" ends in a fault instead of a picker.
std::shared_ptr<LayerPicker> pick(const std::string& text, bool rolling = false) {
  return RepositoryCommandWrapper::layerPickerFromExpression(text, rolling, dictionaryParser());
}

// The fault a parser reports, as "<argument>|<description>".
template <typename Parse>
std::string faultOf(Parse parse) {
  try {
    parse();
  } catch (const ToolArgumentError& error) {
    return error.argument.value_or("<none>") + "|" + error.what();
  }
  return "no fault";
}

TEST(RepositoryCommandWrapperTest, NumberedSelections) {
  // The smaller number becomes the start whichever way round the range is written, so "5-2" gives
  // 2 and 5. Blanks and tabs between the parts do not count, and "all" in either case stands as 1
  // through -1.
  const struct {
    const char* text;
    int64_t start;
    int64_t end;
  } cases[] = {{"2-5", 2, 5}, {"5-2", 2, 5}, {" 3 -\t7", 3, 7}, {"4-4", 4, 4}, {"ALL", 1, -1}, {"all", 1, -1}};
  for (const auto& c : cases) {
    // The cast gives null both for a missing picker and for one of another kind, so the assertion
    // has to come before the picker is used.
    auto picker = std::dynamic_pointer_cast<NumberedLayerPicker>(pick(c.text));
    ASSERT_NE(picker, nullptr) << c.text;
    EXPECT_EQ(picker->startLayer(), c.start) << c.text;
    EXPECT_EQ(picker->endLayer(), c.end) << c.text;
  }
}

TEST(RepositoryCommandWrapperTest, RelativeSelections) {
  // The anchors are numbered first 1, from 2, through 3, last 4, today 5 and now 6; the scales are
  // 0 for a layer count, then hour 1, day 2, week 3, month 4 and year 5. An empty side means first
  // on the left and last on the right. A number without a sign counts backwards after last and
  // through ("last2" gives -2) and forwards after first, from and today. With no anchor it stays
  // positive, so "2:5" is first plus 2 and last plus 5.
  const struct {
    const char* text;
    uint32_t fromWhat;
    int32_t fromOffset;
    uint32_t fromScale;
    uint32_t throughWhat;
    int32_t throughOffset;
    uint32_t throughScale;
  } cases[] = {
      {"first2:last2", 1, 2, 0, 4, -2, 0},
      {"today-3d:", 5, -3, 2, 4, 0, 0},
      {":", 1, 0, 0, 4, 0, 0},
      {"2:5", 1, 2, 0, 4, 5, 0},
      {"LAST3w:now", 4, -3, 3, 6, 0, 0},
      {"through2f:last", 3, -4, 3, 4, 0, 0},  // a fortnight is two weeks
      {"now-12h:today1y", 6, -12, 1, 5, 1, 5},
      {"first:from1m", 1, 0, 0, 2, 1, 4},     // "m" is a month here
  };
  for (const auto& c : cases) {
    auto picker = std::dynamic_pointer_cast<RelativeLayerPicker>(pick(c.text));
    ASSERT_NE(picker, nullptr) << c.text;
    EXPECT_EQ(picker->fromWhat(), c.fromWhat) << c.text;
    EXPECT_EQ(picker->fromOffset(), c.fromOffset) << c.text;
    EXPECT_EQ(picker->fromScale(), c.fromScale) << c.text;
    EXPECT_EQ(picker->throughWhat(), c.throughWhat) << c.text;
    EXPECT_EQ(picker->throughOffset(), c.throughOffset) << c.text;
    EXPECT_EQ(picker->throughScale(), c.throughScale) << c.text;
  }
}

TEST(RepositoryCommandWrapperTest, MalformedSelectionsAreRefusedWithTheirTexts) {
  const std::string kLayerNumberAfterTime =
      "A layer number offset cannot be combined with a time like 'today' or 'now'. Use a time delta.";
  // Blanks are taken out before parsing, so the fault quotes "all2" for "all 2" and "first:today3"
  // for "first:today 3". Layer numbers start at 1, which rules out "0-3", and a lone "3" is no
  // range. The two huge offsets lie outside the 32-bit range of an offset: 3000000000 is above
  // 2147483647. "nokey=1" gets the same answer as "keep=2d", so the refusal of rolling selections
  // comes before any look at the keys.
  const struct {
    const char* text;
    std::string fault;
  } cases[] = {
      {"0-3", "0-3|layer expression invalid."},
      {"3", "3|layer expression invalid."},
      {"-2-5", "-2-5|layer expression invalid."},
      {"2-", "2-|layer expression invalid."},
      {"2-5x", "2-5x|layer expression invalid."},
      {"", "|layer expression invalid."},
      {"all2", "all2|Extranious flotsam following 'all'."},
      {"all 2", "all2|Extranious flotsam following 'all'."},
      {"now5:", "now5:|" + kLayerNumberAfterTime},
      {"first:today 3", "first:today3|" + kLayerNumberAfterTime},
      {"from2:last", "from2:last|<from> layer expression cannot reference itself"},
      {"first2x:last", "first2x:last|<from> layer expression invalid."},
      {"first:through", "first:through|<through> layer expression cannot reference itself"},
      {"through:from", "through:from|Circular layer references. <from> refers to <through> and vice versa."},
      {"first:last2:", "first:last2:|<through> layer expression invalid."},
      {"last-9223372036854775808:", "last-9223372036854775808:|<from> layer expression invalid."},
      {"first:last3000000000d", "first:last3000000000d|<through> layer expression invalid."},
      {"keep=2d", "keep=2d|This command cannot use a rolling layer selection."},
      {"nokey=1", "nokey=1|This command cannot use a rolling layer selection."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(faultOf([&] { pick(c.text); }), c.fault) << c.text;
  }
}

TEST(RepositoryCommandWrapperTest, RollingSelections) {
  // A keep value in fortnights is stored in weeks, so "2f" becomes count 4 at scale 3. The
  // fortnights tier is different: it keeps its own slot and its own number.
  auto picker = std::dynamic_pointer_cast<RollingLayerPicker>(
      pick("keep = 2f, days=7, weeks=4, fortnights=2, months=12, years=3", true));
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->keepCount(), 4u);
  EXPECT_EQ(picker->keepScale(), 3u);
  // Tier indexes run days, weeks, fortnights, months, years, from 0 to 4, which is also the order
  // of the keys in the text above.
  const uint32_t tiers[] = {7, 4, 2, 12, 3};
  for (uint32_t tier = 0; tier < 5; ++tier) EXPECT_EQ(picker->layerCountForTier(tier), tiers[tier]) << tier;

  // The scale codes are those of the relative selections, so "m" is a month (4) here too. A count
  // of zero is accepted: "keep=0d" gives 0 at scale 2.
  const struct {
    const char* text;
    uint32_t count;
    uint32_t scale;
  } keeps[] = {{"keep=3m", 3, 4}, {"keep=1h", 1, 1}, {"keep=10y", 10, 5}, {"keep=0d", 0, 2}};
  for (const auto& k : keeps) {
    auto rolling = std::dynamic_pointer_cast<RollingLayerPicker>(pick(k.text, true));
    ASSERT_NE(rolling, nullptr) << k.text;
    EXPECT_EQ(rolling->keepCount(), k.count) << k.text;
    EXPECT_EQ(rolling->keepScale(), k.scale) << k.text;
  }

  // A bad keep value is reported with the whole expression as the argument, a bad tier value with
  // the value alone: "days=x" yields "x". A keep value needs a number and one known unit, while a
  // tier takes a plain number, so "2y" fails for years.
  const struct {
    const char* text;
    std::string fault;
  } faults[] = {
      {"keep=2", "keep=2|Keep value ('2') is not a recognized time duration."},
      {"keep=2s", "keep=2s|Keep value ('2s') is not a recognized time duration."},
      {"keep=2dd", "keep=2dd|Keep value ('2dd') is not a recognized time duration."},
      {"keep=-2d", "keep=-2d|Keep value ('-2d') is not a recognized time duration."},
      {"days=x", "x|Invalid value for tier 'days'."},
      {"weeks=-1", "-1|Invalid value for tier 'weeks'."},
      {"years=2y", "2y|Invalid value for tier 'years'."},
  };
  for (const auto& f : faults) {
    EXPECT_EQ(faultOf([&] { pick(f.text, true); }), f.fault) << f.text;
  }
}

TEST(RepositoryCommandWrapperTest, LayerOptionChecksTheVerbAndOnlyOneSelection) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  // The base class accepts no layer selection, so the option is refused before its text matters;
  // "1-2" is well formed.
  RepositoryCommandWrapper plain(kMergeProfile);
  EXPECT_EXIT(plain.layersOption("1-2"), ::testing::ExitedWithCode(1),
              "Invalid argument '1-2': This command does not use the --layers option.");
  LayersWrapper layers(kMergeProfile);
  // The synonym changes the option name used in messages, which is why the refusal of a second
  // selection speaks of --slices.
  layers.setLayerOptionSynonym(std::string("slices"));
  // This call is made outside EXPECT_EXIT, so the wrapper really holds a selection when the next
  // call offers a second one.
  layers.layersOption("1 - 2");
  ASSERT_NE(std::dynamic_pointer_cast<NumberedLayerPicker>(layers.layerPicker()), nullptr);
  EXPECT_EXIT(layers.layersOption("3-4"), ::testing::ExitedWithCode(1),
              "Invalid argument '3-4': Only one --slices option is permitted.");
  // A new wrapper is needed, because the one above already holds a selection and would be refused
  // for that reason before showing the parse fault.
  LayersWrapper fresh(kMergeProfile);
  EXPECT_EXIT(fresh.layersOption("all 2"), ::testing::ExitedWithCode(1),
              "Invalid argument 'all2': Extranious flotsam following 'all'.(.|\n)*Syntax: merge");
}

TEST(RepositoryCommandWrapperTest, ItemSpecifiers) {
  const struct {
    const char* text;
    bool ownerItems;
    std::string path;  // composite path, or "<argument>|<description>" for a fault
  } cases[] = {
      {":vol/Users/a", false, "*:vol/Users/a"},
      {"office:Data/Users/bob/notes.txt", false, "office:Data/Users/bob/notes.txt"},
      {" office: Data/ Users/b c", false, "office:Data/Users/b c"},
      {"office:/Users", false, "office:*/Users"},
      {"office:Data/Users/", false, "office:Data/Users"},
      {"office:Data", false, "office:Data"},
      {"office:", true, "office"},
      {"office", true, "office"},
      {"office:", false, "office:|The minimum item specifier is <owner>:<volume>"},
      {"office", false, "office|The minimum item specifier is <owner>:<volume>"},
      {"office:Data//a", false, "office:Data//a|Item contains an empty path component."},
      {"office:Data/ /a", false, "office:Data/ /a|Item contains an empty path component."},
  };
  for (const auto& c : cases) {
    std::string answer;
    // The answer is assigned only if the parser returns, so the comparison below takes the path
    // when no fault came and the fault text otherwise.
    const std::string fault = faultOf([&] {
      answer = RepositoryCommandWrapper::itemFromSpecifier(c.text, c.ownerItems)->compositePath();
    });
    EXPECT_EQ(fault == "no fault" ? answer : fault, c.path) << c.text;
  }
  auto item = RepositoryCommandWrapper::itemFromSpecifier(":vol/Users/a", false);
  // The four components are the owner "*", the volume "vol", "Users" and "a"; the prefix of length
  // 1 is therefore the owner alone.
  EXPECT_EQ(item->length(), 4u);
  EXPECT_EQ(item->fullyQualifiedIdentifierOfLength(1)->leafIdentifier(), PlistValue("*"));
}

TEST(RepositoryCommandWrapperTest, CorrectionRatios) {
  // The index is the ratio counted in 32nds: "1:8" gives 32 / 8 = 4, "3:32" gives 3 and "8:8"
  // gives 32. Letters after a number are ignored, so "1x:8y" reads as 1:8.
  const struct {
    const char* text;
    int64_t index;
  } supported[] = {{"1:8", 4}, {"2:16", 4}, {"4:32", 4}, {"1:4", 8}, {"2:8", 8}, {"1:1", 32},
                   {"1x:8y", 4}, {" 1: 8", 4}, {"1:32", 1}, {"3:32", 3}, {"8:8", 32}};
  for (const auto& s : supported) {
    EXPECT_EQ(RepositoryCommandWrapper::correctionRatioIndex(s.text), s.index) << s.text;
  }
  // "3:24" has the same value as 1:8 and is refused all the same, so a ratio must not be reduced
  // before the check. Zero, negative and missing numbers get the message about integers, as does a
  // third part.
  const struct {
    const char* text;
    std::string fault;
  } refused[] = {
      {"1:3", "1:3|ratio 1:3 is not supported"},
      {"3:24", "3:24|ratio 3:24 is not supported"},
      {"1:64", "1:64|ratio 1:64 is not supported"},
      {"1", "1|ratio must be 'n:m' where both are integers"},
      {"1:2:3", "1:2:3|ratio must be 'n:m' where both are integers"},
      {"0:8", "0:8|ratio must be 'n:m' where both are integers"},
      {"-1:8", "-1:8|ratio must be 'n:m' where both are integers"},
      {"a:8", "a:8|ratio must be 'n:m' where both are integers"},
      {"1:", "1:|ratio must be 'n:m' where both are integers"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(faultOf([&] { RepositoryCommandWrapper::correctionRatioIndex(r.text); }), r.fault) << r.text;
  }
}

TEST(RepositoryCommandWrapperTest, TierValues) {
  EXPECT_EQ(RepositoryCommandWrapper::tierValue("12", "days"), 12u);
  EXPECT_EQ(RepositoryCommandWrapper::tierValue("0", "days"), 0u);
  // The whole text must be digits: no blank, sign or fraction is tolerated, and the last value is
  // too large even for 64 bits. Zero, checked above, is a valid count.
  for (const char* text : {"", "1.5", " 3", "3 ", "+3", "99999999999999999999"}) {
    EXPECT_EQ(faultOf([&] { RepositoryCommandWrapper::tierValue(text, "months"); }),
              std::string(text) + "|Invalid value for tier 'months'.")
        << text;
  }
}

// One line of standard input as the password option reads it.
std::string readLine(const std::string& input) {
  // The stream reads straight from the string's memory, so the input must live until fclose. Mode
  // "r" does not write there, which is what permits the cast.
  std::FILE* stream = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  // POSIX lets fmemopen fail for a size of zero, so an empty input is read from /dev/null, whose
  // first read meets the end of file.
  if (input.empty()) stream = std::fopen("/dev/null", "r");
  std::string line;
  const std::string fault = faultOf([&] {
    line = RepositoryCommandWrapper::lineFromStream(stream, RepositoryCommandWrapper::kPasswordMaxLength, "password",
                                                    "--password");
  });
  std::fclose(stream);
  return fault == "no fault" ? line : fault;
}

TEST(RepositoryCommandWrapperTest, PasswordFromStandardInput) {
  EXPECT_EQ(readLine("secret\nnext line\n"), "secret");
  EXPECT_EQ(readLine("no newline"), "no newline");
  // An empty line is an empty password and is accepted, whereas the next case, an end of file
  // before any byte, is a failure.
  EXPECT_EQ(readLine("\n"), "");
  EXPECT_EQ(readLine(""), "--password|Could not read password from stdin");
  // 1022 bytes with the newline fit; 1023 or more are refused, showing the maximum.
  EXPECT_EQ(readLine(std::string(1021, 'p') + "\n"), std::string(1021, 'p'));
  const std::string tooLong = "--password|Contents of stdin too long (exceeds 1024 bytes)";
  EXPECT_EQ(readLine(std::string(1022, 'p') + "\n"), tooLong);
  EXPECT_EQ(readLine(std::string(5000, 'p') + "\n"), tooLong);
}

TEST(RepositoryCommandWrapperTest, ArchivePaths) {
  const std::string cwd = std::filesystem::current_path().string();
  // A relative name is placed under the current folder and gets the extension when it has none.
  // The cases after it show that ".." and a trailing slash are resolved away.
  EXPECT_EQ(RepositoryCommandWrapper::archivePath("backup"), cwd + "/backup.varnia");
  EXPECT_EQ(RepositoryCommandWrapper::archivePath("/data/../data/backup.varnia"), "/data/backup.varnia");
  EXPECT_EQ(RepositoryCommandWrapper::archivePath("/data/backup.varnia/"), "/data/backup.varnia");
  // The dot in the folder name is not taken for an extension; just the last component decides
  // whether one is added.
  EXPECT_EQ(RepositoryCommandWrapper::archivePath("/data.d/backup"), "/data.d/backup.varnia");
  EXPECT_EQ(faultOf([] { RepositoryCommandWrapper::archivePath("/data/backup.zip"); }),
            "/data/backup.zip|Archive extension must be .varnia (or omitted)");
  // An empty path has nothing to quote, so the fault carries no argument.
  EXPECT_EQ(faultOf([] { RepositoryCommandWrapper::archivePath(""); }), "<none>|Archive path expected");
}

// The archive argument and the options that reach the command, through the parser.
class RepositoryCommandWrapperParseTest : public ::testing::Test {
 protected:
  // In the threadsafe style the child of a death test starts the program anew and runs SetUp
  // again, so the commands get registered there as well.
  void SetUp() override {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    registerEngineCommands();
  }

  // Parses "kavrell merge <arguments>" into a new prepared wrapper.
  std::unique_ptr<LayersWrapper> parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"kavrell", "merge"});
    // argv_ points into the strings of arguments_, so the copy must be complete before a pointer
    // is taken; growing the vector later would leave them dangling. Both are members so that the
    // pointers stay valid after this method returns.
    arguments_ = arguments;
    argv_.clear();
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    auto wrapper = std::make_unique<LayersWrapper>(kMergeProfile);
    wrapper->prepare();
    // The cursor skips "kavrell" and "merge", so parsing starts at the archive argument. The count
    // passed next leaves out the closing null pointer.
    ToolWrapper::setArgumentCursor(2);
    wrapper->parseArguments(static_cast<int>(arguments_.size()), argv_.data());
    return wrapper;
  }

  kavrell::testing::TemporaryFolder folder_;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
};

TEST_F(RepositoryCommandWrapperParseTest, ArchiveAndOptionsReachTheCommand) {
  std::filesystem::create_directory(folder_.path() + "/backup.varnia");
  std::filesystem::create_symlink(folder_.path() + "/backup.varnia", folder_.path() + "/link.varnia");
  // The argument names a symbolic link and leaves out the extension, so ".varnia" has to be added
  // before the link can be resolved to the real archive.
  auto wrapper = parse({folder_.path() + "/link", "-k", "keys/alt.key", "--break-lock", "-r", "2-1"});
  // The expected path is resolved too, because the temporary folder may itself lie behind a link.
  const std::string real = WBPath::realPath(folder_.path() + "/backup.varnia")->path();
  EXPECT_EQ(wrapper->repositoryPath()->path(), real);
  auto command = wrapper->commandAs<RepositoryCommand>();
  ASSERT_NE(command, nullptr);
  ASSERT_NE(command->repositoryRef(), nullptr);
  EXPECT_EQ(command->alternateKeyFilePath(), std::filesystem::current_path().string() + "/keys/alt.key");
  EXPECT_TRUE(command->lockBreaker());
  ASSERT_NE(wrapper->layerPicker(), nullptr);
}

TEST_F(RepositoryCommandWrapperParseTest, MissingArchiveEndsBeforeAnyOption) {
  // The unknown option would bring a message of its own. The pattern is anchored at both ends, so
  // it matches only if the archive message is the whole error output.
  EXPECT_EXIT(parse({folder_.path() + "/absent", "--bogus"}), ::testing::ExitedWithCode(1),
              "^\\* Cannot resolve archive path: .*/absent.varnia\n$");
  EXPECT_EXIT(parse({folder_.path() + "/backup.zip"}), ::testing::ExitedWithCode(1),
              "Archive extension must be .varnia \\(or omitted\\)");
}

}  // namespace
}  // namespace kavrell
