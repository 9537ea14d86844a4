/*
 * Checks the log-in answer against chosen states, then the watch from a raised signal to the
 * callback on the queue. The watch fixture replaces both sources: changeTo() stores a state and
 * raises the signal, the source under test reads that state back, and its callbacks append lines
 * to a list that the test waits on. One lock guards the state and the list, because the test, the
 * reader thread and the queue all reach them.
 */
#include "platform/ConsoleUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/UserDatabase.h"
#include "platform/testing/StandInLoginMonitor.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class ConsoleUserTest : public ::testing::Test {
 protected:
  // The installed source captures the fixture, so it must be gone before the fixture is.
  void TearDown() override { ConsoleUser::setStateSource({}); }
  void useState(std::optional<std::string> state) {
    ConsoleUser::setStateSource([this, state](uid_t user) {
      askedFor_ = user;
      return state;
    });
  }
  // The user last asked about, which shows whose state was requested and not just what was
  // answered.
  std::optional<uid_t> askedFor_;
};

TEST_F(ConsoleUserTest, ActiveAndOnlineUsersAreLoggedInOthersAreNot) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"active", true}, {"online", true}, {"lingering", false}, {"offline", false},
      {"closing", false}, {std::nullopt, false}, {"", false}};
  for (const auto& [state, loggedIn] : cases) {
    SCOPED_TRACE(state.value_or("(none)"));
    useState(state);
    // 1234 must reach the source unchanged, while consoleUserID() below must ask about the
    // process's own user.
    EXPECT_EQ(ConsoleUser::isLoggedIn(1234), loggedIn);
    EXPECT_EQ(askedFor_, std::optional<uid_t>(1234));
    EXPECT_EQ(ConsoleUser::consoleUserID(), loggedIn ? std::optional<uid_t>(::getuid()) : std::nullopt);
    EXPECT_EQ(askedFor_, std::optional<uid_t>(::getuid()));
  }
}

TEST_F(ConsoleUserTest, TheLoginManagerAnswersWithoutFailingWhereNoneRuns) {
  // Whatever the machine's login manager says (or none at all), the query returns.
  std::optional<std::string> state = ConsoleUser::loginManagerState(::getuid());
  if (state) {
    EXPECT_FALSE(state->empty());
  }
  // An absent state equals neither string, so the expected answer is false where no login manager
  // replies.
  EXPECT_EQ(ConsoleUser::isLoggedIn(::getuid()), state == "active" || state == "online");
}

// Log-ins and log-outs told by a stand-in monitor, against a stand-in state.
class ConsoleUserWatchTest : public ::testing::Test {
 protected:
  ConsoleUserWatchTest() {
    ConsoleUser::setStateSource([this](uid_t) {
      std::lock_guard<std::mutex> guard(lock_);
      return state_;
    });
    // The signal is captured as a shared pointer, so monitors made here and changeTo() use the
    // same one, and it lives as long as any of them needs it.
    ConsoleUser::setMonitorSource([signal = signal_] { return std::make_unique<testing::StandInLoginMonitor>(signal); });
  }
  // The state source captures this fixture, so the defaults are restored before its members go.
  ~ConsoleUserWatchTest() override {
    ConsoleUser::setStateSource({});
    ConsoleUser::setMonitorSource({});
  }
  ConsoleUser::LoginLogoutCallbacks recordingCallbacks() {
    return {[this](const std::string& name, uid_t uid, gid_t gid) {
              record("login " + name + " " + std::to_string(uid) + ":" + std::to_string(gid));
            },
            [this] { record("logout"); }, [this](uid_t uid) { record("unknown " + std::to_string(uid)); }};
  }
  void changeTo(const std::string& state) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      state_ = state;
    }
    // Raised after the new state is stored and the lock released, so the reader thread it wakes
    // finds the new state and need not wait for the lock.
    signal_->raise();
  }
  void record(const std::string& report) {
    std::lock_guard<std::mutex> guard(lock_);
    reports_.push_back(report);
  }
  std::vector<std::string> reports() {
    // Returns a copy, so the caller can compare it while the queue goes on recording.
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  bool waitForReports(size_t count) {
    // Satisfied by at least this many reports; tests that need an exact list compare it
    // afterwards.
    return testing::waitUntil([&] { return reports().size() >= count; }, std::chrono::seconds(20));
  }

  std::shared_ptr<testing::StandInLoginMonitor::Signal> signal_ =
      std::make_shared<testing::StandInLoginMonitor::Signal>();
  DispatchQueue queue_ = DispatchQueue::serial("test.console");
  std::mutex lock_;
  std::optional<std::string> state_ = "offline";
  std::vector<std::string> reports_;
};

TEST_F(ConsoleUserWatchTest, ChangesAreReportedOnTheQueueAsLogInOrLogOut) {
  std::unique_ptr<ConsoleUser::LoginLogoutSource> source;
  ASSERT_EQ(ConsoleUser::installLoginLogoutNotifiers("KavrellScheduler-3.0.7.7", recordingCallbacks(), source),
            ConsoleUser::kInstalled);
  ASSERT_TRUE(source);
  // Nothing is watched until this call, so it must come before the first change.
  source->addToQueue(queue_);
  std::optional<ConsoleUser::Identity> me = ConsoleUser::processUserIdentity();
  ASSERT_TRUE(me);
  EXPECT_EQ(me->uid, ::getuid());
  const std::string login = "login " + me->name + " " + std::to_string(::getuid()) + ":" + std::to_string(::getgid());

  changeTo("active");
  // Each change is waited for before the next is made. A report carries the state found when the
  // reader looks, so "active" followed at once by "lingering" could be seen as two log-outs.
  ASSERT_TRUE(waitForReports(1));
  changeTo("lingering");
  ASSERT_TRUE(waitForReports(2));
  changeTo("online");
  ASSERT_TRUE(waitForReports(3));
  EXPECT_EQ(reports(), (std::vector<std::string>{login, "logout", login}));

  source.reset();
  changeTo("offline");
  // The queue is serial, so this empty block returns after anything queued earlier has run, and
  // the count below is final.
  queue_.sync([] {});
  EXPECT_EQ(reports().size(), 3u) << "a released source reports nothing";
}

TEST_F(ConsoleUserWatchTest, InstallingAnswersTheCodeOfWhatIsMissing) {
  std::unique_ptr<ConsoleUser::LoginLogoutSource> source;
  // Each set lacks one required callback. That check comes before a monitor is asked for, so these
  // two calls answer the same on any machine.
  ConsoleUser::LoginLogoutCallbacks noLogin = recordingCallbacks();
  noLogin.login = nullptr;
  ConsoleUser::LoginLogoutCallbacks noLogout = recordingCallbacks();
  noLogout.logout = nullptr;
  EXPECT_EQ(ConsoleUser::installLoginLogoutNotifiers("w", noLogin, source), ConsoleUser::kCallbackMissing);
  EXPECT_EQ(ConsoleUser::installLoginLogoutNotifiers("w", noLogout, source), ConsoleUser::kCallbackMissing);
  ConsoleUser::setMonitorSource([] { return nullptr; });
  EXPECT_EQ(ConsoleUser::installLoginLogoutNotifiers("w", recordingCallbacks(), source), ConsoleUser::kNoMonitor);
  // None of the three failures above may have set the source.
  EXPECT_FALSE(source);

  // Whatever this machine has: sd-login's monitor, or none (code -2).
  ConsoleUser::setMonitorSource({});
  // Asks the real monitor directly first, so the code expected below follows from what this
  // machine offers.
  bool monitored = ConsoleUser::loginManagerMonitor() != nullptr;
  EXPECT_EQ(ConsoleUser::installLoginLogoutNotifiers("w", recordingCallbacks(), source),
            monitored ? ConsoleUser::kInstalled : ConsoleUser::kNoMonitor);
}

TEST_F(ConsoleUserWatchTest, AUserMissingFromTheUserDatabaseIsReportedApartAndNotLoggedIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking a user ID that the user database lacks needs root";
  // A starting point: the loop below moves on to the first ID for which the database answers
  // ENOENT.
  uid_t stranger = 54321;
  std::string name;
  while (UserDatabase::userNameForID(stranger, name) != ENOENT) ++stranger;
  // Done in a child because a process that gives up all three of its user IDs cannot take root
  // back, which would spoil later tests. Each step returns a code of its own, so a failed status
  // tells which one went wrong: 13, for example, means that no report came in time.
  int status = testing::runInChild([&] {
    if (::setresuid(stranger, stranger, stranger) != 0) return 10;
    if (ConsoleUser::processUserIdentity()) return 11;
    std::unique_ptr<ConsoleUser::LoginLogoutSource> source;
    if (ConsoleUser::installLoginLogoutNotifiers("w", recordingCallbacks(), source) != 0) return 12;
    source->addToQueue(queue_);
    changeTo("active");
    if (!waitForReports(1)) return 13;
    // The state is "active" but no name can be found, so the single report must be the unknown
    // user, with neither a log-in nor a log-out beside it.
    return reports() == std::vector<std::string>{"unknown " + std::to_string(stranger)} ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kavrell
