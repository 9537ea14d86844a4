// Every command line the program and its documents show works when typed as shown: each
// usage line of `kavrell help <verb>` and of the manual page, and every usage and example
// line of the README (read from README.md itself), with its placeholders filled in, gets
// through the built program's parser. Options typed before the archive, file options a
// verb does not take and the help of help are answered as a user needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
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

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The command lines a synopsis stands for: each "a | b" alternative of the whole line,
// each "x|y" alternative of a word, each "[ ... ]" group left out and put in. "..." (one
// more of the same) is left out.
std::vector<std::vector<std::string>> expandSynopsis(const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> lines{{}};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "|") {
      auto rest = expandSynopsis(std::vector<std::string>(words.begin() + long(i) + 1, words.end()));
      lines.insert(lines.end(), rest.begin(), rest.end());
      return lines;
    }
    if (word == "...") continue;
    if (word == "[") {
      size_t depth = 1;
      size_t end = i + 1;
      for (; end < words.size() && depth > 0; ++end) depth += words[end] == "[" ? 1 : words[end] == "]" ? -1 : 0;
      const auto inner = expandSynopsis(std::vector<std::string>(words.begin() + long(i) + 1, words.begin() + long(end) - 1));
      std::vector<std::vector<std::string>> grown = lines;
      for (const auto& line : lines) {
        for (const auto& choice : inner) {
          auto longer = line;
          longer.insert(longer.end(), choice.begin(), choice.end());
          grown.push_back(longer);
        }
      }
      lines = grown;
      i = end - 1;
      continue;
    }
    // "-|<phrase>" and "list|normal|..." offer one of their parts; a placeholder holds none.
    std::vector<std::string> choices;
    std::stringstream parts(word);
    for (std::string part; std::getline(parts, part, '|');) choices.push_back(part);
    std::vector<std::vector<std::string>> grown;
    for (const auto& line : lines) {
      for (const auto& choice : choices) {
        auto longer = line;
        longer.push_back(choice);
        grown.push_back(longer);
      }
    }
    lines = grown;
  }
  return lines;
}

// What says that a command line did not get through the parser.
const char* const kParseFailures[] = {"Unrecognized option", "Unrecognized command", "Unexpected argument",
                                      "Missing",             "options come after",   "understands:",
                                      " required",           "Archive path expected", "not a recognized",
                                      "Cannot resolve archive path", "No volumes or tasks specified"};

class KavrellProgramUsageLinesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One archive of two captures, copied for each command line (some change it).
    template_ = new ProgramRun;
    fs::create_directories(template_->at("tree/sub"));
    writeFile(template_->at("tree/a.txt"), "a");
    writeFile(template_->at("tree/sub/b.txt"), "b");
    ASSERT_TRUE(template_->run({"create", template_->at("A.varnia")}).exitedWith(0));
    ASSERT_TRUE(template_->run({"capture", template_->at("A.varnia"), template_->at("tree")}).exitedWith(0));
    writeFile(template_->at("tree/a.txt"), "a2");
    ASSERT_TRUE(template_->run({"capture", template_->at("A.varnia"), template_->at("tree")}).exitedWith(0));
  }
  static void TearDownTestSuite() {
    delete template_;
    template_ = nullptr;
  }

  // A fresh copy of the archive, tree and destination in the run's folder.
  void freshPlace(ProgramRun& run) {
    for (const char* name : {"A.varnia", "tree"}) {
      fs::copy(template_->at(name), run.at(name), fs::copy_options::recursive);
    }
    fs::copy(template_->at("A.varnia"), run.at("B.varnia"), fs::copy_options::recursive);
    fs::create_directories(run.at("out"));
    fs::create_directories(run.at("home/backups"));
  }

  // The value typed for a placeholder; the second archive of a line is another one (a new
  // path where the verb makes it).
  std::string valueFor(const std::string& verb, const std::string& word, int& archives, ProgramRun& run) {
    if (word == "<archive>") {
      ++archives;
      if (verb == "create") return run.at("made.varnia");
      if (archives == 1) return run.at("A.varnia");
      return verb == "repair" ? run.at("recovered.varnia") : run.at("B.varnia");
    }
    const std::map<std::string, std::string> values = {
        {"<path>", run.at("tree")},
        {"<directory>", run.at("out")},
        {"<item>", ProgramRun::itemSpecifier(run.at("tree"))},
        {"<range>", "1-2"},
        {"<fraction>", "0.2"},
        {"<stack>", "Offsite"},
        {"<phrase>", "a phrase"},
        {"<values>", "CaptureCompressionLevel=1"},
        {"<file>", run.at("out/dumped.txt")},
        {"<action>", "Nightly"},
        {"<until>", "5m"},
        {"<time>", verb == "sweepsnapshots" ? "2020-01-02T03:04Z" : "5m"},
        {"<duration>", "2d"},
        {"<command>", "capture"},
        {"<n>", "1"},
        {"<m>", "8"},
    };
    std::string typed = word;
    // A placeholder may stand inside a word: "<file>.klxref", "<n>:<m>".
    for (const auto& [placeholder, value] : values) {
      for (size_t at = typed.find(placeholder); at != std::string::npos; at = typed.find(placeholder, at + value.size()))
        typed.replace(at, placeholder.size(), value);
    }
    return typed;
  }

  // Runs one instance of the synopsis and expects the parser to have taken it.
  void expectParses(const std::string& verb, const std::vector<std::string>& words, const std::string& shown) {
    ProgramRun run;
    freshPlace(run);
    run.setTimeLimit(std::chrono::seconds(60));
    run.setEnvironment("HOME", run.at("home"));
    std::vector<std::string> arguments;
    int archives = 0;
    for (const std::string& word : words) {
      if (word == "--index") {  // "<dump options>" is a flag with its value
        arguments.push_back("--index");
        arguments.push_back("all");
        continue;
      }
      arguments.push_back(valueFor(verb, word, archives, run));
    }
    const ProgramResult result = run.run(arguments, "a phrase\n");
    for (const char* failure : kParseFailures) {
      EXPECT_EQ(result.err.find(failure), std::string::npos) << shown << "\n" << result.describe();
    }
    EXPECT_FALSE(result.timedOut) << shown;
  }

  // Every instance of a usage line "kavrell <verb> <synopsis>".
  void expectUsageLineWorks(std::string line) {
    SCOPED_TRACE(line);
    // The dump's flags: one of them with its value.
    if (const size_t at = line.find("<dump options>"); at != std::string::npos) line.replace(at, 14, "--index");
    std::vector<std::string> words = wordsOf(line);
    ASSERT_GE(words.size(), 2u);
    ASSERT_EQ(words[0], "kavrell");
    const std::string verb = words[1];
    // The alternatives of a synopsis follow its verb.
    words.erase(words.begin(), words.begin() + 2);
    for (auto instance : expandSynopsis(words)) {
      instance.insert(instance.begin(), verb);
      std::string shown;
      for (const auto& word : instance) shown += word + " ";
      expectParses(verb, instance, shown);
    }
  }

  static ProgramRun* template_;
};

ProgramRun* KavrellProgramUsageLinesTest::template_ = nullptr;

// The usage line of each verb's help, that of help itself and every synopsis of the
// manual page (the same lines, from the page as built).
TEST_F(KavrellProgramUsageLinesTest, EveryUsageLineOfTheHelpAndTheManualPageWorksAsTyped) {
  ProgramRun run;
  const ProgramResult usage = run.run({"help"});
  ASSERT_TRUE(usage.exitedWith(0)) << usage.describe();
  std::set<std::string> lines;
  std::istringstream usageLines(usage.out);
  for (std::string line; std::getline(usageLines, line);) {
    const size_t at = line.find("kavrell ");
    if (at == std::string::npos || line.find("<command>") != std::string::npos) continue;
    const std::string verb = wordsOf(line.substr(at))[1];
    const ProgramResult help = run.run({"help", verb});
    ASSERT_TRUE(help.exitedWith(0)) << help.describe();
    std::string first = help.out.substr(0, help.out.find('\n'));
    while (!first.empty() && first.back() == ' ') first.pop_back();  // a verb without a synopsis
    ASSERT_EQ(first.rfind("Usage: kavrell ", 0), 0u) << first;
    lines.insert(first.substr(7));
  }
  EXPECT_GE(lines.size(), 25u);
  const ProgramResult helpHelp = run.run({"help", "help"});
  EXPECT_TRUE(helpHelp.exitedWith(0)) << helpHelp.describe();
  EXPECT_EQ(helpHelp.out.rfind("Usage: kavrell help [ <command> ]\n", 0), 0u) << helpHelp.out;
  lines.insert("kavrell help [ <command> ]");

  // The manual page: every ".B "kavrell ..."" synopsis, its roff escapes undone.
  const std::string page = textOfFile(KAVRELL_MANUAL_PAGE_PATH);
  std::regex synopsis("\\.B \"(kavrell [^\"]*)\"");
  size_t pageLines = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), synopsis), end; it != end; ++it) {
    std::string line = std::regex_replace((*it)[1].str(), std::regex("\\\\-"), "-");
    line = std::regex_replace(line, std::regex("\\\\&"), "");
    ++pageLines;
    EXPECT_TRUE(lines.count(line)) << "the manual page shows a line the help does not: " << line;
  }
  EXPECT_GE(pageLines, 25u);
  for (const std::string& line : lines) expectUsageLineWorks(line);
}

// The README's command lines: the indented example lines and the `kavrell ...` usage
// spans of its "Command line" section, read from the README, placeholders filled in.
TEST_F(KavrellProgramUsageLinesTest, EveryUsageAndExampleLineOfTheReadmeParses) {
  const std::string readme = textOfFile(std::string(KAVRELL_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty()) << "README.md not found";
  const std::string section = readme.substr(0, readme.find("\n## Commands"));
  std::vector<std::string> commands;
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    ", 0) == 0) {
      // An example: the kavrell commands of the line (a loop holds one).
      std::string text = line.substr(4);
      text = text.substr(0, text.find("  #"));
      const size_t at = text.find("kavrell ");
      if (at == std::string::npos) continue;
      std::string command = text.substr(at);
      command = command.substr(0, command.find_first_of(";|"));
      commands.push_back(command);
      continue;
    }
    for (size_t at = line.find("`kavrell "); at != std::string::npos; at = line.find("`kavrell ", at + 1)) {
      const size_t end = line.find('`', at + 1);
      if (end != std::string::npos) commands.push_back(line.substr(at + 1, end - at - 1));
    }
  }
  ASSERT_GE(commands.size(), 12u);
  for (std::string command : commands) {
    // The README's own names for things, as a user of this test's folder types them.
    const std::map<std::string, std::string> readmeValues = {
        {"~/backups/home.varnia", "<archive>"}, {":/home/me/Documents", "<item>"}, {"~/Documents", "<path>"},
        {"~/Pictures", "<path>"},               {"/tmp/out", "<directory>"},      {"<new archive>", "<archive>"},
        {"<copy>", "<path>"},                   {"<folder>", "<path>"},           {"<pattern>", "//*.part"},
        {"$n", "2"},                            {"N-N", "1-1"},                   {"<owner>:", ":"},
        {"7-8", "1-2"},                         {"1-3", "1-2"},                   {"<file>", "<path>"},
        {"<verb>", "capture"},                  {"[options] ", ""}};
    for (const auto& [text, value] : readmeValues) {
      for (size_t at = command.find(text); at != std::string::npos; at = command.find(text, at + value.size()))
        command.replace(at, text.size(), value);
    }
    std::vector<std::string> words = wordsOf(command);
    if (words.size() < 2) continue;  // `kavrell` alone prints the usage
    expectUsageLineWorks(command);
  }
}

// An option typed before the archive is not taken for the archive; the help lists only
// the options each verb takes; a file option xref does not take makes no file; a cutoff
// is read as its message says.
TEST_F(KavrellProgramUsageLinesTest, MistakesAreAnsweredWithWhatToType) {
  ProgramRun run;
  freshPlace(run);
  run.setWorkingFolder(run.at("out"));
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"capture", "-q", run.at("A.varnia"), run.at("tree")},
       "* options come after the archive: kavrell capture <archive> [options] <path> ...\n"},
      {{"recall", "--layers", "1-1", run.at("A.varnia"), run.at("out")},
       "* options come after the archive: kavrell recall <archive> [options] <directory> <item> ...\n"},
      {{"create", "-p", "-", run.at("new.varnia")}, "* options come after the archive: kavrell create <archive> [options]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const ProgramResult result = run.run(c.arguments);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_FALSE(fs::exists(run.at("out/-q.varnia")));
  EXPECT_FALSE(fs::exists(run.at("new.varnia")));

  for (const char* verb : {"capture", "create", "verify", "compact"}) {
    const std::string help = run.run({"help", verb}).out;
    EXPECT_EQ(help.find("--layers <value>"), std::string::npos) << verb << "\n" << help;
  }
  EXPECT_NE(run.run({"help", "run"}).out.find("-t, --at <value>"), std::string::npos);
  EXPECT_EQ(run.run({"help", "suspend"}).out.find("--at"), std::string::npos);
  EXPECT_EQ(run.run({"help", "repair"}).out.find("--perilous"), std::string::npos);
  const std::string xrefHelp = run.run({"help", "xref"}).out;
  EXPECT_EQ(xrefHelp.find("--outfile"), std::string::npos) << xrefHelp;
  EXPECT_NE(xrefHelp.find("-P, --xfile <value>"), std::string::npos) << xrefHelp;

  const ProgramResult outfile = run.run({"xref", run.at("A.varnia"), "--outfile", run.at("out/x.klxref")});
  EXPECT_TRUE(outfile.exitedWith(1)) << outfile.describe();
  EXPECT_NE(outfile.err.find("-P/--xfile"), std::string::npos) << outfile.describe();
  EXPECT_FALSE(fs::exists(run.at("out/x.klxref")));
  for (const auto& entry : fs::directory_iterator(run.folder())) {
    EXPECT_NE(entry.path().extension(), ".klxref") << "a table was written beside the archive";
  }

  // The cutoff's message shows the form the parser takes.
  const ProgramResult noZone = run.run({"sweepsnapshots", run.at("tree"), "--cutoff", "2020-01-02T03:04"});
  EXPECT_TRUE(noZone.exitedWith(1)) << noZone.describe();
  EXPECT_NE(noZone.err.find("mm-ddThh:mm[:ss]Z[zzzz]"), std::string::npos) << noZone.describe();
  for (const char* shown : {"2020-01-02T03:04Z", "2020-01-02T03:04:05Z+0100"}) {
    const ProgramResult taken = run.run({"sweepsnapshots", run.at("tree"), "--cutoff", shown});
    EXPECT_EQ(taken.err.find("understands"), std::string::npos) << shown << "\n" << taken.describe();
    EXPECT_NE(taken.status, 1) << shown << "\n" << taken.describe();
  }
}

}  // namespace
}  // namespace kavrell::testing
