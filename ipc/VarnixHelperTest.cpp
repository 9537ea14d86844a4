/*
 * Runs a real helper inside the test process, with a command whose state the test sets, a vendor
 * that only records, and a pipe in place of standard output. runFake blocks in the helper's run
 * loop on the test thread, so whatever should happen meanwhile is put on the main queue beforehand
 * and often moves on to a thread of its own. Afterwards the tests compare how long the loop lasted
 * with what the pipe, the vendor's log and the command recorded. The time bounds carry the proof:
 * a run that ends long before the check period was ended by something else.
 */
#include "ipc/VarnixHelper.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "ipc/CommandMessaging.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A command whose run state the test sets; it posts its end as a command does.
class FakeCommand : public CommandMessaging {
 public:
  // The run state is atomic because the helper asks for it on the main thread while a test changes
  // it from the command's thread.
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> listeners{false};
  // True by default, so that a finished command without listeners holds nothing; the tests about
  // an unread end set it to false.
  std::atomic<bool> endTaken{true};
  std::atomic<int> cancelSource{0};
  std::atomic<bool> endOnCancel{true};
  std::string identifier;

  void start() { running = true; }
  // Both flags change before the post, so whoever reacts to the notification by asking for the run
  // state already finds the command over.
  void finish() {
    running = false;
    finished = true;
    NotificationCenter::defaultCenter().post("CommandDidTerminate", static_cast<const void*>(this));
  }

  // Completes at once on the caller's thread: the fake answers its queries directly, so nothing
  // can be outstanding.
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const Reply<std::string>& reply) override { reply(kHelperComponentVersion); }
  void queryBuildNumberWithReply(const Reply<uint32_t>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  void queryNameWithReply(const Reply<std::string>& reply) override { reply("fake"); }
  void queryHumanReadableNameWithReply(const Reply<std::string>& reply) override { reply("Fake"); }
  void queryProcessIdentifierWithReply(const Reply<std::string>& reply) override { reply(identifier); }
  void setProcessIdentifier(std::optional<std::string> id) override { identifier = id.value_or(""); }
  void setCustomDescription(const std::optional<std::string>&) override {}
  void setActionUUID(std::optional<std::string>) override {}
  void queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) override { reply(std::nullopt); }
  void queryDisplayDescriptionWithReply(const Reply<std::string>& reply) override { reply("Fake"); }
  void holdWithReason(const std::string&) override {}
  void releaseHold() override {}
  void setPrologScriptPath(std::shared_ptr<WBPath>) override {}
  void setEpilogScriptPath(std::shared_ptr<WBPath>) override {}
  void setScriptsNeedUI(bool) override {}
  void setMonitorAutoconnect(bool) override {}
  void setPerilousMode(bool) override {}
  // The fake keeps no log, so it closes the descriptor it is handed instead of holding it open.
  void redirectLogPathToFile(int fd) override { ::close(fd); }
  std::string addDirectListener(const std::shared_ptr<CommandListener>&) override { return "listener"; }
  void addListenerToPublishedService(const std::string&) override {}
  void removeListenerWithIdentifier(const std::string&) override {}
  void queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) override {
    reply(running, finished, false);
  }
  void queryIsRunningWithReply(const Reply<bool>& reply) override { reply(running); }
  void queryIsFinishedWithReply(const Reply<bool>& reply) override { reply(finished); }
  void queryHasListenersWithReply(const Reply<bool>& reply) override { reply(listeners); }
  void queryEndTakenWithReply(const Reply<bool>& reply) override { reply(endTaken); }
  void run() override { start(); }
  void runWithReply(ExceptionDataReply) override { start(); }
  void queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) override { reply(std::nullopt); }
  // Records the source for the test and returns while the command still runs. The end follows from
  // another thread, so the helper has to wait for the notification and cannot take the return of
  // the call for the end.
  void cancelFrom(int32_t source) override {
    cancelSource = source;
    if (endOnCancel) std::thread([this] { finish(); }).detach();  // a cancel only asks
  }
};

// The helper makes and owns its vendor, out of the test's reach, so the vendor writes what
// happened into this log, which lives in the fixture.
struct VendorLog {
  std::atomic<int> served{0};
  std::atomic<int> shutdowns{0};
  std::string identifier;
  bool fail = false;
  bool shutdownNeverReturns = false;
};

class RecordingVendor : public CommandVendor {
 public:
  explicit RecordingVendor(VendorLog& log) : log_(log) {}
  void serve(const std::shared_ptr<CommandMessaging>&, const std::string&, const std::string& identifier) override {
    // Raised before anything is recorded, so a failed serve leaves both the identifier and the
    // count as they were.
    if (log_.fail) throw KLException(KLException::IPC, "cannot serve");
    log_.identifier = identifier;
    ++log_.served;
  }
  void shutdown() override {
    // Counted before the hang. pause returns whenever a signal handler has run, hence the loop
    // around it.
    ++log_.shutdowns;
    while (log_.shutdownNeverReturns) ::pause();
  }

 private:
  VendorLog& log_;
};

class VarnixHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that reply() gives an empty string when the helper wrote nothing instead of
    // waiting for ever.
    ASSERT_EQ(::pipe2(reply_, O_CLOEXEC | O_NONBLOCK), 0);
    // command_ is read when the helper asks for the command, not here, so a test may put a new one
    // in place before each run. Any other name gives null, which the helper reports as an
    // unrecognized command name.
    CommandMessaging::setFactory([this](const std::string& name) -> std::shared_ptr<CommandMessaging> {
      return name == "fake" ? command_ : nullptr;
    });
  }
  void TearDown() override {
    // The factory refers to this fixture and has to go before the fixture does.
    CommandMessaging::setFactory(nullptr);
    drainMainQueue();
    ::close(reply_[0]);
    ::close(reply_[1]);
  }
  std::shared_ptr<VarnixHelper> helper(VarnixHelperTimings timings) {
    return std::make_shared<VarnixHelper>([this] { return std::make_unique<RecordingVendor>(vendor_); }, timings,
                                          reply_[1]);
  }
  // Runs the helper for the fake command; answers how long its run loop lasted.
  Clock::duration runFake(const std::shared_ptr<VarnixHelper>& helper) {
    auto began = Clock::now();
    helper->runHelperWithCommand("fake", "helper.fake.7");
    return Clock::now() - began;
  }
  // Reading takes the text out of the pipe: a second call gives only what was written since the
  // first.
  std::string reply() {
    char buffer[64];
    ssize_t n = ::read(reply_[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }
  // Everything but the check period is short. With a check of 10 s, a run that lasts less than 3 s
  // cannot have waited for the regular check.
  static VarnixHelperTimings timings(Clock::duration check, Clock::duration grace = 400ms) {
    VarnixHelperTimings t;
    t.checkPeriod = check;
    t.endingPeriod = 50ms;
    t.listenerGrace = grace;
    t.stopDelay = 20ms;
    t.recheckDelay = 100ms;
    return t;
  }

  std::shared_ptr<FakeCommand> command_ = std::make_shared<FakeCommand>();
  VendorLog vendor_;
  int reply_[2] = {-1, -1};
};

// Nothing starts the command, so the first check at 300 ms ends the run. No stop time is set,
// because that belongs to a command's end.
TEST_F(VarnixHelperTest, CommandNeverStartedEndsAtTheFirstCheck) {
  auto h = helper(timings(300ms));
  auto lasted = runFake(h);
  EXPECT_GE(lasted, 300ms);
  EXPECT_LT(lasted, 3s);
  EXPECT_EQ(reply(), "OK\n");
  EXPECT_EQ(command_->identifier, "helper.fake.7");
  EXPECT_EQ(vendor_.identifier, "helper.fake.7");
  EXPECT_EQ(vendor_.served, 1);
  EXPECT_GE(vendor_.shutdowns, 1);  // the published name is withdrawn before the end
  EXPECT_FALSE(h->isRunning());
  EXPECT_FALSE(h->stopTime());
}

// Whatever holds an ending process (here the withdrawal of its published name), it ends
// once its end deadline has passed.
TEST_F(VarnixHelperTest, AProcessHeldAfterItsEndBeganEndsAtItsDeadline) {
  // The body runs in a child process, since the deadline ends the whole process. The check at 300
  // ms begins the end, the shutdown hangs, and the deadline of 1 s exits with 0 after about 1.3 s;
  // a shutdown that came back would give 3.
  EXPECT_EXIT(
      {
        VarnixHelperTimings t = timings(300ms);
        t.endDeadline = 1s;
        vendor_.shutdownNeverReturns = true;
        runFake(helper(t));
        std::_Exit(3);  // never reached: the shutdown does not return
      },
      ::testing::ExitedWithCode(0), "");
}

// An end that nobody took (no listener confirmed it, no reply carried it) keeps the
// process for a listener that attaches late, as long as the grace.
TEST_F(VarnixHelperTest, AfterTheEndListenersHoldTheProcessUntilTheyGoOrTheirGraceRunsOut) {
  // Both bounds count from the command's end, not from the start of the run.
  struct Case {
    const char* what;
    bool listener;
    std::optional<Clock::duration> listenerLeavesAfter;  // after the end
    Clock::duration atLeast;
    Clock::duration below;
    bool endTaken = true;
    std::optional<Clock::duration> endTakenAfter = std::nullopt;  // after the end
    Clock::duration grace = 400ms;
  };
  // In the last row the end is taken 300 ms after it came, under a grace of 10 s. Ending below 3 s
  // therefore shows that the taking released the process, not the grace.
  const Case cases[] = {
      {"no listener, end taken", false, std::nullopt, 0ms, 1500ms},
      {"listener that lets go", true, 300ms, 300ms, 1500ms},
      {"listener that never lets go", true, std::nullopt, 400ms, 2500ms},
      {"end nobody takes", false, std::nullopt, 400ms, 2500ms, false},
      {"end a late listener takes", false, std::nullopt, 300ms, 3s, false, 300ms, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    command_ = std::make_shared<FakeCommand>();
    command_->listeners = c.listener;
    command_->endTaken = c.endTaken;
    auto h = helper(timings(10s, c.grace));
    std::optional<Clock::time_point> ended;
    auto command = command_;
    DispatchQueue::main().after(50ms, [command, &ended, c] {
      command->start();
      std::thread([command, &ended, c] {
        std::this_thread::sleep_for(50ms);
        ended = Clock::now();
        // ended is written before this call, so it is set by the time the helper can learn of the
        // end. Afterwards the thread uses only its own copies of command and c.
        command->finish();  // from the command's own thread, as a command ends
        if (c.listenerLeavesAfter) {
          std::this_thread::sleep_for(*c.listenerLeavesAfter);
          command->listeners = false;
        }
        if (c.endTakenAfter) {
          std::this_thread::sleep_for(*c.endTakenAfter);
          command->endTaken = true;
        }
      }).detach();
    });
    runFake(h);
    auto after = Clock::now() - *ended;
    EXPECT_GE(after, c.atLeast);
    EXPECT_LT(after, c.below);
    ASSERT_TRUE(h->stopTime());
    // Recorded at the command's end, not at the process's: ordering, not a time budget.
    EXPECT_GE(*h->stopTime(), *ended);
    // Had the stop time been taken only when the process ended, adding atLeast, say 400 ms, would
    // land after now.
    EXPECT_LE(*h->stopTime() + c.atLeast, Clock::now());
    EXPECT_GE(vendor_.shutdowns, 1);
    std::this_thread::sleep_for(c.listenerLeavesAfter.value_or(0ms) + c.endTakenAfter.value_or(0ms));  // the thread is done
  }
}

TEST_F(VarnixHelperTest, TermSignalCancelsARunningCommandAndTheProcessEndsAfterIt) {
  auto h = helper(timings(10s));
  DispatchQueue::main().after(50ms, [this] {
    command_->start();
    ::kill(::getpid(), SIGHUP);  // ignored while the helper runs
    ::kill(::getpid(), SIGTERM);
  });
  auto lasted = runFake(h);
  // 0 would mean that no cancel reached the command.
  EXPECT_EQ(command_->cancelSource, 4);
  EXPECT_TRUE(command_->finished);
  EXPECT_LT(lasted, 3s);
}

// Check and grace are both 10 s and nobody takes the end, so only the signal can bring the run
// below 5 s. It is sent after finish() has returned; earlier it would meet a running command and
// count as a cancel.
TEST_F(VarnixHelperTest, TermSignalAfterTheEndStopsWaitingForAReader) {
  command_->endTaken = false;
  auto h = helper(timings(10s, 10s));
  auto command = command_;
  DispatchQueue::main().after(50ms, [command] {
    command->start();
    std::thread([command] {
      command->finish();  // returns once the process has begun to end
      ::kill(::getpid(), SIGTERM);
    }).detach();
  });
  EXPECT_LT(runFake(h), 5s);
  EXPECT_TRUE(h->stopTime());
}

// With no command running there is nothing to cancel; the signal brings the next check forward
// from 10 s to the recheck delay of 100 ms.
TEST_F(VarnixHelperTest, TermSignalBeforeTheStartEndsTheProcessAtTheShortCheck) {
  auto h = helper(timings(10s));
  DispatchQueue::main().after(50ms, [] { ::kill(::getpid(), SIGTERM); });
  auto lasted = runFake(h);
  EXPECT_EQ(command_->cancelSource, 0);
  EXPECT_LT(lasted, 3s);
  // The handler is the previous one again once the helper has returned.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(VarnixHelperTest, NoOkWhenTheCommandCannotBeMadeOrServed) {
  auto h = helper(timings(10s));
  try {
    h->runHelperWithCommand("nosuch", "helper.nosuch.7");
    ADD_FAILURE() << "an unknown command started";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Bug");
    EXPECT_EQ(e.reason(), "unrecognized command name");
    EXPECT_EQ(e.details().at("Name"), PlistValue(std::string("nosuch")));
  }
  EXPECT_EQ(vendor_.served, 0);

  vendor_.fail = true;
  EXPECT_THROW(runFake(h), KLException);
  // The pipe is read here for the first time, so this covers the unknown name as well as the
  // failed serve.
  EXPECT_EQ(reply(), "");

  auto unavailable = std::make_shared<VarnixHelper>(makeUnavailableCommandVendor, timings(10s), reply_[1]);
  try {
    runFake(unavailable);
    ADD_FAILURE() << "published without a switchboard";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IPC");
  }
  EXPECT_EQ(reply(), "");
}

}  // namespace
}  // namespace kavrell
