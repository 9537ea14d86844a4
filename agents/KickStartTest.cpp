// The kick-start tool through a recording service manager. Each user is handled in a
// forked process, so the log lines and the manager's calls are written to one journal
// file that the forked processes share with the test.
#include "agents/KickStart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "ipc/testing/RecordingUnitRunner.h"
#include "platform/OwnedDescriptor.h"
#include "platform/SystemLog.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

constexpr const char* kIsActive = "is-active com.kavrell.scheduler.service";
constexpr const char* kStart = "start com.kavrell.scheduler.service";

// Collects the log lines and the manager's calls in one file, told apart by the prefixes "log: "
// and "unit: ". A file is needed because whatever a forked child changes in memory is lost to the
// test when the child exits.
class KickStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With O_APPEND each write goes to the current end, so lines from parent and child do not
    // overwrite each other, and after a test cuts the file to zero the next line starts at its
    // beginning.
    journal_ = OwnedDescriptor(::open(folder_.at("journal").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(journal_.valid());
    runner_->journal = journal_.get();
    const int journal = journal_.get();
    // Captures the descriptor's number by value; forked children inherit the descriptor and so
    // write to the same file.
    SystemLog::setSink([journal](SystemLog::Type, const std::string& message) {
      const std::string line = "log: " + message + "\n";
      ASSERT_EQ(::write(journal, line.data(), line.size()), ssize_t(line.size()));
    });
    // Without this each handled user would cost the default pause of four seconds.
    kickStart_.setSettleDelay(std::chrono::milliseconds(0));
    // User 700 is the one without an account; all others are found, whatever accounts the machine
    // has.
    kickStart_.setAccountLookup([](uid_t user) { return user == 700 ? ENOENT : 0; });
  }
  void TearDown() override { SystemLog::setSink(nullptr); }

  std::vector<std::string> journalLines() {
    std::istringstream text(testing::readFile(folder_.at("journal")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The journal's lines that begin with prefix, the prefix removed.
  std::vector<std::string> linesOf(const std::string& prefix) {
    // rfind with position 0 can match only at the start of a line, so a prefix occurring later in
    // a message is not taken for one.
    std::vector<std::string> found;
    for (const auto& line : journalLines())
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
  }
  std::vector<std::string> calls() { return linesOf("unit: "); }
  bool logged(const std::string& message) {
    for (const auto& line : linesOf("log: "))
      if (line == message) return true;
    return false;
  }
  void requireRoot() {
    if (::getuid() != 0) GTEST_SKIP() << "each user's process must run as root to ask the user's manager";
  }

  testing::TemporaryFolder folder_;
  OwnedDescriptor journal_;
  std::shared_ptr<testing::RecordingUnitRunner> runner_ = std::make_shared<testing::RecordingUnitRunner>();
  // Declared after runner_ because it is built from it, and members are initialised in the order
  // of their declaration.
  KickStart kickStart_{runner_};
};

TEST_F(KickStartTest, HandlesUserIdsOf500AndUpAndLogsEveryOtherArgument) {
  requireRoot();
  runner_->asUserStatus["is-active"] = 0;
  // 4294967797 is 501 once cut to 32 bits; -1 would be the largest id.
  const std::vector<std::string> arguments = {"501", "0", "abc", "499", "500", "4294967797", "-1", "501x", "", "123456"};
  EXPECT_EQ(kickStart_.run(arguments), 0);
  for (const char* invalid : {"0", "abc", "499", "4294967797", "-1", "501x", ""})
    EXPECT_TRUE(logged(std::string("invalid argument '") + invalid + "'")) << invalid;
  // The order matters as well: run waits for each child, so the calls stand in the journal in
  // argument order, with no start because the query answers 0.
  const std::vector<std::string> expected = {std::string("--as=501 ") + kIsActive, std::string("--as=500 ") + kIsActive,
                                             std::string("--as=123456 ") + kIsActive};
  EXPECT_EQ(calls(), expected);
  for (const char* user : {"501", "500", "123456"})
    EXPECT_TRUE(logged(std::string("scheduler for user ") + user + " is registered with launchd")) << user;
  // Only the three valid ids, 501, 500 and 123456, lead to a fork; the seven others are dropped
  // before it.
  EXPECT_EQ(linesOf("log: parent forked child pid=").size(), 3u);
  EXPECT_EQ(linesOf("log: exiting: pid=").size(), 4u);  // three users' processes and the tool
}

TEST_F(KickStartTest, AsksEachUsersManagerAndStartsTheSchedulerOnlyWhereItIsNotActive) {
  requireRoot();
  struct Case {
    const char* name;
    int isActiveStatus;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
  };
  // Status 0 ends after the query, while 3 and -1 both lead to a start. The -1 case logs a failed
  // wait instead of an exit status, yet is treated as not active.
  const Case cases[] = {
      {"active", 0, {std::string("--as=123456 ") + kIsActive},
       {"systemctl is-active com.kavrell.scheduler.service , exit status 0",
        "scheduler for user 123456 is registered with launchd"}},
      {"inactive", 3, {std::string("--as=123456 ") + kIsActive, std::string("--as=123456 ") + kStart},
       {"systemctl is-active com.kavrell.scheduler.service , exit status 3",
        "systemctl start com.kavrell.scheduler.service , exit status 0"}},
      {"is-active killed", -1, {std::string("--as=123456 ") + kIsActive, std::string("--as=123456 ") + kStart},
       {"wait for systemctl failed", "systemctl start com.kavrell.scheduler.service , exit status 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the journal so that the calls compared below belong to this case alone.
    ASSERT_EQ(::ftruncate(journal_.get(), 0), 0);
    runner_->asUserStatus["is-active"] = c.isActiveStatus;
    // Called directly, without run's fork, so the work is done in the test's own process.
    kickStart_.handleUser(123456);
    EXPECT_EQ(calls(), c.calls);
    for (const auto& line : c.logs) EXPECT_TRUE(logged(line)) << line;
    // The registered line may appear only for status 0; any other status that logged it would
    // claim a scheduler nobody found active.
    EXPECT_FALSE(logged("scheduler for user 123456 is registered with launchd") && c.isActiveStatus != 0);
  }
}

TEST_F(KickStartTest, UsersThatCannotBeReachedAreLoggedAndAskNothingMore) {
  requireRoot();
  kickStart_.handleUser(700);
  EXPECT_TRUE(logged("uid 700 does not exist in PW database, errno=0"));
  EXPECT_TRUE(calls().empty());

  // setgroups is one of the identity steps, so the failure ends the work after the query: one call
  // is recorded and no start.
  runner_->asUserLaunchFailure = std::make_pair(std::string("setgroups"), EPERM);
  kickStart_.handleUser(501);
  EXPECT_TRUE(logged("setuid(501) failed, errno=1"));
  EXPECT_EQ(calls(), std::vector<std::string>{std::string("--as=501 ") + kIsActive});

  ASSERT_EQ(::ftruncate(journal_.get(), 0), 0);
  // execve is not an identity step, so the query yields a substitute status that is not 0, and the
  // start is tried and fails the same way: two calls.
  runner_->asUserLaunchFailure = std::make_pair(std::string("execve"), ENOENT);
  kickStart_.handleUser(501);
  EXPECT_TRUE(logged("could not execute systemctl, errno=2"));
  EXPECT_EQ(calls().size(), 2u);  // an answer that is no status is taken as not running
}

TEST_F(KickStartTest, ARunByAUserLogsInEachUsersProcessThatItShouldBeRootAndSucceeds) {
  // Done in a fork because root given up for good could not be regained for the tests that follow.
  // Groups are dropped before the user id, since changing them needs the rights that the last call
  // takes away.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The test's child gives up root for good (raw calls: only this thread exists here).
    if (::getuid() == 0 && (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                            ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0))
      ::_exit(90);
    ::_exit(kickStart_.run({"501", "502"}));
  }
  int status = 0;
  // The status is 0 although neither user was served, because only a failed fork changes what run
  // returns; a 90 would mean that root could not be given up.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // If the test is not root, the child keeps the test's own uid, and that is the one logged.
  const std::string user = std::to_string(::getuid() == 0 ? 65534 : ::getuid());
  // One line for each of 501 and 502; the check on the uid comes before the account lookup and the
  // manager.
  EXPECT_EQ(linesOf("log: child fork running as uid=" + user + ", should be root").size(), 2u);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace kavrell
