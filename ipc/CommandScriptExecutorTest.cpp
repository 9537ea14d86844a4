/*
 * Runs real shell scripts from temporary folders and checks the stored results, the log text, the
 * child's environment, cancelling and user ids. The cancel tests call execute() on a second thread
 * and wait until sleep shows up in a script's process group before they cancel. That check reads
 * /proc and so needs Linux. The last test needs root and is skipped without it.
 */
#include "ipc/CommandScriptExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::readFile;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::writeFile;

// The executor starts the file directly, so the script needs its "#!" line for the kernel to find
// the shell. The mode is set with chmod after writing because the umask does not affect chmod;
// 0644 gives a script that cannot be started.
std::string makeScript(const TemporaryFolder& folder, const std::string& name, const std::string& body,
                       mode_t mode = 0755) {
  std::string path = folder.at(name);
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
  return path;
}

// Whether a process named `name` runs in the process group of one of this process's
// children (a started script leads a group of its own). Once it does, it has been
// started with the signals the script leaves it, so a cancel cannot race its start.
bool runsInAScriptGroup(const std::string& name) {
  struct Entry {
    pid_t pid, parent, group;
    std::string command;
  };
  std::vector<Entry> entries;
  namespace fs = std::filesystem;
  for (const auto& item : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    // Entries of /proc that are not processes have no such file, and a process may end during the
    // scan; both are skipped.
    std::ifstream in(item.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    // The command name stands in parentheses and may contain spaces or ")" itself, so it ends at
    // the last ")": "77 (a) b) S 12 70" gives "a) b".
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    // atoi stops at the space after the process id. For "77 (sleep) S 12 70" the entry is pid 77,
    // parent 12, group 70, command "sleep".
    Entry entry{std::atoi(text.c_str()), 0, 0, text.substr(open + 1, close - open - 1)};
    if (rest >> state >> entry.parent >> entry.group) entries.push_back(entry);
  }
  // Children are gathered in a pass of their own, since /proc may list a descendant before the
  // script that started it.
  std::set<pid_t> groups;
  for (const auto& entry : entries)
    if (entry.parent == ::getpid()) groups.insert(entry.pid);
  // If this process is 10, its script 20 and the script's sleep 21 in group 20, then groups holds
  // 20 and process 21 matches. After "exec sleep" the script's own process 20 matches. The kernel
  // keeps 15 characters of a command name, so a longer name would never be found.
  for (const auto& entry : entries)
    if (entry.command == name && groups.count(entry.group)) return true;
  return false;
}

std::string loggedText(SharedCaptureLogr& log) {
  std::string all;
  for (const auto& line : log.logger()->flushed()) all += line;
  return all;
}

TEST(CommandScriptExecutorTest, OutcomesOfARun) {
  struct Case {
    const char* name;
    int32_t type;
    std::string body;
    mode_t mode;
    bool success;
    int32_t status;
    std::vector<std::string> output;
    std::vector<std::string> errors;
    std::string logLine;
  };
  // The bare echo in the first script shows that blank lines are dropped: three lines are written
  // and two are expected. The script that cannot be started keeps the initial status 0 but reports
  // no success.
  const std::vector<Case> cases = {
      {"succeeds", CommandScriptExecutor::kPrologue, "echo one\necho\necho two >&2\necho three\nexit 0\n", 0755, true,
       0, {"one", "three"}, {"two"}, "Prologue executed"},
      {"exits 3", CommandScriptExecutor::kEpilogue, "echo why >&2\nexit 3\n", 0755, false, 3, {}, {"why"},
       "Epilog exited with status 3"},
      {"not executable", CommandScriptExecutor::kPrologue, "exit 0\n", 0644, false, 0, {}, {},
       "Prologue failed to launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    // A new log for each case, so that text from an earlier run cannot satisfy the search.
    SharedCaptureLogr log;
    std::string path = makeScript(folder, "script.sh", c.body, c.mode);
    CommandScriptExecutor executor(path, c.type);
    executor.execute();
    EXPECT_EQ(executor.success(), c.success);
    EXPECT_EQ(executor.status(), c.status);
    EXPECT_EQ(executor.outputLines(), c.output);
    EXPECT_EQ(executor.errorLines(), c.errors);
    std::string text = loggedText(log);
    EXPECT_NE(text.find(c.logLine), std::string::npos) << text;
    EXPECT_NE(text.find(path), std::string::npos) << "the executable is logged";
  }
}

TEST(CommandScriptExecutorTest, MissingScriptFailsToLaunchAndReturns) {
  TemporaryFolder folder;
  SharedCaptureLogr log;
  CommandScriptExecutor executor(folder.at("absent.sh"), CommandScriptExecutor::kEpilogue);
  // Must return normally: the failure shows in success() and in the log, not as an exception.
  executor.execute();
  EXPECT_FALSE(executor.success());
  EXPECT_NE(loggedText(log).find("Epilog failed to launch"), std::string::npos);
}

TEST(CommandScriptExecutorTest, SearchPathRules) {
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  };
  // The last case has the local folder just as the beginning of a longer entry, so it is still
  // appended. In the two cases before it the folder is present, first or last, and nothing
  // changes.
  const std::vector<Case> cases = {
      {std::nullopt, "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"},
      {"/opt/bin", "/opt/bin:/usr/local/bin"},
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"/usr/bin:/usr/local/bin", "/usr/bin:/usr/local/bin"},
      {"/usr/local/bin/extra:/bin", "/usr/local/bin/extra:/bin:/usr/local/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandScriptExecutor::scriptSearchPath(c.given), c.expected);
}

// The script sees the variables it is given and the search path, and nothing else of
// this process's environment.
TEST(CommandScriptExecutorTest, ScriptGetsACleanEnvironment) {
  TemporaryFolder folder;
  // Set in this process while the scripts run, so it would show up in their output if the child
  // inherited the environment.
  testing::ScopedEnvironment leak("KAVRELL_SECRET_OF_THE_ENGINE", std::string("leaked"));
  std::string path = makeScript(folder, "env.sh", "env\n");
  for (const bool givePath : {false, true}) {
    SCOPED_TRACE(givePath);
    CommandScriptExecutor executor(path, CommandScriptExecutor::kPrologue);
    std::map<std::string, std::string> environment{{"KL_ARCHIVE_NAME", "Backups"}};
    // Lacks /usr/local/bin on purpose, so the expected line below shows the given path being
    // extended and not replaced by the default.
    if (givePath) environment["PATH"] = "/opt/tools:/usr/bin";
    executor.setEnvironment(environment);
    executor.execute();
    // Stops the test if the script did not run, since the checks for absent variables would pass
    // on empty output.
    ASSERT_TRUE(executor.success());
    const auto& lines = executor.outputLines();
    // Compares whole lines, so a PATH with one entry more or less fails.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("KL_ARCHIVE_NAME=Backups"));
    EXPECT_TRUE(has(givePath ? "PATH=/opt/tools:/usr/bin:/usr/local/bin"
                             : "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"));
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("KAVRELL_SECRET_OF_THE_ENGINE"), std::string::npos) << line;
      // rfind from position 0 can match only at the start of the line, so 0 would mean that this
      // variable is set.
      EXPECT_NE(line.rfind("KAVRELL_TESTING=", 0), 0u) << line;
    }
  }
}

TEST(CommandScriptExecutorTest, CancelTerminatesARunningScript) {
  TemporaryFolder folder;
  std::string marker = folder.at("started");
  // exec puts sleep in the place of the shell, so the signal ends the child that execute() waits
  // for, and the status is the signal's number.
  std::string path = makeScript(folder, "sleep.sh", "touch " + marker + "\nexec sleep 60\n");
  CommandScriptExecutor executor(path, CommandScriptExecutor::kEpilogue);
  executor.cancel();  // before the launch: nothing to do
  auto begin = std::chrono::steady_clock::now();
  std::thread runner([&] { executor.execute(); });
  // Cancelled once sleep runs: a cancel that reaches the shell while it waits for
  // touch may be held back until it has started sleep.
  ASSERT_TRUE(testing::waitUntil([] { return runsInAScriptGroup("sleep"); }, std::chrono::seconds(10)));
  executor.cancel();
  runner.join();
  // Well below the 60 seconds of the sleep, but with room for the wait of up to 10 seconds before
  // the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_FALSE(executor.success());
  EXPECT_EQ(executor.status(), SIGTERM);
  executor.cancel();  // after the end: nothing to do
}

// Programs the script started, in the foreground or in the background with its
// output, end with it: execute() returns soon after the cancel.
TEST(CommandScriptExecutorTest, CancelEndsWhatTheScriptStarted) {
  // In both scripts sleep is a separate process that inherits the pipes. If the shell alone were
  // ended, sleep would hold them open for up to 100 seconds.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"foreground", "/bin/sleep 100\n"},
      {"background", "/bin/sleep 100 &\nwait\n"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    TemporaryFolder folder;
    CommandScriptExecutor executor(makeScript(folder, "sleep.sh", body), CommandScriptExecutor::kEpilogue);
    std::thread runner([&] { executor.execute(); });
    // Kept in a variable and checked after the join, because leaving the loop body with a thread
    // still joinable would terminate the program.
    bool started = testing::waitUntil([] { return runsInAScriptGroup("sleep"); }, std::chrono::seconds(10));
    auto cancelled = std::chrono::steady_clock::now();
    executor.cancel();
    runner.join();
    EXPECT_TRUE(started);
    // Measured from the cancel, not from the start, and far below the 100 seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(20));
    EXPECT_FALSE(executor.success());
  }
}

// A root engine running a script for a user: the script has that user's ids and no
// other groups.
TEST(CommandScriptExecutorTest, ScriptForAUserRunsWithThatUsersIdsOnly) {
  // Taking on another user's ids needs root, so the test is skipped, not failed, without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  TemporaryFolder folder;
  ::chmod(folder.path().c_str(), 0777);
  // Created by the script as nobody, hence the folder opened to everyone just above.
  std::string out = folder.at("ids.txt");
  // grep reads its own status, which has the ids inherited from the script. The touch should fail,
  // and "|| true" keeps the exit status at 0 so that success() still holds.
  std::string path = makeScript(folder, "ids.sh",
                                "id > " + out + "\ngrep -E '^(Uid|Gid|Groups):' /proc/self/status >> " + out +
                                    "\ntouch /root/.kavrell-script-should-not-write || true\n");
  CommandScriptExecutor executor(path, CommandScriptExecutor::kPrologue);
  executor.setRunAsUser({nobody->pw_uid, nobody->pw_gid});
  executor.execute();
  ASSERT_TRUE(executor.success());
  std::string text = readFile(out);
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);
  // The four columns are the real, effective, saved and file system ids. All must be the user's,
  // since a saved id of 0 would let the script become root again.
  EXPECT_NE(text.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << text;
  EXPECT_NE(text.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid), std::string::npos) << text;
  // Groups: the user's own groups only; never root's group 0.
  auto groupsAt = text.find("Groups:");
  ASSERT_NE(groupsAt, std::string::npos) << text;
  // 7 is the length of "Groups:", so this is the rest of that line without its newline.
  std::string groups = text.substr(groupsAt + 7, text.find('\n', groupsAt) - groupsAt - 7);
  std::replace(groups.begin(), groups.end(), '\t', ' ');
  // The added spaces make the search match a whole number: group 0 is found, group 100 is not.
  EXPECT_EQ((" " + groups + " ").find(" 0 "), std::string::npos) << groups;
  EXPECT_NE(::access("/root/.kavrell-script-should-not-write", F_OK), 0);
  ::unlink("/root/.kavrell-script-should-not-write");
}

}  // namespace
}  // namespace kavrell
