/*
 * Runs the whole tool with made-up command lines and checks its exit status, messages and log.
 * Runs that end the process go through runJoined inside EXPECT_EXIT: the child writes its output,
 * errors and log to one file, and the parent reads that file with joined. An environment variable
 * carries the file's path from parent to child. From SetUp to TearDown a probe replaces the real
 * wrapper of the info verb, so a test can choose between success, a failure in doIt and a failure
 * while parsing.
 */
#include "tool/RunCommandLineTool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "tool/ToolMessages.h"
#include "tool/ToolVerbTable.h"
#include "tool/InfoToolWrapper.h"
#include "tool/ToolWrapper.h"
#include "tool/ToolWrapperRegistration.h"
#include "tool/ToolWrapperRegistry.h"
#include "tool/VersionWrapper.h"
#include "tool/testing/ToolTestSupport.h"

namespace kavrell {
namespace {

// Writes every log line on standard error, so a death test sees the log beside the messages.
class StandardErrorLogr : public Logr {
 public:
  // The queue's thread calls logCString, so it has to stop while this class still exists; in the
  // base destructor the override would already be gone.
  ~StandardErrorLogr() override { stopQueue(); }
  void logCString(const char* text) override { std::fprintf(stderr, "LOG %s\n", text); }
};

// Stands in for the wrapper of a verb (info): takes -p and --password, and fails in doIt
// when told to.
class ProbeWrapper : public ToolWrapper {
 public:
  using ToolWrapper::ToolWrapper;
  static const ToolOptionTable& argsDef() {
    static const ToolOptionTable table = {
        {'p', "password", true, 0, toolOption(&ProbeWrapper::password)},
        {0, "fail", false, 0, toolOption(&ProbeWrapper::fail)},
        {0, "throw-other", false, 0, toolOption(&ProbeWrapper::throwOther)},
    };
    return table;
  }
  // The base tables stay in the list, so the options common to the wrappers keep working beside
  // the probe's own.
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), ToolWrapper::optionTables());
  }
  // The value is dropped on purpose: the tests look at how the log shows it, not at its use.
  void password(const std::string&) {}
  void fail() { fail_ = true; }
  // Thrown while the arguments are parsed, and not a KLException, so it takes the std::exception
  // handler of RunCommandLineTool.
  void throwOther() { throw std::runtime_error("plain failure"); }
  void doIt() override {
    // The user sees the reason, "disk on fire", and not the name "IO".
    if (fail_) throw KLException("IO", "disk on fire");
    std::fputs("did it\n", stdout);
  }

 private:
  bool fail_ = false;
};

constexpr const char* kJoinedOutputVariable = "KAVRELL_TOOL_TEST_OUTPUT";

class RunCommandLineToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registerToolWrappers();
    // Must follow registerToolWrappers to take the place of the real wrapper. runVerb calls that
    // function again, so the tests also depend on a repeated call leaving this entry alone.
    ToolWrapperRegistry::registerClass<ProbeWrapper>("InfoToolWrapper");
    // A death test runs the test again in a new process, which inherits this variable:
    // the child writes where the parent reads.
    if (!std::getenv(kJoinedOutputVariable)) {
      // Made just by the parent; in the child folder_ stays null, which is how TearDown knows
      // whether the variable is its own.
      folder_ = std::make_unique<testing::TemporaryFolder>();
      ::setenv(kJoinedOutputVariable, folder_->at("joined").c_str(), 1);
    }
  }
  void TearDown() override {
    // The registry outlives the test, so the real wrapper is put back for tests that follow in the
    // same process.
    ToolWrapperRegistry::registerClass<InfoToolWrapper>("InfoToolWrapper");
    // If the variable stayed set, the next SetUp would take itself for a child and use a path in a
    // folder that is gone.
    if (folder_) ::unsetenv(kJoinedOutputVariable);
  }

  // Runs the tool with standard output, standard error and the log in one file; for
  // death tests (the process ends inside).
  static void runJoined(std::initializer_list<std::string> arguments) {
    // Truncating on open means the file holds the latest run alone. Descriptors 1 and 2 become
    // copies of one open file and share its position, so neither overwrites the other.
    int fd = ::open(std::getenv(kJoinedOutputVariable), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Without a buffer, standard output reaches the file in its true order with standard error.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Logr::setSharedLogger(std::make_shared<StandardErrorLogr>());
    testing::ToolArguments argv(arguments);
    // Reached when the tool returns, as on success; its failures exit from inside with their own
    // status.
    std::exit(RunCommandLineTool(argv.count(), argv.vector()));
  }
  // What the last runJoined wrote.
  static std::string joined() { return testing::readFile(std::getenv(kJoinedOutputVariable)); }
  // Whether the parts appear in the text in this order.
  static ::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes after each match, so parts cannot overlap and a repeated part must occur
    // twice. For the parts "a", "a" in "a b a" the first is found at 0 and the second, sought from
    // 1, at 4.
    size_t at = 0;
    for (const auto& part : parts) {
      size_t found = text.find(part, at);
      if (found == std::string::npos) return ::testing::AssertionFailure() << "no '" << part << "' in order in:\n" << text;
      at = found + part.size();
    }
    return ::testing::AssertionSuccess();
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

 private:
  std::unique_ptr<testing::TemporaryFolder> folder_;
};

TEST_F(RunCommandLineToolTest, UsageText) {
  std::istringstream text(ToolUsageText());
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The first line, 29 verbs (ls is hidden), the help line, the 5 exit statuses (one
  // of them on two lines) under their heading, the man line.
  ASSERT_EQ(lines.size(), 39u);
  // The fixed indexes from here on are in range because the assertion above stops the test when
  // the number of lines is wrong.
  EXPECT_EQ(lines.front(), "Usage: kavrell <command> [ ... ]");
  EXPECT_EQ(lines[1], "       kavrell create <archive> [ --settings <values> ]");
  EXPECT_EQ(lines[14], "       kavrell list <archive> [ <item> ... ]");
  EXPECT_EQ(lines[15], "       kavrell reindex <archive>");
  EXPECT_EQ(lines[19], "       kavrell dump <archive> <dump options> [  --outfile <file> ]");
  // The trailing blank belongs there: a row is the verb, a blank and its syntax, and the syntax of
  // version is empty.
  EXPECT_EQ(lines[29], "       kavrell version ");
  EXPECT_EQ(lines[30], "       kavrell <command> --help");
  EXPECT_EQ(lines[31], "Exit status:");
  EXPECT_EQ(lines[32], "  0  complete (also a cancel the user asked for)");
  // The exit statuses are kept to 79 columns.
  for (size_t i = 31; i < lines.size(); ++i) EXPECT_LE(lines[i].size(), 79u) << lines[i];
  EXPECT_EQ(lines.back(), "See: man kavrell");
  EXPECT_EQ(ToolUsageText().find("kavrell ls "), std::string::npos);
  // Every row that is shown, in table order.
  size_t shown = 1;
  // shown starts at 1 to pass the heading and advances just for visible rows, so it stays in step
  // with the printed lines.
  for (const auto& row : toolVerbTable()) {
    if (row.hidden) continue;
    EXPECT_EQ(lines[shown++], "       kavrell " + row.verb + " " + row.syntax);
  }
  // Hidden means left out of the usage; the verb can still be found and has a wrapper class.
  ASSERT_NE(toolVerbProfileNamed("ls"), nullptr);
  EXPECT_EQ(toolVerbProfileNamed("ls")->wrapperClass, "ListWrapper");
  EXPECT_EQ(toolVerbTable().size(), 30u);
}

TEST_F(RunCommandLineToolTest, VerbErrorsShowTheUsage) {
  // The pattern is empty because runJoined sends standard error to the file, where the parent
  // checks the text afterwards.
  EXPECT_EXIT(runJoined({"kavrell"}), ::testing::ExitedWithCode(1), "");
  std::string text = joined();
  // (The log is written by a thread of its own: its lines may fall between the others.)
  EXPECT_TRUE(has(text, "* Missing <command> argument\n")) << text;
  EXPECT_TRUE(has(text, ToolUsageText())) << text;
  // With no verb given, the log names the run "?".
  EXPECT_TRUE(inOrder(text, {"Failure Missing <command> argument", "kavrell ? exiting with status 1"}));
  EXPECT_TRUE(has(text, "#debug# stopping Tool-3.0.7.7, exiting with status 1")) << text;

  EXPECT_EXIT(runJoined({"kavrell", "Frobnicate", "x"}), ::testing::ExitedWithCode(1), "");
  text = joined();
  EXPECT_TRUE(has(text, "* Unrecognized command (Frobnicate)\n")) << text;
  EXPECT_TRUE(has(text, ToolUsageText())) << text;
  // The message quotes the verb as typed, while the log has it in lower case.
  EXPECT_TRUE(inOrder(text, {"Failure Unrecognized command (Frobnicate)", "kavrell frobnicate exiting with status 1"}));
}

TEST_F(RunCommandLineToolTest, VerbIsLowerCasedAndUnbuiltVerbsFail) {
  // version is in the table; here it has no wrapper.
  ToolWrapperRegistry::unregisterClass("VersionWrapper");
  // The child runs this test body from its start, so the wrapper is unregistered there too.
  // runVerb must not bring it back when it calls registerToolWrappers.
  EXPECT_EXIT(runJoined({"kavrell", "VERSION", "a.varnia"}), ::testing::ExitedWithCode(1), "");
  ToolWrapperRegistry::registerClass<VersionWrapper>("VersionWrapper");
  std::string text = joined();
  EXPECT_TRUE(has(text, "* The version command is not available in this version\n")) << text;
  EXPECT_TRUE(inOrder(text, {"------- kavrell version [", "Failure The version command is not available in this version",
                             "kavrell version exiting with status 1"}));
  // The verb itself is known, so the tool exits without printing the usage.
  EXPECT_FALSE(has(text, "Usage:")) << text;
}

TEST_F(RunCommandLineToolTest, FailuresEndWithTheirStatus) {
  // An exception that leaves the wrapper ends with status 3; a mistake in the arguments, as with
  // --bogus below, ends with 1 and the syntax of that verb.
  EXPECT_EXIT(runJoined({"kavrell", "info", "--fail"}), ::testing::ExitedWithCode(3), "");
  std::string text = joined();
  EXPECT_TRUE(has(text, "* disk on fire\n")) << text;
  EXPECT_TRUE(inOrder(text, {"Failure tool failed", "Details disk on fire", "kavrell info exiting with status 3"}));

  EXPECT_EXIT(runJoined({"kavrell", "info", "--throw-other"}), ::testing::ExitedWithCode(3), "");
  text = joined();
  EXPECT_TRUE(has(text, "* plain failure\n")) << text;
  EXPECT_TRUE(inOrder(text, {"Failure tool failed", "kavrell info exiting with status 3"}));

  EXPECT_EXIT(runJoined({"kavrell", "info", "--bogus"}), ::testing::ExitedWithCode(1), "");
  text = joined();
  EXPECT_TRUE(has(text, "* Invalid argument '--bogus': Unrecognized option\n")) << text;
  EXPECT_TRUE(has(text, "* Syntax: info actions | <action> ...\n")) << text;
  EXPECT_TRUE(inOrder(text, {"Failure Invalid argument '--bogus': Unrecognized option",
                             "kavrell info exiting with status 1"}));
}

TEST_F(RunCommandLineToolTest, SuccessLogsTheArgumentsMasked) {
  testing::SharedCaptureLogr log;
  testing::TemporaryFolder folder;
  int status;
  {
    // The inner block destroys the redirection before the file is read and before any expectation
    // prints.
    testing::RedirectedDescriptor out(1, folder.at("out"), O_WRONLY | O_CREAT | O_TRUNC);
    // Covers the three ways to give the value: as the next argument, after "=", and joined to the
    // short option.
    testing::ToolArguments argv({"kavrell", "Info", "-p", "hunter2", "--password=sesame", "-popen"});
    status = RunCommandLineTool(argv.count(), argv.vector());
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::readFile(folder.at("out")), "did it\n");
  // Log lines are written by another thread, so the log is flushed before its text is taken. An
  // empty log gives an empty text, on which the searches below fail.
  std::string text = log.logger()->flushed().empty() ? std::string() : log.logger()->text();
  EXPECT_NE(text.find("kavrell info done"), std::string::npos) << text;
  EXPECT_NE(text.find("stopping Tool-3.0.7.7"), std::string::npos) << text;
  EXPECT_NE(text.find("Minutia arguments"), std::string::npos) << text;
  EXPECT_NE(text.find("Details --password=********"), std::string::npos) << text;
  EXPECT_NE(text.find("Details -p********"), std::string::npos) << text;
  // The search covers the whole log, so no other log line of this run may contain these words, not
  // even a common one such as "open".
  for (const char* secret : {"hunter2", "sesame", "open"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell
