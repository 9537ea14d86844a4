/*
 * Pins down how a wrapper turns an argument vector into handler calls, and how it reports what it
 * cannot take. RecordingWrapper logs what it is handed, and ShadowingWrapper derives from it to
 * claim one letter a second time. Tests build a wrapper with makePrepared, feed it through
 * parseAfterVerb and compare the recorded vectors. Failures that end the process run as death
 * tests, which check exit status and standard error in a child process.
 */
#include "tool/ToolWrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"
#include "tool/ToolWrapperRegistry.h"
#include "tool/testing/ToolTestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;

// The verb and the argument text make up the expected syntax line, "test <archive> [ -v ]"; the
// third field is the class name the registry looks up.
const ToolVerbProfile kTestProfile{"test", "<archive> [ -v ]", "RecordingWrapper", std::nullopt};
// With no argument text the syntax line still keeps the blank after the verb, hence "plain " in
// the expected messages.
const ToolVerbProfile kPlainProfile{"plain", "", "ToolWrapper", std::nullopt};

// A wrapper that takes an archive first, records every option and item it is handed,
// and accepts item lists.
class RecordingWrapper : public ToolWrapper {
 public:
  using ToolWrapper::ToolWrapper;

  static const ToolOptionTable& argsDef() {
    // Static because optionTables() hands out pointers to it. Entries with letter 0 can be given
    // by long name only and get a number as their code when the tables are merged.
    static const ToolOptionTable table = {
        {'v', "verbose", false, 0, toolOption(&RecordingWrapper::verbose)},
        {'o', "outfile", true, 0, toolOption(&RecordingWrapper::outfile)},
        {0, "limit", true, 0, toolOption(&RecordingWrapper::limit)},
        {0, "dry", false, 0, toolOption(&RecordingWrapper::dry)},
        {'z', "", false, 0, toolOption(&RecordingWrapper::dry)},  // after the table's end: never offered
    };
    return table;
  }
  std::vector<const ToolOptionTable*> optionTables() const override {
    // The class's own table goes in front of its base's; the merge test relies on that order.
    return withTable(argsDef(), ToolWrapper::optionTables());
  }
  void parseRequiredArguments(int argc, char** argv) override {
    // Takes the next argument whatever it looks like, so a leading "-v" becomes the archive.
    archive = snatchRequiredArgument("<archive>", argc, argv);
  }
  void parseNonOptionArgument(const std::string& argument) override { items.push_back(argument); }
  // Without this override -i is refused, as ArgumentFailures checks with a plain ToolWrapper.
  bool acceptNonOptionItemsFromList() const override { return true; }
  // Recorded among the options so that the cases can show setup running after the last of them.
  void setup() override { events.push_back("setup"); }

  void verbose() { events.push_back("v"); }
  void outfile(const std::string& path) { events.push_back("o=" + path); }
  void limit(const std::string& value) { events.push_back("limit=" + value); }
  void dry() { events.push_back("dry"); }

  std::string archive;
  // Options and setup share one list in call order. Items are kept apart, so their order relative
  // to the options is not recorded here.
  std::vector<std::string> events;
  std::vector<std::string> items;
};

// Reuses the letter v of its base with an option that takes an argument.
class ShadowingWrapper : public RecordingWrapper {
 public:
  using RecordingWrapper::RecordingWrapper;

  static const ToolOptionTable& argsDef() {
    // Here v takes an argument while the base's v does not. The long-only "extra" is there to push
    // the numbers of the base's long-only options up by one.
    static const ToolOptionTable table = {
        {'v', "volume", true, 0, toolOption(&ShadowingWrapper::volume)},
        {0, "extra", false, 0, toolOption(&ShadowingWrapper::extra)},
    };
    return table;
  }
  std::vector<const ToolOptionTable*> optionTables() const override {
    // Builds on RecordingWrapper's list, so three levels of tables are merged.
    return withTable(argsDef(), RecordingWrapper::optionTables());
  }
  void volume(const std::string& name) { events.push_back("volume=" + name); }
  void extra() { events.push_back("extra"); }
};

// Returns the concrete type, so that tests can read the recorded members, and does not need the
// class to be registered.
template <class W>
std::unique_ptr<W> makePrepared(const ToolVerbProfile& profile = kTestProfile) {
  auto wrapper = std::make_unique<W>(profile);
  wrapper->prepare();
  return wrapper;
}

// Parses the arguments that follow the verb, the cursor standing after it.
void parseAfterVerb(ToolWrapper& wrapper, const std::vector<std::string>& arguments) {
  testing::ToolArguments argv({"kavrell", wrapper.profile().verb});
  argv.append(arguments);
  // Index 0 is the program and 1 the verb, so parsing starts at 2. The cursor is static, shared by
  // all wrappers, and has to be set again before each parse.
  ToolWrapper::setArgumentCursor(2);
  wrapper.parseArguments(argv.count(), argv.vector());
}

class ToolWrapperTest : public testing::ToolTest {};

TEST_F(ToolWrapperTest, DispatchesOptionsAndItems) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> events;
    std::vector<std::string> items;
  };
  // The short forms cover both places for an argument: "-vo out" runs v and then gives o the next
  // word, while "-oout" carries it in the same word. After "--" even "-v" is an item.
  const Case cases[] = {
      {{"a.varnia", "-v", "-o", "out", "x"}, {"v", "o=out", "setup"}, {"x"}},
      {{"a.varnia", "--verbose", "--outfile=out"}, {"v", "o=out", "setup"}, {}},
      {{"a.varnia", "--outfile", "out"}, {"o=out", "setup"}, {}},
      // Options and items in any order after the required argument.
      {{"a.varnia", "x", "--limit", "5", "y", "--dry"}, {"limit=5", "dry", "setup"}, {"x", "y"}},
      {{"a.varnia", "-vo", "out"}, {"v", "o=out", "setup"}, {}},
      {{"a.varnia", "-oout", "-v"}, {"o=out", "v", "setup"}, {}},
      {{"a.varnia", "x", "--", "-v"}, {"setup"}, {"x", "-v"}},
      // An option before the required argument is taken as the argument itself.
      {{"-v", "a.varnia"}, {"setup"}, {"a.varnia"}},
  };
  for (const auto& c : cases) {
    // A fresh wrapper for each case, since the recorded lists only grow.
    auto wrapper = makePrepared<RecordingWrapper>();
    parseAfterVerb(*wrapper, c.arguments);
    SCOPED_TRACE(c.arguments.back());
    EXPECT_EQ(wrapper->archive, c.arguments[0]);
    EXPECT_EQ(wrapper->events, c.events);
    EXPECT_EQ(wrapper->items, c.items);
  }
}

TEST_F(ToolWrapperTest, MergesTablesSubclassFirstWithLongOnlyCodesPerWrapper) {
  auto recording = makePrepared<RecordingWrapper>();
  auto shadowing = makePrepared<ShadowingWrapper>();
  auto codes = [](const ToolWrapper& wrapper) {
    std::vector<std::pair<std::string, int>> list;
    for (const auto& def : wrapper.optionDefs()) list.emplace_back(def.longName, def.code);
    return list;
  };
  using List = std::vector<std::pair<std::string, int>>;
  // Options with a letter come first, in table order, with the letter as code. Those without one
  // follow, numbered from 1000. So itemlist, which has the letter i, stands before limit and dry
  // although its table is merged later.
  EXPECT_EQ(codes(*recording), (List{{"verbose", 'v'}, {"outfile", 'o'}, {"itemlist", 'i'}, {"limit", 1000},
                                     {"dry", 1001}}));
  // Both v entries stay in the list under the same code. Numbering starts again at 1000 for each
  // wrapper: limit is 1000 in the recording wrapper but 1001 here, after extra.
  EXPECT_EQ(codes(*shadowing), (List{{"volume", 'v'}, {"verbose", 'v'}, {"outfile", 'o'}, {"itemlist", 'i'},
                                     {"extra", 1000}, {"limit", 1001}, {"dry", 1002}}));
  // A colon marks a letter that takes an argument; long-only options do not appear.
  EXPECT_EQ(recording->getOptShorts(), "vo:i:");
  // The letter v stands here twice, and the scanner goes by its first place, the subclass's "v:".
  EXPECT_EQ(shadowing->getOptShorts(), "v:vo:i:");
}

TEST_F(ToolWrapperTest, SubclassLetterShadowsBothLongNamesOfTheBase) {
  // "--verbose" matches the base's entry, which takes no argument, so "two" is left over as an
  // item. Its code is still 'v', which leads to volume() with an empty string: the event
  // "volume=".
  auto wrapper = makePrepared<ShadowingWrapper>();
  // --verbose is scanned without an argument but reaches the subclass handler.
  parseAfterVerb(*wrapper, {"a.varnia", "-v", "one", "--verbose", "two", "--volume", "three", "--extra", "--dry"});
  EXPECT_EQ(wrapper->events,
            (std::vector<std::string>{"volume=one", "volume=", "volume=three", "extra", "dry", "setup"}));
  EXPECT_EQ(wrapper->items, std::vector<std::string>{"two"});
}

TEST_F(ToolWrapperTest, BadOptionsEndWithTheSyntaxLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The messages are regular expressions, hence the escaped asterisks. An option lacking its
  // argument, such as a final "-o", is reported in the same words as an unknown one, and "-xv" is
  // quoted as the whole word.
  const Case cases[] = {
      {{"a.varnia", "--bogus"}, "\\* Invalid argument '--bogus': Unrecognized option\n"},
      {{"a.varnia", "-o"}, "\\* Invalid argument '-o': Unrecognized option\n"},
      {{"a.varnia", "x", "-q"}, "\\* Invalid argument '-q': Unrecognized option\n"},
      {{"a.varnia", "-xv"}, "\\* Invalid argument '-xv': Unrecognized option\n"},
      {{"a.varnia", "--outfile"}, "\\* Invalid argument '--outfile': Unrecognized option\n"},
  };
  for (const auto& c : cases) {
    // The wrapper is built inside the statement, so parsing and exit both happen in the child
    // process.
    EXPECT_EXIT(
        {
          auto wrapper = makePrepared<RecordingWrapper>();
          parseAfterVerb(*wrapper, c.arguments);
        },
        ::testing::ExitedWithCode(1), c.message + "\\* Syntax: test <archive> \\[ -v \\]\n")
        << c.arguments.back();
  }
}

TEST_F(ToolWrapperTest, ArgumentFailures) {
  // The anchors show that nothing else is printed: a missing required argument gets no syntax
  // line.
  EXPECT_EXIT(parseAfterVerb(*makePrepared<RecordingWrapper>(), {}), ::testing::ExitedWithCode(1),
              "^\\* Missing <archive> argument\n$");
  EXPECT_EXIT(parseAfterVerb(*makePrepared<ToolWrapper>(kPlainProfile), {"stray"}), ::testing::ExitedWithCode(1),
              "^\\* Invalid argument 'stray': Unexpected argument\n\\* Syntax: plain \n$");
  // Only "-i" was typed, but the message names the long form. No list.txt is written for this
  // test, and the refusal is expected instead of a file error.
  EXPECT_EXIT(parseAfterVerb(*makePrepared<ToolWrapper>(kPlainProfile), {"-i", "list.txt"}),
              ::testing::ExitedWithCode(1),
              "\\* Invalid argument '--itemlist': this command does not accept item lists\n");
  // With no argument to quote, the text changes from "Invalid argument" to "Missing argument".
  EXPECT_EXIT(makePrepared<ToolWrapper>(kPlainProfile)->invalidArgument(std::nullopt, "needs a path"),
              ::testing::ExitedWithCode(1), "^\\* Missing argument: needs a path\n\\* Syntax: plain \n$");
  // A failed command exits with 2, where bad arguments exit with 1, and prints no syntax line.
  EXPECT_EXIT(makePrepared<ToolWrapper>(kTestProfile)->commandFailure("archive is locked"),
              ::testing::ExitedWithCode(2), "^\\* test process failed: archive is locked\n$");
}

TEST_F(ToolWrapperTest, CommandIncompleteReportsAndGoesOn) {
  // Not a death test: commandIncomplete returns, so the text is captured in this process.
  testing::CapturedStandardError err;
  makePrepared<ToolWrapper>(kTestProfile)->commandIncomplete("2 items skipped");
  EXPECT_EQ(err.text(), "* test process incomplete: 2 items skipped\n");
}

TEST_F(ToolWrapperTest, ItemListFromFile) {
  TemporaryFolder folder;
  struct Case {
    std::string content;
    std::vector<std::string> items;
  };
  // Blank lines and the carriage return of a CRLF ending are dropped, blanks inside a line stay.
  // The byte order marks must not end up in the first item. The literals are split after the mark
  // because a hex escape would otherwise swallow the letters "caf", and the UTF-16 text needs its
  // length, 8, because it holds zero bytes.
  const Case cases[] = {
      // Listed items come as the option is scanned, before the typed ones.
      {"a\n\nb c\r\n/d/e\n", {"a", "b c", "/d/e", "x"}},
      {"no newline at the end", {"no newline at the end", "x"}},
      {"\n\n\n", {"x"}},  // only empty lines: no item handed on
      {"\xEF\xBB\xBF" "caf\xC3\xA9\n", {"caf\xC3\xA9", "x"}},
      {std::string("\xFF\xFE" "a\0\n\0b\0", 8), {"a", "b", "x"}},  // UTF-16 with its mark
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file.
    writeFile(folder.at("items.txt"), c.content);
    auto wrapper = makePrepared<RecordingWrapper>();
    parseAfterVerb(*wrapper, {"a.varnia", "x", "--itemlist", folder.at("items.txt")});
    EXPECT_EQ(wrapper->items, c.items) << c.content;
  }
  // (A death test runs in a new process, with a folder of its own.)
  EXPECT_EXIT(parseAfterVerb(*makePrepared<RecordingWrapper>(), {"a.varnia", "-i", folder.at("missing.txt")}),
              ::testing::ExitedWithCode(1),
              "\\* Invalid argument '/tmp/[^']*/missing.txt': No such file or directory\n\\* Syntax: test");
}

TEST_F(ToolWrapperTest, ItemListFromStandardInput) {
  TemporaryFolder folder;
  // An empty line in the middle is skipped, and the last line counts without a newline.
  writeFile(folder.at("in.txt"), "one\n\ntwo words\nthree");
  {
    testing::StandardInputFrom input(folder.at("in.txt"));
    auto wrapper = makePrepared<RecordingWrapper>();
    parseAfterVerb(*wrapper, {"a.varnia", "-i", "-"});
    EXPECT_EQ(wrapper->items, (std::vector<std::string>{"one", "two words", "three"}));
  }
  // A line of exactly PATH_MAX bytes with its newline passes; one byte more does not.
  writeFile(folder.at("limit.txt"), std::string(1023, 'p') + "\n");
  {
    testing::StandardInputFrom input(folder.at("limit.txt"));
    auto wrapper = makePrepared<RecordingWrapper>();
    parseAfterVerb(*wrapper, {"a.varnia", "-i", "-"});
    EXPECT_EQ(wrapper->items, std::vector<std::string>{std::string(1023, 'p')});
  }
  // 1024 bytes and the newline make 1025, one too many. The short first line shows that a good
  // item before it does not save the run.
  writeFile(folder.at("long.txt"), "ok\n" + std::string(1024, 'p') + "\n");
  EXPECT_EXIT(
      {
        testing::StandardInputFrom input(folder.at("long.txt"));
        parseAfterVerb(*makePrepared<RecordingWrapper>(), {"a.varnia", "-i", "-"});
      },
      ::testing::ExitedWithCode(1),
      "\\* Invalid argument '--itemlist': Item read from stdin is too long; cannot exceed PATH_MAX bytes\n");
  // Standard input with nothing in it is an error, unlike a file of empty lines, which just gives
  // no items. This case also covers "-" attached with an equals sign.
  writeFile(folder.at("empty.txt"), "");
  EXPECT_EXIT(
      {
        testing::StandardInputFrom input(folder.at("empty.txt"));
        parseAfterVerb(*makePrepared<RecordingWrapper>(), {"a.varnia", "--itemlist=-"});
      },
      ::testing::ExitedWithCode(1), "\\* Invalid argument '--itemlist': Could not read items from stdin\n");
}

TEST_F(ToolWrapperTest, SoftItemReportsAndGoesOn) {
  auto wrapper = makePrepared<ToolWrapper>(kTestProfile);
  testing::CapturedStandardError err;
  // The ErrDescription detail is what appears in parentheses; the plain runtime_error below has
  // none and prints its message alone.
  KLException withDescription("IO", "cannot open");
  withDescription.details()["ErrDescription"] = PlistValue(std::string("Permission denied"));
  wrapper->softItem("/a/b", withDescription);
  wrapper->softItem("/a/c", std::runtime_error("odd failure"));
  EXPECT_EQ(err.text(), "* /a/b: cannot open (Permission denied)\n* /a/c: odd failure\n");
  std::string log = logText();
  // At most one, not exactly one: the check must hold even if the line was already logged before
  // this test ran.
  EXPECT_LE(count(log, "Problems processing items"), 1u) << log;  // once per process
  EXPECT_NE(log.find("Details /a/c"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot open (Permission denied)"), std::string::npos) << log;
}

TEST_F(ToolWrapperTest, RegistryMakesPreparedWrappersByClassName) {
  ToolWrapperRegistry::registerClass<RecordingWrapper>("RecordingWrapper");
  auto made = ToolWrapperRegistry::makeWrapper(kTestProfile);
  ASSERT_NE(made, nullptr);
  // makeWrapper returns the base type, so the cast shows that the registered class was really
  // built.
  EXPECT_NE(dynamic_cast<RecordingWrapper*>(made.get()), nullptr);
  // The five are verbose, outfile, itemlist, limit and dry; the entry for z is not among them.
  EXPECT_EQ(made->optionDefs().size(), 5u);  // prepared: its tables are built
  EXPECT_EQ(ToolWrapperRegistry::makeWrapper({"x", "", "NoSuchWrapper", std::nullopt}), nullptr);
  // The registry is shared by the whole process, so the test takes its class out again.
  ToolWrapperRegistry::unregisterClass("RecordingWrapper");
  EXPECT_FALSE(ToolWrapperRegistry::isRegistered("RecordingWrapper"));
}

TEST_F(ToolWrapperTest, HasArgumentSearchesTheWholeVector) {
  testing::ToolArguments argv({"kavrell", "list", "a.varnia", "--json"});
  ToolWrapper::setProcessArguments(argv.count(), argv.vector());
  EXPECT_TRUE(ToolWrapper::hasArgument("--json"));
  // The program name counts as an argument too, while "--js" shows that whole words are compared,
  // not beginnings.
  EXPECT_TRUE(ToolWrapper::hasArgument("kavrell"));
  EXPECT_FALSE(ToolWrapper::hasArgument("--js"));
}

}  // namespace
}  // namespace kavrell
