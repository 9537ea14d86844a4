/*
 * Checks ChildProcess by starting real system programs and comparing what they print, how they end
 * and what the kernel says about them with what was asked for. Most launches come from launchOf,
 * which pipes both output streams; they then go to outputOf for a complete run, or stay as a
 * ChildProcess that the test signals, waits on or destroys. linesOf and statusField turn captured
 * text into comparable values. Tests that depend on privileges skip themselves under the wrong
 * user. One test expects waitpid(-1) to find no child at all, so no test may leave an unreaped
 * child in this process.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlistValue.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::TemporaryFolder;

// Both streams become pipes so collectOutput can read them; a test that wants another destination,
// an identity or a folder changes the returned launch before starting it.
ChildLaunch launchOf(std::string program, std::vector<std::string> arguments, ChildEnvironment environment = {}) {
  ChildLaunch launch;
  launch.program = std::move(program);
  launch.arguments = std::move(arguments);
  launch.environment = std::move(environment);
  launch.standardOutput = ChildOutput::pipe();
  launch.standardError = ChildOutput::pipe();
  return launch;
}

// Runs the launch to its end and answers its standard output.
std::string outputOf(const ChildLaunch& launch) {
  ChildProcess child(launch);
  // Read before waiting: a child that writes more than a pipe holds blocks until someone reads,
  // and wait() would then never return. The 10 seconds limit only the reading, not the wait that
  // follows.
  auto text = child.collectOutput(10s);
  EXPECT_TRUE(text.complete);
  EXPECT_TRUE(child.wait().succeeded()) << text.standardError;
  return text.standardOutput;
}

// A final newline adds no empty line: "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whitespace-separated numbers after "<key>:" in a /proc/<pid>/status text.
std::vector<long> statusField(const std::string& status, const std::string& key) {
  for (const auto& line : linesOf(status)) {
    // Searching backwards from position 0 can match only at the start of the line, and the colon
    // keeps a key from matching a longer one that begins the same way.
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream in(line.substr(key.size() + 1));
    std::vector<long> values;
    // Extraction skips the tabs and stops at the end or at the first text that is no number, so
    // "Uid:\t7\t7\t7\t7" gives {7, 7, 7, 7}.
    for (long v; in >> v;) values.push_back(v);
    return values;
  }
  // A missing key looks the same as a key without values, so callers compare against the exact
  // numbers they expect.
  return {};
}

TEST(ChildProcessTest, ChildForAnotherUserHasAllItsIdsAndNoRootGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  // forUser reads the entry through getpwuid_r into its own buffer, so the static entry behind
  // `nobody` is still intact when its ids are read again below.
  auto identity = ChildIdentity::forUser(nobody->pw_uid);
  ASSERT_TRUE(identity);
  auto launch = launchOf("/bin/cat", {"/proc/self/status"});
  launch.identity = identity;
  const std::string status = outputOf(launch);

  const long uid = long(nobody->pw_uid), gid = long(nobody->pw_gid);
  // The four numbers are the real, effective, saved and filesystem ids. setresuid sets the first
  // three and the filesystem id follows the effective one.
  EXPECT_EQ(statusField(status, "Uid"), (std::vector<long>{uid, uid, uid, uid}));
  EXPECT_EQ(statusField(status, "Gid"), (std::vector<long>{gid, gid, gid, gid}));
  auto groups = statusField(status, "Groups");
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 0L), 0) << status;
  // Exactly one: groupsForIdentity appends the identity's group only when getgrouplist has not
  // already listed it.
  EXPECT_EQ(std::count(groups.begin(), groups.end(), gid), 1) << status;
  // No capability survives the change of user.
  for (const auto& line : linesOf(status)) {
    // The kernel prints each set as 16 hex digits, and clears both when the real, effective and
    // saved user ids all change from 0 to another user.
    if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapPrm:", 0) == 0) {
      EXPECT_NE(line.find("0000000000000000"), std::string::npos) << line;
    }
  }
}

TEST(ChildProcessTest, UserWithoutNameGetsOnlyTheGivenGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t unnamed = 54321;
  if (::getpwuid(unnamed)) GTEST_SKIP() << "uid 54321 has a name here";
  auto launch = launchOf("/bin/cat", {"/proc/self/status"});
  // Built by hand because forUser answers none for an unknown uid. The group differs from the uid,
  // so swapping the two would show in the results.
  launch.identity = ChildIdentity{unnamed, 54322};
  const std::string status = outputOf(launch);
  EXPECT_EQ(statusField(status, "Uid"), (std::vector<long>{54321, 54321, 54321, 54321}));
  EXPECT_EQ(statusField(status, "Groups"), (std::vector<long>{54322}));
}

TEST(ChildProcessTest, UnprivilegedParentCannotStartChildAsAnotherUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs only without root";
  auto launch = launchOf("/bin/true", {});
  // Keeping the own group lets setresgid pass, so the refusal comes from setresuid in the child,
  // which reports it through the pipe the constructor reads.
  launch.identity = ChildIdentity{::geteuid() + 1, ::getegid()};
  try {
    ChildProcess child(launch);
    FAIL() << "started as another user";
  } catch (const PlistError& e) {
    EXPECT_EQ(e.reason(), "failed to launch");
  }
}

TEST(ChildProcessTest, EnvironmentHoldsOnlyWhatWasGiven) {
  ::setenv("KAVRELL_PARENT_ONLY", "leak", 1);
  const std::string output =
      outputOf(launchOf("/usr/bin/env", {}, {{"KL_ACTION", "nightly run"}, {"PATH", "/usr/bin:/bin"}}));
  ::unsetenv("KAVRELL_PARENT_ONLY");
  // Sorted so the order of the variables does not matter; the exact comparison then fails on any
  // extra one.
  auto lines = linesOf(output);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"KL_ACTION=nightly run", "PATH=/usr/bin:/bin"}));
}

TEST(ChildProcessTest, StandardEnvironmentNamesTheUser) {
  auto environment = ChildProcess::standardEnvironment(0);
  EXPECT_EQ(environment["PATH"], ChildProcess::kStandardPath);
  EXPECT_EQ(environment["USER"], "root");
  EXPECT_EQ(environment["LOGNAME"], "root");
  EXPECT_EQ(environment["HOME"], std::string(::getpwuid(0)->pw_dir));
  // Without a database entry only PATH is set. With an entry whose fields are all filled in, HOME,
  // USER, LOGNAME and SHELL join it, which makes 5.
  EXPECT_EQ(ChildProcess::standardEnvironment(54321).size(), ::getpwuid(54321) ? 5u : 1u);
}

TEST(ChildProcessTest, ProgramsThatCannotRunRaiseInsteadOfExiting127) {
  TemporaryFolder folder("child");
  kavrell::testing::writeFile(folder.at("plain"), "#!/bin/sh\nexit 0\n");
  ::chmod(folder.at("plain").c_str(), 0644);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  kavrell::testing::writeFile(folder.at("garbage"), "\x7f" "ELF not really");
  ::chmod(folder.at("garbage").c_str(), 0755);
  struct Case {
    std::string program;
    std::string name;
    int error;  // 0: none expected in the details
  } cases[] = {
      {folder.at("missing"), "Process", ENOENT},
      {folder.at("plain"), "Process", EACCES},
      {folder.path(), "Process", EACCES},
      {folder.at("garbage"), "Process", ENOEXEC},
      {"bin/true", "Bug", 0},
      {"", "Bug", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      ChildProcess child(launchOf(c.program, {}));
      ADD_FAILURE() << "started; exit " << child.wait().code;
    } catch (const PlistError& e) {
      EXPECT_EQ(e.name(), c.name);
      // Launches refused by prepare never reach a system call, so their details have no POSIXErr
      // to compare.
      if (c.error) {
        EXPECT_EQ(e.reason(), "failed to launch");
        EXPECT_EQ(e.details().at("POSIXErr").intValue(), c.error);
        EXPECT_EQ(e.details().at("Path").stringValue(), c.program);
      }
    }
  }
  // A failed start leaves no child behind to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // The constructor reaps the child that reported a failure before it raises, so not even a zombie
  // remains.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessTest, BadEnvironmentNameIsRefusedBeforeStart) {
  // Joined as "A=B=c", this would reach the program as variable A with the value "B=c".
  EXPECT_THROW(ChildProcess(launchOf("/bin/true", {}, {{"A=B", "c"}})), PlistError);
  EXPECT_THROW(ChildProcess(launchOf("/bin/true", {}, {{"", "c"}})), PlistError);
}

TEST(ChildProcessTest, ExitStatusAndSignalAreReported) {
  struct Case {
    std::string script;
    ChildExit expected;
  } cases[] = {
      {"exit 0", {false, 0}},
      {"exit 3", {false, 3}},
      {"exit 255", {false, 255}},
      {"kill -9 $$", {true, SIGKILL}},
      {"kill -SEGV $$", {true, SIGSEGV}},
  };
  // In the kill scripts $$ is the shell's own number, so the shell itself dies of the signal and
  // the result is `signaled`, not an exit status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child(launchOf("/bin/sh", {"-c", c.script}));
    EXPECT_EQ(child.wait(), c.expected);
    EXPECT_EQ(child.exitStatus(), c.expected);
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.wait(), c.expected);  // a second wait answers the same
  }
}

TEST(ChildProcessTest, TerminateEndsAWaitingChildAndWaitForTimesOut) {
  ChildProcess child(launchOf("/bin/sleep", {"30"}));
  EXPECT_TRUE(child.isRunning());
  EXPECT_EQ(child.waitFor(50ms), std::nullopt);
  EXPECT_EQ(child.exitStatus(), std::nullopt);
  // Terminate from another thread while this one waits.
  std::thread stopper([&] {
    // The pause gives the main thread time to block in wait(), which holds no lock while it waits;
    // otherwise terminate() could not get the mutex.
    std::this_thread::sleep_for(20ms);
    child.terminate();
  });
  EXPECT_EQ(child.wait(), (ChildExit{true, SIGTERM}));
  stopper.join();
  child.terminate();  // after the reap: nothing to signal
  // waitFor looks at the stored exit before the deadline, so even a zero timeout gets the answer.
  EXPECT_EQ(child.waitFor(0ms), (ChildExit{true, SIGTERM}));
}

// A program the child started holds the output pipe open: terminating the child alone
// would leave it running, terminating the group ends it and the pipe reaches its end.
TEST(ChildProcessTest, TerminateGroupEndsWhatTheChildStarted) {
  // A shell running a script has no job control, so the background sleep stays in the shell's
  // group; `wait` keeps the shell alive until the signal.
  ChildProcess child(launchOf("/bin/sh", {"-c", "/bin/sleep 100 & echo started; wait"}));
  const pid_t pid = child.processIdentifier();
  // The child makes its group before the exec, and the constructor returns only after that, so
  // there is no race here.
  EXPECT_EQ(::getpgid(pid), pid);
  char started[8] = {};
  // "started" and its newline are 8 bytes. Having read them proves the sleep was already started
  // when the group is signalled.
  ASSERT_EQ(::read(child.standardOutputDescriptor(), started, 8), 8);
  child.terminateGroup();
  EXPECT_EQ(child.wait(), (ChildExit{true, SIGTERM}));
  EXPECT_TRUE(child.collectOutput(10s).complete) << "the started program still holds the pipe";
  child.terminateGroup();  // after the reap: nothing to signal
}

TEST(ChildProcessTest, ChildSignalDispositionsAreReset) {
  // An ignored SIGTERM in the parent must not make the child deaf to it.
  struct sigaction ignore {}, previous {};
  // Ignored signals, unlike handlers, stay ignored across an exec, so only the reset in runChild
  // makes the child receive SIGTERM.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  ChildProcess child(launchOf("/bin/sleep", {"30"}));
  ::sigaction(SIGTERM, &previous, nullptr);
  child.terminate();
  // A bounded wait, so a child deaf to SIGTERM fails the test after 5 seconds instead of sleeping
  // out its 30.
  auto ended = child.waitFor(5s);
  if (!ended) child.kill();
  EXPECT_EQ(ended, (ChildExit{true, SIGTERM}));
}

TEST(ChildProcessTest, DestroyingARunningChildLeavesNoZombie) {
  pid_t pid;
  {
    ChildProcess child(launchOf("/bin/sleep", {"30"}));
    pid = child.processIdentifier();
    ASSERT_GT(pid, 0);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A zombie would still have its /proc folder.
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST(ChildProcessTest, DescriptorsOfTheParentAreNotInherited) {
  TemporaryFolder folder("child");
  kavrell::testing::writeFile(folder.at("open"), "x");
  int fd = ::open(folder.at("open").c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(fd, 0);
  // dup2 never copies the close-on-exec flag, so only the child's own closing of descriptors can
  // keep 60 away from ls.
  ASSERT_EQ(::dup2(fd, 60), 60);
  ::close(fd);
  const std::string listing = outputOf(launchOf("/bin/ls", {"/proc/self/fd"}));
  ::close(60);
  std::set<std::string> fds;
  for (const auto& line : linesOf(listing)) fds.insert(line);
  // 0-2 and the descriptor ls itself opened for the listing.
  EXPECT_EQ(fds.count("60"), 0u);
  EXPECT_LE(fds.size(), 4u) << listing;
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
}

// Set while the test below runs: the fork handler writes to it in every child.
std::atomic<int> gForkHandlerWitness{-1};

// A fork handler cannot be unregistered, so this one stays for the rest of the process and does
// nothing while the witness is -1.
void forkHandlerInChild() {
  int fd = gForkHandlerWitness.load();
  if (fd >= 0) (void)!::write(fd, "x", 1);
}

// Fork handlers (the work queues register one that restarts their threads) would run
// this process's code in the child between the fork and the exec.
TEST(ChildProcessTest, NoForkHandlerRunsInTheChild) {
  // Static, so repeating the test in one process registers the handler only once.
  static const int registered = ::pthread_atfork(nullptr, nullptr, &forkHandlerInChild);
  ASSERT_EQ(registered, 0);
  int witness[2];
  // Nonblocking because this process keeps the writing end open: reading the empty pipe would
  // otherwise hang instead of answering -1.
  ASSERT_EQ(::pipe2(witness, O_CLOEXEC | O_NONBLOCK), 0);
  gForkHandlerWitness = witness[1];
  ChildProcess child(launchOf("/bin/true", {}));
  EXPECT_TRUE(child.wait().succeeded());
  // Reset before the pipe is closed, so a later fork cannot write to a closed or reused
  // descriptor.
  gForkHandlerWitness = -1;
  char byte;
  EXPECT_EQ(::read(witness[0], &byte, 1), -1) << "a fork handler ran in the child";
  ::close(witness[0]);
  ::close(witness[1]);
}

TEST(ChildProcessTest, StandardStreamsGoWhereTheyWereSent) {
  // Both pipes are read together: neither blocks the child when far more than a pipe
  // holds goes to each, and the limit keeps only the start.
  {
    ChildProcess child(launchOf("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; "
                                                  "read x; echo \"[$x]\""}));
    auto text = child.collectOutput(20s);
    EXPECT_TRUE(text.complete);
    // The 3 extra bytes are "[]" and a newline. The default limit of 1048576 bytes cuts nothing
    // here.
    EXPECT_EQ(text.standardOutput.size(), 300000u + 3);  // stdin is /dev/null: empty line read
    EXPECT_EQ(text.standardOutput.substr(300000), "[]\n");
    EXPECT_EQ(text.standardError.size(), 200000u);
    EXPECT_TRUE(child.wait().succeeded());
  }
  {
    ChildProcess child(launchOf("/bin/sh", {"-c", "head -c 5000 /dev/zero"}));
    // The 4000 bytes over the limit are still read and dropped, so head can finish and exit with
    // 0.
    EXPECT_EQ(child.collectOutput(10s, 1000).standardOutput.size(), 1000u);
    EXPECT_TRUE(child.wait().succeeded());
  }
  // A caller's descriptor gets the output; a discarded stream gives no pipe.
  TemporaryFolder folder("child");
  int fd = ::open(folder.at("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto launch = launchOf("/bin/echo", {"to file"});
  launch.standardOutput = ChildOutput::toDescriptor(fd);
  launch.standardError = ChildOutput::discard();
  {
    ChildProcess child(launch);
    EXPECT_EQ(child.standardOutputDescriptor(), -1);
    EXPECT_EQ(child.standardErrorDescriptor(), -1);
    EXPECT_TRUE(child.wait().succeeded());
  }
  ::close(fd);
  EXPECT_EQ(kavrell::testing::readFile(folder.at("out")), "to file\n");

  // A standard-input pipe carries what the caller writes; closing it ends the input.
  auto echo = launchOf("/bin/sh", {"-c", "read a; read b; echo \"[$a][$b]\"; cat; echo end"});
  echo.standardInputPipe = true;
  ChildProcess child(echo);
  ASSERT_GE(child.standardInputDescriptor(), 0);
  ASSERT_EQ(::write(child.standardInputDescriptor(), "one\ntwo\nrest", 12), 12);
  // cat runs until end of file, so without this the script would never print its last word and
  // collectOutput would use up its 10 seconds.
  child.closeStandardInput();
  EXPECT_EQ(child.standardInputDescriptor(), -1);
  // The two reads take a line each and leave "rest" for cat; it has no newline, so "end" follows
  // directly.
  EXPECT_EQ(child.collectOutput(10s).standardOutput, "[one][two]\nrestend\n");
  EXPECT_TRUE(child.wait().succeeded());
}

TEST(ChildProcessTest, CollectOutputStopsAtTheDeadline) {
  // exec puts sleep in the shell's place under the same process number, so the later kill reaches
  // the process that holds the pipes.
  ChildProcess child(launchOf("/bin/sh", {"-c", "echo started; exec sleep 30"}));
  auto text = child.collectOutput(200ms);
  EXPECT_FALSE(text.complete);
  EXPECT_EQ(text.standardOutput, "started\n");
  child.kill();
  EXPECT_EQ(child.wait(), (ChildExit{true, SIGKILL}));
}

TEST(ChildProcessTest, WorkingFolderIsTheRootUnlessGiven) {
  EXPECT_EQ(outputOf(launchOf("/bin/pwd", {})), "/\n");
  TemporaryFolder folder("child");
  auto launch = launchOf("/bin/pwd", {});
  // The launch passes no PWD variable, so pwd has to find the folder from its actual working
  // directory.
  launch.workingDirectory = folder.path();
  EXPECT_EQ(outputOf(launch), folder.path() + "\n");
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

TEST(ChildProcessStandardProgram, IsFoundOnlyAsAnExecutableFileOfTheFixedFolders) {
  const std::optional<std::string> shell = ChildProcess::findStandardProgram("sh");
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->front(), '/');
  EXPECT_EQ(::access(shell->c_str(), X_OK), 0);
  // The empty name, the dots and the names with a slash are refused before any folder is looked
  // at; the last name is tried in all six folders and found in none.
  for (const char* name : {"", ".", "..", "../bin/sh", "bin/sh", "/bin/sh", "no-such-program-kavrell"})
    EXPECT_EQ(ChildProcess::findStandardProgram(name), std::nullopt) << name;
}

}  // namespace
}  // namespace kavrell
