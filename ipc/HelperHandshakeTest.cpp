/*
 * Tests the hand-shake at two levels. The first tests call the parser, the writer, the role choice
 * and the process entry directly, with tables of inputs and expected results. The EngineProgram
 * tests then start the built program as a child, write to its standard input and compare its
 * markers, exit status and, for root runs, the user and groups it takes on. Tests that need root
 * skip themselves otherwise.
 */
#include "ipc/HelperHandshake.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "ipc/HelperProcessEntry.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::TemporaryFolder;

// The fourth line is empty because there are no flags, hence the two newlines at the end. The
// writer test compares against this text byte for byte.
const std::string kGood = "Helper-3.0.7.7\nhelper.capture.812\ncapture\n\n";

std::optional<HelperHandshake> parse(const std::string& text) {
  return parseHelperHandshake(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(HelperHandshakeTest, ReaderTakesFourLinesWithinTheLimit) {
  struct Case {
    const char* what;
    std::string input;
    bool complete;
    HelperHandshake lines;
  };
  // The first three lines take 15 + 3 + 8 = 26 bytes. With 485 bytes of flags that makes 511, so
  // the fourth newline is byte 512, the last one that can still complete the hand-shake. One more
  // "f" makes 512 bytes without it, which is an overflow.
  const std::string padded = "Helper-3.0.7.7\nid\ncapture\n" + std::string(512 - 27, 'f') + "\n";
  ASSERT_EQ(padded.size(), 512u);
  const Case cases[] = {
      {"good", kGood, true, {"Helper-3.0.7.7", "helper.capture.812", "capture", ""}},
      {"flags are taken whatever they say", "Helper-3.0.7.7\nid\nrestore\na,b\n", true,
       {"Helper-3.0.7.7", "id", "restore", "a,b"}},
      {"bytes after the fourth newline are not read", kGood + "more\n", true,
       {"Helper-3.0.7.7", "helper.capture.812", "capture", ""}},
      {"a longer version line stays longer", "Helper-3.0.7.7 \nid\nx\n\n", true, {"Helper-3.0.7.7 ", "id", "x", ""}},
      {"fourth newline as the 512th byte", padded, true,
       {"Helper-3.0.7.7", "id", "capture", std::string(512 - 27, 'f')}},
      {"fourth newline as the 513th byte", "Helper-3.0.7.7\nid\ncapture\n" + std::string(512 - 26, 'f') + "\n",
       false, {}},
      {"512 bytes without a newline", std::string(512, 'H'), false, {}},
      {"three lines then the end", "Helper-3.0.7.7\nid\ncapture\n", false, {}},
      {"no input", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse(c.input);
    // Has to stop the test on a mismatch, since the comparisons below read the lines through got.
    ASSERT_EQ(got.has_value(), c.complete);
    if (!got) continue;
    EXPECT_EQ(got->version, c.lines.version);
    EXPECT_EQ(got->identifier, c.lines.identifier);
    EXPECT_EQ(got->commandName, c.lines.commandName);
    EXPECT_EQ(got->flags, c.lines.flags);
  }
}

TEST(HelperHandshakeTest, WriterFormsTheLinesTheReaderTakesAndRefusesWhatWouldShiftThem) {
  EXPECT_EQ(formatHelperHandshake(helperIdentifier("capture", 812), "capture", {}), kGood);
  EXPECT_EQ(formatHelperHandshake("id", "verify", {"a", "b"}), "Helper-3.0.7.7\nid\nverify\na,b\n");
  auto back = parse(formatHelperHandshake("helper.x.1", "x", {"one", "two"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, "one,two");

  // The first three entries hold a newline in the identifier, the name and a flag in turn. The
  // last holds none but comes to 15 + 3 + 2 + 500 + 1 = 521 bytes, over the limit of 512.
  for (const auto& [identifier, name, flag] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"id\n", "x", ""}, {"id", "x\ny", ""}, {"id", "x", "a\nb"}, {"id", "x", std::string(500, 'f')}}) {
    try {
      formatHelperHandshake(identifier, name, {flag});
      ADD_FAILURE() << "accepted " << identifier << name << flag;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Bug");
    }
  }
}

TEST(HelperHandshakeTest, RoleFollowsTheToolVariableBeforeTheProgramName) {
  struct Case {
    const char* path;
    const char* variable;
    bool tool;
    std::optional<bool> inProcess;
  };
  // A variable that is set decides whatever the path says; without one, the last part of the path
  // must be "kavrell", so "/kavrell/engine" is no tool. A number above zero selects the tool and
  // also settles inProcess: false for 1, true from 2 on, with "6abc" counting by its leading
  // digit. A plain yes or TRUE selects the tool but leaves inProcess open.
  const Case cases[] = {
      {"/usr/bin/kavrell", nullptr, true, std::nullopt},
      {"kavrell", nullptr, true, std::nullopt},
      {"/opt/kavrell/kavrell-helper", nullptr, false, std::nullopt},
      {"/kavrell/engine", nullptr, false, std::nullopt},
      {nullptr, nullptr, false, std::nullopt},
      {"/usr/bin/kavrell", "no", false, std::nullopt},
      {"/usr/bin/kavrell", "0", false, std::nullopt},
      {"/usr/bin/kavrell", "", false, std::nullopt},
      {"/usr/bin/kavrell", "-2", false, std::nullopt},
      {"/x/engine", "1", true, false},
      {"/x/engine", "2", true, true},
      {"/x/engine", "3", true, true},
      {"/x/engine", "6abc", true, true},
      {"/x/engine", "yes", true, std::nullopt},
      {"/x/engine", "TRUE", true, std::nullopt},
      {"/x/engine", "yes please", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A std::string must not be built from a null pointer, so the null path and the unset variable
    // are replaced by words first.
    SCOPED_TRACE(std::string(c.path ? c.path : "(none)") + " / " + (c.variable ? c.variable : "(unset)"));
    auto role = chooseHelperRole(c.path, c.variable);
    EXPECT_EQ(role.tool, c.tool);
    EXPECT_EQ(role.runsCommandInProcess, c.inProcess);
  }
}

TEST(HelperHandshakeTest, EmptyArgumentVectorIsRefusedOnStandardError) {
  char* none[] = {nullptr};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The callback's 99 differs from every engine exit status, so getting kHelperExitNullArgs also
  // shows that the callback's result was not used.
  int status = HelperProcessMain(0, none, [](int, char**) { return 99; });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Comes after both captures are collected, so that a skip does not leave the standard streams
  // redirected for later tests.
  if (std::getenv("KLHELPER_CMD_TOOL")) GTEST_SKIP() << "the tool variable is set for this run";
  EXPECT_EQ(status, kHelperExitNullArgs);
  EXPECT_EQ(err, "---NULLARGS\n");
  EXPECT_EQ(out, "");
}

// ---- the built program, started as a launcher starts it ----

struct ProgramRun {
  std::string standardOutput;
  std::string standardError;
  ChildExit exit;
};

// Each test gets its own temporary folder, which run passes as XDG_DATA_HOME so that the program
// does not use the data folder of whoever runs the tests.
class EngineProgram : public ::testing::Test {
 protected:
  // Runs the program (or a link to it) with the hand-shake bytes on its input.
  ProgramRun run(const std::string& input, ChildEnvironment environment, const std::string& program = KAVRELL_PROGRAM_PATH,
                 std::vector<std::string> arguments = {}) {
    ChildLaunch launch;
    launch.program = program;
    launch.arguments = std::move(arguments);
    // Set after the caller's values, so these two replace whatever the caller put under the same
    // names.
    environment["XDG_DATA_HOME"] = folder_.path();
    environment["PATH"] = ChildProcess::kStandardPath;
    launch.environment = std::move(environment);
    launch.standardInputPipe = true;
    launch.standardOutput = ChildOutput::pipe();
    launch.standardError = ChildOutput::pipe();
    ChildProcess child(launch);
    if (!input.empty()) {
      // A hand-shake of at most about 512 bytes fits into an empty pipe, so one write is expected
      // to take it whole.
      EXPECT_EQ(::write(child.standardInputDescriptor(), input.data(), input.size()), ssize_t(input.size()));
    }
    // The engine sees the end of its input only once this end is closed; the cases with too few
    // lines depend on it.
    child.closeStandardInput();
    // Output is drained before the wait below, because a child blocked on a full pipe would never
    // exit.
    auto text = child.collectOutput(60s);
    EXPECT_TRUE(text.complete);
    return {text.standardOutput, text.standardError, child.wait()};
  }
  // The engine's environment: as root, the user it works for (a root engine that is
  // still root refuses to start).
  ChildEnvironment engine() {
    // The built program is named kavrell, which alone would make it the tool; this value selects
    // the engine role.
    ChildEnvironment environment{{"KLHELPER_CMD_TOOL", "no"}};
    if (::geteuid() == 0) {
      environment["KLHELPER_EUID"] = "65534";
      // Under the leak checker: a process that changed its effective user cannot be
      // inspected by it, which would turn every exit into a checker failure.
      environment["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    return environment;
  }
  TemporaryFolder folder_{"engine"};
};

TEST_F(EngineProgram, HandshakesGetTheirMarkersAndStatuses) {
  struct Case {
    const char* what;
    std::string input;
    std::string replyStart;
    int status;
  };
  // Holds only three newlines. The cases add the fourth, with or without flags before it, or leave
  // it out to test an input that ends early.
  const std::string good = "Helper-3.0.7.7\nhelper.capture.7\ncapture\n";
  const Case cases[] = {
      // No switchboard to publish the command in: never a false "OK".
      {"good", good + "\n", "---ERROR: ", 2},
      {"good with flags", good + "x,y\n", "---ERROR: ", 2},
      {"unknown command", "Helper-3.0.7.7\nhelper.nosuch.7\nnosuch\n\n", "---ERROR: <Bug> unrecognized command name", 2},
      {"other version", "Helper-3.0.7.8\nid\ncapture\n\n", "---BADVER\n", 1},
      {"longer version line", "Helper-3.0.7.7 \nid\ncapture\n\n", "---BADVER\n", 1},
      {"shorter version line", "Helper-3.0.7\nid\ncapture\n\n", "---BADVER\n", 1},
      {"no input", "", "---BADARGS\n", 1},
      {"three lines then the end", good, "---BADARGS\n", 1},
      {"512 bytes without the fourth newline", std::string(512, 'H'), "---BADARGS\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = run(c.input, engine());
    EXPECT_EQ(got.standardOutput.substr(0, c.replyStart.size()), c.replyStart) << got.standardOutput;
    EXPECT_EQ(got.exit, (ChildExit{false, c.status}));
    EXPECT_EQ(got.standardError.find("---"), std::string::npos);
    EXPECT_EQ(got.standardOutput.find("OK"), std::string::npos);
    // Status 2 goes with the "---ERROR: " marker, whose text varies, so only its form is checked:
    // the first newline must also be the last character.
    if (c.status == 2) {
      // One line of printable ASCII, at most "---ERROR: " and 510 characters.
      EXPECT_EQ(got.standardOutput.find('\n'), got.standardOutput.size() - 1);
      EXPECT_LE(got.standardOutput.size(), 10u + 510u + 1u);
    }
  }
  // The table checks only how the reply starts. This run checks that the failure came from
  // publishing the command, by looking for the missing switchboard and the identifier in the
  // message.
  auto published = run(good + "\n", engine());
  EXPECT_NE(published.standardOutput.find("no switchboard"), std::string::npos) << published.standardOutput;
  EXPECT_NE(published.standardOutput.find("helper.capture.7"), std::string::npos);
}

TEST_F(EngineProgram, RootThatStaysRootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Built by hand instead of with engine(), which would add KLHELPER_EUID for root and so give the
  // engine a user to switch to.
  auto got = run(kGood, {{"KLHELPER_CMD_TOOL", "no"}});
  EXPECT_EQ(got.standardOutput, "---BADEUID\n");
  EXPECT_EQ(got.exit, (ChildExit{false, 1}));
}

// The fields of a "Uid:"/"Gid:"/"Groups:" line of /proc/<pid>/status (none when the
// process is gone).
std::optional<std::vector<unsigned>> statusNumbers(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Matches only at the start of the line. For "Uid", a line with the fields 0 65534 0 65534
    // yields those four numbers; a "Groups" line without numbers yields an empty list, which is
    // not the same as none.
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::vector<unsigned> numbers;
    for (unsigned n = 0; fields >> n;) numbers.push_back(n);
    return numbers;
  }
  return std::nullopt;
}

// An engine that a root launcher starts for a user acts as that user with the user's
// groups alone (root's group and supplementary groups are gone); root stays the real
// user and group, to switch back to.
TEST_F(EngineProgram, EngineForAUserTakesTheUsersGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const unsigned group = nobody->pw_gid;
  std::vector<gid_t> listed(64);
  int count = int(listed.size());
  // On entry count is the room in the list, on return the number of groups. A negative result
  // means that 64 places were too few.
  ASSERT_GE(::getgrouplist(nobody->pw_name, nobody->pw_gid, listed.data(), &count), 0);
  std::vector<unsigned> groups(listed.begin(), listed.begin() + count);
  std::sort(groups.begin(), groups.end());
  // Removes neighbouring duplicates only, which is why the list is sorted first.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());

  // Does not use run, which closes the input at once: the engine could then end before its ids are
  // read from /proc.
  ChildLaunch launch;
  launch.program = KAVRELL_PROGRAM_PATH;
  launch.environment = engine();
  launch.environment["XDG_DATA_HOME"] = folder_.path();
  launch.environment["PATH"] = ChildProcess::kStandardPath;
  launch.standardInputPipe = true;  // the engine waits for its hand-shake there
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  ChildProcess child(launch);
  // The user is the last id switched: once it shows, the groups are final.
  // A bound only for an engine that never switches (it waits for its input meanwhile).
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  std::optional<std::vector<unsigned>> users;
  // The four Uid fields are the real, effective, saved and file system user, so index 1 is the
  // effective one. The loop goes on while that is still root and ends early when the status can no
  // longer be read.
  while ((users = statusNumbers(child.processIdentifier(), "Uid")) && users->size() == 4 && (*users)[1] == 0 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  const auto groupIDs = statusNumbers(child.processIdentifier(), "Gid");
  auto supplementary = statusNumbers(child.processIdentifier(), "Groups");
  // Only now may the engine see the end of its input, as all three lines of its status have been
  // read.
  child.closeStandardInput();
  child.collectOutput(60s);
  child.wait();
  // Checked after the child has been waited for, so a failure here does not leave it running.
  ASSERT_TRUE(users && groupIDs && supplementary) << "the engine ended before it was seen";
  // Real and saved user stay 0 while the effective one is 65534, and the file system user follows
  // the effective one.
  EXPECT_EQ(*users, (std::vector<unsigned>{0, 65534, 0, 65534}));
  EXPECT_EQ(*groupIDs, (std::vector<unsigned>{0, group, 0, group}));
  std::sort(supplementary->begin(), supplementary->end());
  EXPECT_EQ(*supplementary, groups);
}

// A user whose home folder cannot hold the log (nobody's "/nonexistent"): one line on
// standard error says so, no record or trace follows, and the hand-shake is answered.
TEST_F(EngineProgram, EngineForAUserWithoutAHomeSaysSoInOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string home = nobody->pw_dir ? nobody->pw_dir : "";
  // With an existing home the log folder might be created, and the message tested here would not
  // appear.
  if (home.empty() || std::filesystem::exists(home)) GTEST_SKIP() << "user 65534 has a home folder: " << home;

  auto got = run(kGood, engine());
  EXPECT_EQ(got.exit, (ChildExit{false, kHelperExitError}));
  EXPECT_EQ(got.standardOutput.rfind("---ERROR: ", 0), 0u) << got.standardOutput;
  const std::string& err = got.standardError;
  EXPECT_EQ(err.rfind("Cannot create support folder " + home + "/.local/share/kavrell/Library/Logs/Kavrell: ", 0), 0u)
      << err;
  // The text between the expected start and this ending is the system's reason, which is left
  // unchecked.
  EXPECT_TRUE(err.ends_with("; no log is kept\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(EngineProgram, RoleIsChosenByTheVariableThenByTheName) {
  // An engine with no input answers BADARGS; the tool never does.
  auto isEngine = [](const ProgramRun& got) { return got.standardOutput == "---BADARGS\n" && got.exit.code == 1; };
  for (const char* value : {"no", "0", "false"}) {
    SCOPED_TRACE(value);
    // No KLHELPER_EUID is passed here, even as root, yet BADARGS is expected: an incomplete
    // hand-shake has to be answered with that marker rather than with BADEUID.
    EXPECT_TRUE(isEngine(run("", {{"KLHELPER_CMD_TOOL", value}})));
  }
  for (const char* value : {"1", "2", "yes", "TRUE"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(isEngine(run("", {{"KLHELPER_CMD_TOOL", value}})));
  }
  EXPECT_FALSE(isEngine(run("", {})));  // the program is named kavrell

  std::string other = folder_.path() + "/kavrell-engine";
  // The link leads to the same program under another name, so with no variable set only the name
  // can change the role.
  std::filesystem::create_symlink(KAVRELL_PROGRAM_PATH, other);
  EXPECT_TRUE(isEngine(run("", {}, other)));
}

}  // namespace
}  // namespace kavrell
