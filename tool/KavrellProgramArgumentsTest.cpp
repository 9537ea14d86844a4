// The built `kavrell` program started as a user starts it, with arguments it must refuse:
// the usage text, the failure lines on standard error, the syntax line and the exit
// status of each kind of bad input, and an archive left as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"
#include "tool/ToolMessages.h"
#include "tool/ToolVerbTable.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// program that reads it is started.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as the empty string, so a caller expecting text also learns
// that the file exists.
std::string readText(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Compared whole with standard output, for a missing or unknown verb as well as for help, so a
// change to a verb's syntax or to the exit status text has to be repeated here.
const char* const kUsage =
    "Usage: kavrell <command> [ ... ]\n"
    "       kavrell create <archive> [ --settings <values> ]\n"
    "       kavrell capture <archive> <path> ...\n"
    "       kavrell recall <archive> <directory> <item> ...\n"
    "       kavrell restore <archive> <item> ...\n"
    "       kavrell merge <archive> --layers <range>\n"
    "       kavrell compact <archive> [ --minfree <fraction> ]\n"
    "       kavrell verify <archive>\n"
    "       kavrell delete <archive> <item> ...\n"
    "       kavrell uncapture <archive> --layers <range> [ -s <stack> ]\n"
    "       kavrell recoverkey <archive> --passphrase -|<phrase>\n"
    "       kavrell cascade <archive> [ --stack <stack> ]\n"
    "       kavrell inflate <archive> [ --ratio <n>:<m> ]\n"
    "       kavrell deflate <archive>\n"
    "       kavrell list <archive> [ <item> ... ]\n"
    "       kavrell reindex <archive>\n"
    "       kavrell repair <archive> [ --recover <archive> ]\n"
    "       kavrell migrate 3.0 <archive> | xchngid <archive> <archive>\n"
    "       kavrell sweepsnapshots <path> ... [ --cutoff <time> ] [ --mountpoints ] | --mountpoints\n"
    "       kavrell dump <archive> <dump options> [  --outfile <file> ]\n"
    "       kavrell xref <archive> [ --xfile <file>.klxref ]\n"
    "       kavrell info actions | <action> ...\n"
    "       kavrell scheduler hold <until> | resume\n"
    "       kavrell suspend <action> ...\n"
    "       kavrell unsuspend <action> ...\n"
    "       kavrell run <action> ... [ --at <time> ]\n"
    "       kavrell unrun <action> ...\n"
    "       kavrell captureprefs list|normal|exclude|excluding <path> ... | ignore|scrape <duration> <path> ...\n"
    "       kavrell keys check\n"
    "       kavrell version \n"
    "       kavrell <command> --help\n"
    "Exit status:\n"
    "  0  complete (also a cancel the user asked for)\n"
    "  1  bad arguments or usage\n"
    "  2  failure\n"
    "  3  an unexpected error that escaped the command\n"
    "  4  completed, but items were left out or a target was missing (the items are\n"
    "     named on standard error: the first 20, then \"and N more; see the log\")\n"
    "See: man kavrell\n";

// A syntax line follows the failure line on standard error. Both are matched to the last
// character, so the closing newline counts.
const char* const kCaptureSyntax = "* Syntax: capture <archive> <path> ...\n";
const char* const kRecallSyntax = "* Syntax: recall <archive> <directory> <item> ...\n";
const char* const kRestoreSyntax = "* Syntax: restore <archive> <item> ...\n";
const char* const kListSyntax = "* Syntax: list <archive> [ <item> ... ]\n";
const char* const kDeleteSyntax = "* Syntax: delete <archive> <item> ...\n";
const char* const kCreateSyntax = "* Syntax: create <archive> [ --settings <values> ]\n";

// One refused command line: its arguments ("@" stands for the work folder, "A" for an
// existing archive, "D" for an existing empty folder), what standard input holds, and
// what the program must answer.
struct Refusal {
  std::vector<std::string> arguments;
  int status;
  std::string err;  // the whole of standard error ("@" stands for the work folder)
  // True demands the whole usage text on standard output; false demands that standard output stays
  // empty.
  bool usage = false;
  std::string input = std::string();
};

// The test framework builds a new fixture object for each test, so run_ is not carried over from
// one test to the next. A test that needs an archive has to call createArchive itself.
class KavrellProgramArgumentsTest : public ::testing::Test {
 protected:
  std::string work() const { return run_.at("work"); }
  std::string archive() const { return work() + "/archive.varnia"; }

  // Must run before a row uses "D", because the destination folder is made here as well. A failed
  // assertion leaves only this helper, not the test that called it.
  void createArchive() {
    const ProgramResult created = run_.run({"create", archive()});
    ASSERT_TRUE(created.exitedWith(0)) << created.describe();
    ::mkdir((work() + "/dest").c_str(), 0755);
  }

  // "A" and "D" count only when they are the entire text, whereas "@" is replaced wherever it
  // occurs. With a work folder /w, "@/fresh" becomes "/w/fresh" and "!@/x" becomes "!/w/x", but
  // "ALL" stays as it is.
  std::string expand(const std::string& text) const {
    if (text == "A") return archive();
    if (text == "D") return work() + "/dest";
    std::string out;
    for (char c : text) out += c == '@' ? work() : std::string(1, c);
    return out;
  }

  void expectRefused(const Refusal& refusal) {
    std::vector<std::string> arguments;
    // Built from the unexpanded arguments, so the trace shows the row as it is written in the
    // table.
    std::string line;
    for (const auto& argument : refusal.arguments) {
      arguments.push_back(expand(argument));
      line += " " + argument;
    }
    SCOPED_TRACE("kavrell" + line);
    const ProgramResult result = run_.run(arguments, refusal.input);
    EXPECT_TRUE(result.exitedWith(refusal.status)) << result.describe();
    // The whole of standard error is compared, so one extra line, such as a stray log message,
    // fails the row. The expected text is expanded too, since messages quote full paths.
    EXPECT_EQ(result.err, expand(refusal.err));
    EXPECT_EQ(result.out, refusal.usage ? kUsage : "");
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramArgumentsTest, WithoutVerbPrintsTheUsageAndLogsTheEnd) {
  // The first, empty pair of braces is the argument list: the program is started with nothing
  // after its name.
  expectRefused({{}, 1, "* Missing <command> argument\n", true});
  // With no verb to name, the log's closing record shows "?" in its place.
  const std::string log = run_.logText();
  EXPECT_NE(log.find("kavrell ? exiting with status 1"), std::string::npos) << log;
}

TEST_F(KavrellProgramArgumentsTest, RefusesBadVerbsAndArchivePathsBeforeAnyArchiveIsOpened) {
  // No archive is created in this test. The rows also fix how a name is completed: a relative one
  // is taken from the work folder and gets .varnia when it has no extension, so "absent" is
  // reported as "@/absent.varnia". A wrong extension earns the syntax line, an absent archive does
  // not, and an unknown verb is echoed in the case it was typed.
  const std::vector<Refusal> refusals = {
      {{"frobnicate"}, 1, "* Unrecognized command (frobnicate)\n", true},
      {{"FROBNICATE"}, 1, "* Unrecognized command (FROBNICATE)\n", true},
      {{"-V"}, 1, "* Unrecognized command (-V)\n", true},
      {{"capture"}, 1, "* Missing <archive> argument\n"},
      {{"capture", "backup.zip", "/tmp"}, 1,
       std::string("* Invalid argument '@/backup.zip': Archive extension must be .varnia (or omitted)\n") +
           kCaptureSyntax},
      {{"create", "backup.tar"}, 1,
       std::string("* Invalid argument '@/backup.tar': Archive extension must be .varnia (or omitted)\n") +
           kCreateSyntax},
      {{"capture", "absent", "/tmp"}, 1, "* Cannot resolve archive path: @/absent.varnia\n"},
      {{"list", "@/absent.varnia"}, 1, "* Cannot resolve archive path: @/absent.varnia\n"},
      {{"recall", "nowhere/absent", "/tmp", ":/x"}, 1, "* Cannot resolve archive path: @/nowhere/absent.varnia\n"},
  };
  for (const auto& refusal : refusals) expectRefused(refusal);
}

TEST_F(KavrellProgramArgumentsTest, RefusesBadOptionsAndArgumentsWithTheSyntaxLine) {
  createArchive();
  // Longer than the 1024 bytes that the password message gives as the limit for standard input.
  const std::string longPassword(1100, 'x');
  // The rows share one archive, and each breaks a single rule. Messages may name an option by its
  // long form, as "-p" is reported as "--password", and the row with "-p -" relies on the default
  // empty input. The last row differs in status: a log file that cannot be opened ends with 3 and
  // no syntax line, not with 1.
  const std::vector<Refusal> refusals = {
      {{"capture", "A", "--bogus", "/tmp"}, 1,
       std::string("* Invalid argument '--bogus': Unrecognized option\n") + kCaptureSyntax},
      {{"recall", "A", "D", ":/x", "--layers"}, 1,
       std::string("* Invalid argument '--layers': Unrecognized option\n") + kRecallSyntax},
      {{"capture", "A"}, 1, "* No capture items were specified\n"},
      {{"capture", "A", "--layers", "1-2", "/tmp"}, 1,
       std::string("* Invalid argument '1-2': This command does not use the --layers option.\n") + kCaptureSyntax},
      {{"capture", "A", "--title", "one", "--title", "two", "/tmp"}, 1,
       std::string("* Invalid argument '--title': Only one title can be designated\n") + kCaptureSyntax},
      {{"capture", "A", "--prolog", "@/no-script", "/tmp"}, 1,
       std::string("* Invalid argument '--prolog': @/no-script not found\n") + kCaptureSyntax},
      {{"recall", "A"}, 1, std::string("* Missing argument: destination directory path required\n") + kRecallSyntax},
      {{"recall", "A", "@/no-folder", ":/x"}, 1,
       std::string("* Invalid argument '@/no-folder': path must be an existing directory\n") + kRecallSyntax},
      {{"recall", "A", "D"}, 1,
       std::string("* Missing argument: Must specify one or more items to recall\n") + kRecallSyntax},
      {{"recall", "A", "D", "--tovolume", "/", ":/x"}, 1,
       std::string("* Invalid argument '--tovolume': To recall an entire volume, use the 'restore -tovolume ...' "
                   "command.\n") +
           kRecallSyntax},
      {{"restore", "A"}, 1,
       std::string("* Missing argument: Must specify one or more items to restore\n") + kRestoreSyntax},
      // A path without "<owner>:<volume>" before it names nothing, whatever the verb.
      {{"restore", "A", "/abs/path"}, 1,
       std::string("* Invalid argument '/abs/path': The minimum item specifier is <owner>:<volume>\n") +
           kRestoreSyntax},
      {{"list", "A", "/abs/path"}, 1,
       std::string("* Invalid argument '/abs/path': The minimum item specifier is <owner>:<volume>\n") + kListSyntax},
      {{"delete", "A", "/abs/path"}, 1,
       std::string("* Invalid argument '/abs/path': The minimum item specifier is <owner>:<volume>\n") +
           kDeleteSyntax},
      {{"restore", "A", "owner:"}, 1,
       std::string("* Invalid argument 'owner:': The minimum item specifier is <owner>:<volume>\n") + kRestoreSyntax},
      {{"restore", "A", ":vol//x"}, 1,
       std::string("* Invalid argument ':vol//x': Item contains an empty path component.\n") + kRestoreSyntax},
      {{"restore", "A", "--restore-ownership", "--restore-ownership", ":/x"}, 1,
       std::string("* Invalid argument '--restore-ownership': volume ownership state cannot be simultaneously "
                   "\"disregarded\" and \"restored.\"\n") +
           kRestoreSyntax},
      {{"list", "A", "layers", ":/x"}, 1,
       std::string("* Invalid argument ':/x': cannot list layers and items in the same command\n") + kListSyntax},
      {{"list", "A", "--columns", "name", "--format", "size"}, 1,
       std::string("* Invalid argument 'size': format already defined\n") + kListSyntax},
      {{"list", "A", "--password", "-"}, 1,
       std::string("* Invalid argument '--password': Contents of stdin too long (exceeds 1024 bytes)\n") + kListSyntax,
       false, longPassword + "\n"},
      {{"list", "A", "-p", "-"}, 1,
       std::string("* Invalid argument '--password': Could not read password from stdin\n") + kListSyntax},
      {{"create", "A"}, 1, "* Tool will not overwrite existing archive @/archive.varnia\n"},
      {{"create", "@/fresh", "--ratio", "1:3"}, 1,
       std::string("* Invalid argument '1:3': ratio 1:3 is not supported\n") + kCreateSyntax},
      {{"create", "@/fresh", "--ratio", "x:8"}, 1,
       std::string("* Invalid argument 'x:8': ratio must be 'n:m' where both are integers\n") + kCreateSyntax},
      {{"create", "@/fresh", "--settings", "Bogus=1"}, 1,
       std::string("* Invalid argument 'Bogus=1': unrecognized key 'Bogus'\n") + kCreateSyntax},
      {{"capture", "A", "--logfile", "@/no-folder/run.log", "/tmp"}, 3, "* cannot open file\n"},
  };
  for (const auto& refusal : refusals) expectRefused(refusal);
  struct stat info {};
  // The create rows with "@/fresh" are refused for their option values, and that has to happen
  // before anything is put on disk. A failing stat shows that no archive was left.
  EXPECT_NE(::stat((work() + "/fresh.varnia").c_str(), &info), 0) << "a refused create made an archive";
}

// --logfile opens the name it is given: a symbolic link there is refused (one that
// leads nowhere as well as one that leads to a file), and nothing is written where the
// link leads; a plain file gets the command's log.
TEST_F(KavrellProgramArgumentsTest, LogfileIsNeverOpenedThroughASymbolicLink) {
  createArchive();
  const std::string source = work() + "/source";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  writeText(source + "/file", "content");
  writeText(work() + "/kept.log", "kept");
  // This link leads to a file with known text, so anything written through it shows up when
  // kept.log is read again below.
  ASSERT_EQ(::symlink((work() + "/kept.log").c_str(), (work() + "/to-file.log").c_str()), 0);
  // The target does not exist. Opening the link in a way that creates files would make made.log,
  // which is what the lstat below looks for.
  ASSERT_EQ(::symlink((work() + "/made.log").c_str(), (work() + "/to-nothing.log").c_str()), 0);
  // The "!" form has to be refused with the same message as the plain one; expand still replaces
  // the "@" behind it.
  for (const std::string link : {"@/to-file.log", "!@/to-file.log", "@/to-nothing.log"}) {
    // The source is a real folder with a file in it, so the link is the only thing wrong with the
    // command.
    expectRefused({{"capture", "A", "--logfile", link, source}, 3, "* cannot open file: it is a symbolic link\n"});
  }
  EXPECT_EQ(readText(work() + "/kept.log"), "kept");
  struct stat info {};
  // lstat examines the name itself without following it, so anything at all called made.log would
  // be noticed.
  EXPECT_NE(::lstat((work() + "/made.log").c_str(), &info), 0) << "a file was made through the link";

  // The counterpart of the refusals: the same capture with an ordinary log name succeeds, which
  // ties the failures above to the links.
  const ProgramResult captured = run_.run({"capture", archive(), "--logfile", work() + "/run.log", source});
  EXPECT_TRUE(captured.exitedWith(0)) << captured.describe();
  // Covers two things at once, because a log that was never made would also read as empty.
  EXPECT_NE(readText(work() + "/run.log"), "");
}

TEST_F(KavrellProgramArgumentsTest, RefusesMalformedLayerExpressions) {
  createArchive();
  struct Expression {
    // A list rather than a single value, since the last row needs --layers twice to be refused.
    std::vector<std::string> options;
    std::string argument;  // as the failure line shows it
    std::string description;
  };
  // The failure line shows the expression without its spaces but in its own case, so "ALL 2" comes
  // back as "ALL2". "-2-5" is taken as the value of --layers in spite of its leading dash, and is
  // then refused as an expression. With two --layers options the second value, "2-3", is the one
  // blamed.
  const std::vector<Expression> expressions = {
      {{"--layers", "0-3"}, "0-3", "layer expression invalid."},
      {{"--layers", "3"}, "3", "layer expression invalid."},
      {{"--layers", "-2-5"}, "-2-5", "layer expression invalid."},
      {{"--layers", "2-5x"}, "2-5x", "layer expression invalid."},
      {{"--layers", "all2"}, "all2", "Extranious flotsam following 'all'."},
      {{"-r", "ALL 2"}, "ALL2", "Extranious flotsam following 'all'."},
      {{"--layers", "now5:"}, "now5:",
       "A layer number offset cannot be combined with a time like 'today' or 'now'. Use a time delta."},
      {{"--layers", "from:last"}, "from:last", "<from> layer expression cannot reference itself"},
      {{"--layers", "first:through"}, "first:through", "<through> layer expression cannot reference itself"},
      {{"--layers", "through:from"}, "through:from",
       "Circular layer references. <from> refers to <through> and vice versa."},
      {{"--layers", "first2x:last"}, "first2x:last", "<from> layer expression invalid."},
      {{"--layers", "first:last2x"}, "first:last2x", "<through> layer expression invalid."},
      {{"--layers", "days=2"}, "days=2", "This command cannot use a rolling layer selection."},
      {{"--layers", "1-2", "--layers", "2-3"}, "2-3", "Only one --layers option is permitted."},
  };
  for (const auto& expression : expressions) {
    // Complete apart from the layer options, with an existing archive, an existing destination and
    // an item, so the expression is what gets refused. The options are added after the item, a
    // place where they are still recognized.
    std::vector<std::string> arguments = {"recall", "A", "D", ":/x"};
    arguments.insert(arguments.end(), expression.options.begin(), expression.options.end());
    expectRefused({arguments, 1,
                   "* Invalid argument '" + expression.argument + "': " + expression.description + "\n" +
                       kRecallSyntax});
  }
}

// version takes no argument; its first line is the tool's own.
TEST_F(KavrellProgramArgumentsTest, VersionTakesNoArgument) {
  // The archive has to exist, so that the refusal below is about version taking no argument and
  // not about a path that cannot be resolved.
  createArchive();
  const ProgramResult refused = run_.run({"version", archive()});
  EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
  // The space before the last newline belongs to the syntax line of a verb without arguments; the
  // usage text has it as well.
  EXPECT_EQ(refused.err, "* Invalid argument '" + archive() + "': Unexpected argument\n* Syntax: version \n");
  const ProgramResult version = run_.run({"version"});
  EXPECT_TRUE(version.exitedWith(0)) << version.describe();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "begins with". The version text is spelled out here and has to change together with the
  // tool's.
  EXPECT_EQ(version.out.rfind("          kavrell tool: 3.0.7(7), Tool-3.0.7.7\n", 0), 0u) << version.out;
}

// Help is asked for as "--help", "help", "help <verb>" or "<verb> --help" (also after
// the verb's arguments): it goes to standard output and ends with status 0, the verb's
// help giving its syntax and its options; nothing is opened or made.
TEST_F(KavrellProgramArgumentsTest, HelpIsPrintedOnStandardOutputWithStatusZero) {
  // The verb is recognized in any of these spellings, and the output must be the same usage text
  // that a missing verb prints.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"HELP"}}) {
    SCOPED_TRACE(arguments[0]);
    const ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
  }
  const std::string captureHelp = "Usage: kavrell capture <archive> <path> ...\nOptions:\n";
  // createArchive is not called, so "A" expands to a path where nothing exists. The row that gives
  // it an archive and a tree before --help can succeed only if help is answered before the archive
  // is opened.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"capture", "--help"}, {"help", "capture"}, {"capture", "A", "@/tree", "--help"}, {"CAPTURE", "--help"}}) {
    std::vector<std::string> expanded;
    for (const auto& argument : arguments) expanded.push_back(expand(argument));
    // Each row has at least two arguments, which the second index relies on.
    SCOPED_TRACE(expanded[0] + " " + expanded[1]);
    const ProgramResult result = run_.run(expanded);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.out.rfind(captureHelp, 0), 0u) << result.out;
    // The spaces around each option belong to the check: two before it as indent, and two after it
    // to part it from its description.
    for (const char* option : {"\n  -m, --monitor  ", "\n  --nosnapshots  ", "\n  -i, --itemlist <value>  "}) {
      EXPECT_NE(result.out.find(option), std::string::npos) << option << result.out;
    }
    // Capture refuses --layers, so its help does not offer it.
    EXPECT_EQ(result.out.find("--layers"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(archive()));
  // A name without an extension gets .varnia, so this is the file that would appear if "--help"
  // were taken for an archive's name.
  EXPECT_FALSE(std::filesystem::exists(work() + "/--help.varnia"));

  const ProgramResult restore = run_.run({"restore", "--help"});
  EXPECT_TRUE(restore.exitedWith(0)) << restore.describe();
  EXPECT_EQ(restore.out.rfind("Usage: kavrell restore <archive> <item> ...\nOptions:\n", 0), 0u) << restore.out;
  EXPECT_NE(restore.out.find("  -t, --tovolume <value>  "), std::string::npos) << restore.out;
  const ProgramResult version = run_.run({"version", "--help"});
  EXPECT_TRUE(version.exitedWith(0)) << version.describe();
  // Compared whole: a verb without options has no "Options:" heading.
  EXPECT_EQ(version.out, "Usage: kavrell version \n");

  // An item that happens to be called "--help" is named after "--".
  const ProgramResult item = run_.run({"list", "A", "--", "--help"});
  // Only the absence of help is checked. "A" is passed as it stands here and names no archive made
  // by this test, so the run may well end in a failure of its own.
  EXPECT_EQ(item.out.find("Usage:"), std::string::npos) << item.describe();
  const ProgramResult unknown = run_.run({"help", "frobnicate"});
  EXPECT_TRUE(unknown.exitedWith(1)) << unknown.describe();
  // Asking for help on an unknown verb gives the same failure line as using that verb.
  EXPECT_EQ(unknown.err, "* Unrecognized command (frobnicate)\n");
}

// Every option of every verb's help says in a line what it does; a verb with a wrapper
// and no options is available; options that serve only stacks say so, and the layer
// option of the stack verbs is listed beside the slice option.
TEST_F(KavrellProgramArgumentsTest, HelpSaysWhatEachOptionDoes) {
  // The rows come from the verb table itself, so a verb added there is checked without a change to
  // this test.
  for (const auto& row : toolVerbTable()) {
    if (row.hidden) continue;
    SCOPED_TRACE(row.verb);
    const ProgramResult result = run_.run({"help", row.verb});
    // Fatal, because searching the output of a failed run for option lines would pass without
    // having checked anything.
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::istringstream lines(result.out);
    std::string line;
    // Set once the heading is met, so the usage line and whatever precedes the options are not
    // mistaken for option lines.
    bool options = false;
    while (std::getline(lines, line)) {
      if (line == "Options:") options = true;
      if (!options || line.rfind("  -", 0) != 0) continue;
      // The search starts behind the two spaces of indent, so the first double space it finds ends
      // the option's name. In "  -m, --monitor  text" the single space after the comma does not
      // match and the gap is found at 15.
      const size_t gap = line.find("  ", 2);
      ASSERT_NE(gap, std::string::npos) << "no description: " << line;
      // A gap with nothing but spaces after it would still be an option without a description.
      EXPECT_NE(line.find_first_not_of(' ', gap), std::string::npos) << line;
    }
  }
  // The whole help of a verb without options is its usage line.
  EXPECT_EQ(run_.run({"help", "keys"}).out, "Usage: kavrell keys check\n");
  const std::string verify = run_.run({"verify", "--help"}).out;
  EXPECT_NE(verify.find("\n  --quick "), std::string::npos) << verify;
  EXPECT_NE(verify.find(" stacks only: inspect the container"), std::string::npos) << verify;
  EXPECT_NE(verify.find("With -s <stack> the stack is audited"), std::string::npos) << verify;
  const std::string list = run_.run({"list", "--help"}).out;
  EXPECT_NE(list.find("\n  --layers <value>  "), std::string::npos) << list;
  EXPECT_NE(list.find("\n  -r, --slices <value> "), std::string::npos) << list;
  EXPECT_NE(list.find(" with --stack the slices of the stack to work on, otherwise the layers"), std::string::npos)
      << list;
  // Besides options, the help of captureprefs explains its path patterns; this line is matched
  // with its newline, so nothing may follow on it.
  const std::string prefs = run_.run({"help", "captureprefs"}).out;
  EXPECT_NE(prefs.find("  //*.part/+     items matching *.part in the folder and at any depth below\n"),
            std::string::npos)
      << prefs;
}

// The manual page, made from the verb table when the program is built, names every verb
// (the hidden ones as other names of theirs) and every exit status.
TEST(KavrellManualPageTest, NamesEveryVerbAndExitStatus) {
  const std::string page = readText(KAVRELL_MANUAL_PAGE_PATH);
  // Fatal, since a page that could not be read is an empty string and would otherwise fail again
  // for every verb below.
  ASSERT_EQ(page.rfind(".TH KAVRELL 1 ", 0), 0u) << page.substr(0, 200);
  for (const auto& row : toolVerbTable()) {
    SCOPED_TRACE(row.verb);
    if (row.hidden) {
      // A hidden verb gets no synopsis of its own; it has to appear as the other name of a listed
      // one.
      EXPECT_NE(page.find("Also named\n.BR " + row.verb + " .\n"), std::string::npos);
    } else {
      // The closing quote is left out because a verb's arguments may follow it inside the quotes.
      EXPECT_NE(page.find(".B \"kavrell " + row.verb), std::string::npos);
    }
  }
  // In the page's markup a literal minus sign is written as a backslash and a dash, and each
  // backslash is doubled again for the C++ string.
  EXPECT_NE(page.find(".B \"\\-m, \\-\\-monitor\"\n"), std::string::npos);
  for (const auto& exit : toolExitStatuses()) {
    // Matches the status as the tag of a tagged paragraph, so the same digit elsewhere on the page
    // does not count.
    EXPECT_NE(page.find(".TP\n.B " + std::to_string(exit.status) + "\n"), std::string::npos) << exit.status;
  }
}

// A new user's first runs, many at once (their log folder does not exist yet): each
// says only what it has to say; nothing about the logger reaches the console, and the
// records made while the log folder was made are in the log file.
TEST(KavrellProgramFreshUserTest, ManyFirstRunsAtOncePrintNothingAboutTheLogger) {
  TemporaryFolder folder("fresh-user");
  // Never created, so each run ends quickly with one known line, and anything else on the console
  // stands out.
  const std::string missing = folder.path() + "/missing.varnia";
  ChildLaunch launch;
  launch.program = ProgramRun::programPath();
  launch.arguments = {"list", missing};
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Splits at the first "=" only, so an entry "X=a=b" gives the name X and the value "a=b".
    const size_t equals = text.find('=');
    if (equals != std::string::npos) launch.environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // These come after the copying loop; set earlier, they would be overwritten by the inherited
  // values and the runs would use the real user's folders.
  launch.environment["XDG_DATA_HOME"] = folder.path() + "/data";
  launch.environment["KAVRELL_LOCAL_ROOT"] = folder.path() + "/local";
  launch.environment["HOME"] = folder.path() + "/home";
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  std::vector<std::unique_ptr<kavrell::ChildProcess>> runs;
  // All 16 are started before the first is waited for, so that they compete to make the same log
  // folder.
  for (int i = 0; i < 16; ++i) runs.push_back(std::make_unique<kavrell::ChildProcess>(launch));
  for (auto& run : runs) {
    // The output is read before the wait: a child blocked on a full pipe could not end, and the
    // wait would not return.
    const ChildOutputText text = run->collectOutput(std::chrono::seconds(120));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(run->wait(), (ChildExit{false, 1}));
    EXPECT_EQ(text.standardError, "* Cannot resolve archive path: " + missing + "\n");
    EXPECT_EQ(text.standardOutput, "");
  }
  // Read only after every run has ended. The record about the folder's own creation must be there,
  // although no log file could exist in it when the folder was made.
  const std::string log = readText(folder.path() + "/data/kavrell/Library/Logs/Kavrell/Kavrell.log");
  EXPECT_NE(log.find("Created folder " + folder.path() + "/data/kavrell/Library/Logs/Kavrell"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace kavrell::testing
