/*
 * Runs commands through TestCommand, whose body a test can supply, and checks what comes out: the
 * reply, log lines, notifications, listener events and the environment given to scripts. Typically
 * a test starts a command with a reply that arrives through a future, drives it from the test
 * thread with holds, pauses or cancels, and then waits for the future. Direct listeners are called
 * on the main queue, so tests that use them must serve that queue while they wait. The log, the
 * switchboard and the monitor provider are shared by the process, so tests undo what they install,
 * and the fixture waits for its commands to be gone.
 */
#include "commands/Command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "processing/RepositoryCommandContext.h"
#include "status/CommandStatus.h"
#include "commands/testing/StandInSessionPeer.h"
#include "commands/testing/StartWithReply.h"
#include "commands/testing/TestCommand.h"
#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBPath.h"
#include "foundation/testing/TestSupport.h"
#include "ipc/CommandListener.h"
#include "ipc/CommandStatusMonitor.h"
#include "ipc/ListenerDirectConnection.h"
#include "ipc/testing/ServeMainQueue.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::TestCommand;

// Counts local notifications of one name posted for one command.
class PostCounter {
 public:
  // Observes with the address of the Command base as the object, the same pointer Command passes
  // for itself in runScript, so posts made for another command are not counted. The handler keeps
  // a pointer to this counter, which the destructor's removal of the observer makes valid for long
  // enough.
  PostCounter(const char* name, const Command& command) {
    observer_ = NotificationCenter::defaultCenter().addObserver(
        name, static_cast<const void*>(&command), [this](const Notification&) { ++count_; });
  }
  ~PostCounter() { NotificationCenter::defaultCenter().removeObserver(observer_); }
  int count() const { return count_.load(); }

 private:
  NotificationCenter::Observer observer_;
  // Atomic because a post can be delivered on another thread than the one that reads the count.
  // The initializer runs before the constructor body adds the observer, so an early post already
  // finds 0 here.
  std::atomic<int> count_{0};
};

// Keeps what a listener is told, in order.
class RecordingListener : public CommandListener {
 public:
  // The roles tell the command what the listener is to it: the scheduler test passes
  // kRoleRunningAction, whose leaving releases a hold, and the monitor test kRoleProgressDisplay,
  // whose presence ends loneliness.
  explicit RecordingListener(uint32_t roles = kRoleListener) : roles_(roles) {}
  void commandPrepare() override { add("prepare"); }
  void commandStarted() override { add("started"); }
  void progressUpdate(const PlistDictionary& update) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("progress");
    for (const auto& [key, value] : update) {
      if (value.string()) seen_[key] = *value.string();
    }
  }
  // The event and its data are stored under one lock, so a test that has seen "stopped" in
  // events() can rely on endData() being set.
  void commandStoppedWithExceptionData(const std::optional<PlistData>& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("stopped");
    endData_ = data;
  }
  uint32_t roles() const override { return roles_; }

  // Answers a copy, so a test must keep the result in a variable before taking iterators from it;
  // two calls give two separate vectors.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Compares with the latest string reported under the key, because progressUpdate overwrites
  // earlier ones. A value that was reported and then replaced answers false, and values that are
  // not strings are not kept.
  bool sawValue(const std::string& key, const std::string& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = seen_.find(key);
    return found != seen_.end() && found->second == value;
  }
  std::optional<PlistData> endData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endData_;
  }

 private:
  void add(const char* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  uint32_t roles_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::map<std::string, std::string> seen_;
  std::optional<PlistData> endData_;
};

// Runs the command with a reply and waits for its end; answers the reply's exception.
std::optional<KLException> runToEnd(const std::shared_ptr<Command>& command,
                                    std::chrono::milliseconds limit = 10000ms) {
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  // Direct listeners are served on the main queue, as a program's main thread does.
  if (!testing::serveMainQueueUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }, limit)) {
    ADD_FAILURE() << "no reply";
    // A missing reply must not look like success, which is nullopt here, so the caller gets an
    // exception with a name of its own.
    return KLException("none", "no reply");
  }
  // Waited for separately, because a reply that has arrived is not taken to mean that finished()
  // already answers true.
  EXPECT_TRUE(testing::waitUntil([&] { return command->finished(); }, limit));
  Command::ExceptionData data = future.get();
  if (!data) return std::nullopt;
  return exceptionFromData(*data);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of the line that holds part; empty when none does.
std::string lineWith(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (contains(line, part)) return line;
  }
  return {};
}

// Gives every detail as text so that tests can compare it directly: the integer source 5 becomes
// "5". A missing key gives the empty string, the same as a stored empty one.
std::string detailText(const KLException& e, const std::string& key) {
  auto found = e.details().find(key);
  if (found == e.details().end()) return {};
  return found->second.string() ? *found->second.string() : std::to_string(found->second.intValue());
}

class CommandTest : public ::testing::Test {
 protected:
  // The run threads of this test's commands end before the next test begins.
  void TearDown() override { EXPECT_TRUE(testing::waitUntil([] { return TestCommand::liveCount() == 0; }, 10000ms)); }

  // Tests that go through several cases create a capture of their own inside the loop, so that a
  // line logged by one case cannot satisfy the check of the next.
  testing::SharedCaptureLogr capture_;
  std::vector<std::string> lines() { return capture_.logger()->flushed(); }
};

// ---- Life cycle ----

TEST_F(CommandTest, CommandMadeByNameRunsItsSequenceAndEndsWithTheEndLine) {
  // commandForName can make the command only once its class is registered, so this must come
  // first. With it in place, the null answers below are due to the names: "Verify" fails because
  // of its capital letter.
  TestCommand::Registration registration;
  EXPECT_EQ(Command::commandForName("Verify"), nullptr);
  EXPECT_EQ(Command::commandForName("no such command"), nullptr);
  auto command = std::dynamic_pointer_cast<TestCommand>(Command::commandForName("verify"));
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->commandStatusMonitor()->permanentValues().at("name").string() != nullptr, true);
  // Built from "helper", the command name and the process id, for example "helper.verify.812" in
  // process 812. Nothing in it tells two verify commands of one process apart, so tests that run
  // two set their own identifiers.
  EXPECT_EQ(command->processIdentifier(), "helper.verify." + std::to_string(getpid()));
  PostCounter terminated(Command::kCommandDidTerminateNotification, *command);

  EXPECT_FALSE(command->running());
  auto failure = runToEnd(command);
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(command->executeCount.load(), 1);
  EXPECT_FALSE(command->running());
  EXPECT_TRUE(command->finished());
  // The termination post may come a little after finished() turns true, hence a wait instead of a
  // direct comparison.
  EXPECT_TRUE(testing::waitUntil([&] { return terminated.count() == 1; }, 1000ms));

  auto all = lines();
  std::string description = lineWith(all, "Verify test");
  std::string executing = lineWith(all, "executing");
  // The elapsed time is part of the text searched for, so this rests on the command's run being
  // short.
  std::string end = lineWith(all, "Verify finished (00:00)");
  std::string stopped = lineWith(all, "#debug# stopped");
  // These are assertions because the order check finds a line by its whole text: an empty line
  // would give the end index and a misleading failure about the order.
  ASSERT_FALSE(description.empty());
  ASSERT_FALSE(executing.empty());
  ASSERT_FALSE(end.empty());
  ASSERT_FALSE(stopped.empty());
  EXPECT_TRUE(contains(end, "------- Verify finished (00:00)"));
  // In order: description, executing, end line, stopped.
  auto position = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
  EXPECT_LT(position(description), position(executing));
  EXPECT_LT(position(executing), position(end));
  EXPECT_LT(position(end), position(stopped));
}

TEST_F(CommandTest, EndWordAndReplyFollowTheExceptionThatEndedTheWork) {
  // The end word and the reply are independent. A soft exception flagged ".Complete" ends as
  // "finished" and is still sent in the reply; the same kind without the flag ends as
  // "incomplete". An exception that is no KLException reaches the reply under the name "Bug" and
  // also leaves a "Program exception" line in the log, which the KLException cases must not do.
  struct Case {
    const char* label;
    std::function<void()> raise;
    const char* endWord;
    const char* replyName;  // nullptr: no reply exception
    bool programException;
  };
  const Case cases[] = {
      {"success", [] {}, "finished", nullptr, false},
      {"hard", [] { throw KLException(KLException::IO, "disk on fire"); }, "incomplete", "IO", false},
      {"soft complete",
       [] { throw KLException(KLException::Info, "problems encountered").setSoft(true).setFlag(".Complete"); },
       "finished", "Info", false},
      {"soft, not complete", [] { throw KLException(KLException::Info, "half done").setSoft(true); }, "incomplete",
       "Info", false},
      {"program", [] { throw std::runtime_error("out of range"); }, "incomplete", "Bug", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::SharedCaptureLogr capture;
    auto command = TestCommand::make();
    command->body = [&c](TestCommand&) { c.raise(); };
    auto failure = runToEnd(command);
    auto all = capture.logger()->flushed();
    EXPECT_FALSE(lineWith(all, std::string("Verify ") + c.endWord + " (").empty());
    ASSERT_EQ(failure.has_value(), c.replyName != nullptr);
    if (failure) {
      EXPECT_EQ(failure->name(), c.replyName);
      if (!c.programException) {
        EXPECT_EQ(detailText(*failure, ".Command"), "verify");
        EXPECT_FALSE(detailText(*failure, ".LogLine").empty());
      }
    }
    EXPECT_EQ(!lineWith(all, "Program exception").empty(), c.programException);
    // The stored exception answers the same later.
    std::optional<PlistData> later;
    // The query calls its handler before it returns, so the result can be captured by reference
    // and checked on the next line.
    command->queryExecutionExceptionDataWithReply([&](const Command::ExceptionData& data) { later = data; });
    EXPECT_EQ(later.has_value(), c.replyName != nullptr);
  }
}

TEST_F(CommandTest, DirectListenerSeesStartProgressAndEnd) {
  auto command = TestCommand::make();
  auto listener = std::make_shared<RecordingListener>();
  std::string identifier = command->addDirectListener(listener);
  EXPECT_FALSE(identifier.empty());
  command->body = [](TestCommand& self) {
    self.commandStatusMonitor()->setStatusWithDescription("Counting sheep");
    std::this_thread::sleep_for(400ms);  // a few report cycles
    throw KLException(KLException::Data, "bad sheep");
  };
  runToEnd(command);
  // The reply can arrive before the listener is told of the end, and listeners are called on the
  // main queue, so the queue is served further until "stopped" is the last event. The two calls of
  // events() make separate copies, but the list only grows, so the second cannot be empty when the
  // first was not.
  ASSERT_TRUE(testing::serveMainQueueUntil(
      [&] { return !listener->events().empty() && listener->events().back() == "stopped"; }, 5000ms));
  auto events = listener->events();
  // A listener attached before the start is caught up with the current report first.
  auto prepare = std::find(events.begin(), events.end(), "prepare");
  // Each search starts at the event found before it, which is how the order is checked. A progress
  // event sent before "started", as part of the catch-up, therefore does not satisfy the last
  // search.
  ASSERT_NE(prepare, events.end());
  auto started = std::find(prepare, events.end(), "started");
  ASSERT_NE(started, events.end());
  EXPECT_NE(std::find(started, events.end(), "progress"), events.end());
  EXPECT_TRUE(listener->sawValue("task", "Counting sheep"));
  ASSERT_TRUE(listener->endData().has_value());
  EXPECT_EQ(exceptionFromData(*listener->endData()).reason(), "bad sheep");
}

// ---- Protocol fields ----

TEST_F(CommandTest, CustomDescriptionIsTrimmedAndCut) {
  std::string emoji = "\xF0\x9F\x90\x91";  // outside the basic plane: two UTF-16 units
  std::string manyEmoji;
  for (int i = 0; i < 200; ++i) manyEmoji += emoji;
  // Spaces and tabs are cut from both ends while a newline stays, and a text with nothing left is
  // stored as none. The limit is 256 UTF-16 units: 300 letters become 256, and 200 sheep of two
  // units each become 128, which is 512 bytes. Counting bytes would cut far too early, and
  // counting characters would keep all 200.
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" \t  ", std::nullopt},
      {"\t Nightly run  ", "Nightly run"},
      {" two lines\n", "two lines\n"},
      {std::string(300, 'x'), std::string(256, 'x')},
      {manyEmoji, manyEmoji.substr(0, 128 * emoji.size())},
  };
  auto command = TestCommand::make();
  for (const auto& c : cases) {
    command->setCustomDescription(c.given);
    EXPECT_EQ(command->customDescription(), c.stored);
  }
  // A blank text also removes a description set earlier, here the row of sheep, so both
  // descriptions fall back to the command's own texts.
  command->setCustomDescription("  ");
  EXPECT_EQ(command->displayDescription(), "Verify test subject");
  EXPECT_EQ(command->logDescription(), "Verify test");
  command->setCustomDescription("Mine");
  EXPECT_EQ(command->displayDescription(), "Mine");
  EXPECT_EQ(command->logDescription(), "Mine");
}

TEST_F(CommandTest, ProtocolQueriesAnswerOnce) {
  auto command = TestCommand::make();
  // The handlers run before their query returns, so they may use this local counter. Six queries
  // must give exactly 6: a query that stayed silent or answered twice would change the sum, even
  // though the checks inside the handlers could not notice it.
  int replies = 0;
  command->queryComponentVersionWithReply([&](std::string v) {
    ++replies;
    EXPECT_EQ(v, "Helper-3.0.7.7");
  });
  command->queryBuildNumberWithReply([&](uint32_t v) {
    ++replies;
    EXPECT_EQ(v, 198407);
  });
  command->querySupportsPropertyWithReply("holdWithReason:", [&](bool v) {
    ++replies;
    EXPECT_TRUE(v);
  });
  // An unsupported property has to be answered with false; leaving out the reply would make the
  // count 5.
  command->querySupportsPropertyWithReply("setRepositoryRef:", [&](bool v) {
    ++replies;
    EXPECT_FALSE(v);
  });
  command->queryRunStateWithReply([&](bool running, bool finished, bool held) {
    ++replies;
    EXPECT_FALSE(running || finished || held);
  });
  command->setProcessIdentifier("helper.verify.42");
  command->queryProcessIdentifierWithReply([&](std::string v) {
    ++replies;
    EXPECT_EQ(v, "helper.verify.42");
  });
  EXPECT_EQ(replies, 6);
  // A name that is not a string becomes "" here, so the test fails at the comparison and does not
  // dereference a null pointer.
  EXPECT_EQ(command->listenerRequestInfo().at("name").string() ? *command->listenerRequestInfo().at("name").string()
                                                                : "",
            "verify");
}

// An archive command as the contexts see it: a command with an open archive.
class ArchiveHoldingCommand : public Command {
 public:
  explicit ArchiveHoldingCommand(RepositoryPackage::Ref repository) : repository_(std::move(repository)) {}
  const RepositoryPackage::Ref& repository() const { return repository_; }

 private:
  RepositoryPackage::Ref repository_;
};

TEST_F(CommandTest, ArchiveContextTakesTheArchiveOfItsCommand) {
  // Declared before the package, so the folder is destroyed after it and still exists while the
  // package closes.
  testing::TemporaryFolder folder("kavrell-context");
  auto package = RepositoryPackage::makeCreatingRepository("Test", folder.path());
  auto command = std::make_shared<ArchiveHoldingCommand>(package);
  // The command has not been started, so the context must get the archive from the object as it
  // stands.
  RepositoryCommandContext context(command);
  EXPECT_EQ(context.command(), command);
  EXPECT_EQ(context.repository(), package);
}

// ---- Hold, pause, cancel ----

TEST_F(CommandTest, HeldCommandShowsItsReasonAndRunsWhenReleased) {
  // The hold is set before the start, so the run meets it before any work. A held command counts
  // as running, but it cannot be paused and its execute count stays 0 until the release.
  auto command = TestCommand::make();
  Command::Timings timings;
  timings.holdWait = 50ms;  // several waits go by
  command->setTimings(timings);
  command->holdWithReason("Waiting for another capture");
  EXPECT_TRUE(command->held());
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        // There may be no current status yet just after the start, so the pointer is tested before
        // its description is read.
        auto status = command->commandStatusMonitor()->currentStatus();
        return status && status->taskDescription() == "Waiting for another capture";
      },
      5000ms));
  // Covers about three hold waits of 50 ms. If the hold ended together with its first wait, the
  // execute count below would already be 1.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(command->executeCount.load(), 0);
  EXPECT_TRUE(command->running());
  EXPECT_FALSE(command->canPause());
  command->releaseHold();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(future.get().has_value());
  EXPECT_EQ(command->executeCount.load(), 1);
}

TEST_F(CommandTest, CancelWhileHeldEndsWithTheSoftStopException) {
  auto command = TestCommand::make();
  command->holdWithReason("held");
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  // The cancel must find the command running: on an idle command it would store nothing, as
  // CancelRequestsThatStoreNothing shows.
  ASSERT_TRUE(testing::waitUntil([&] { return command->running(); }, 5000ms));
  command->cancelFrom(Command::kCancelSourceScheduler);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto data = future.get();
  ASSERT_TRUE(data.has_value());
  KLException stop = exceptionFromData(*data);
  EXPECT_EQ(stop.name(), "Cancel");
  // A cancel that comes before the work begins ends with this general text, without naming the
  // source. The flag ".Complete" is what makes the end line say "finished"; a cancel raised during
  // the work has no such flag and ends as "incomplete".
  EXPECT_EQ(stop.reason(), "Verify stopped");
  EXPECT_TRUE(stop.isSoft());
  EXPECT_TRUE(stop.hasFlag(".Complete"));
  EXPECT_TRUE(stop.hasFlag(".Null"));
  EXPECT_EQ(command->executeCount.load(), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return command->finished(); }, 5000ms));
  auto all = lines();
  EXPECT_FALSE(lineWith(all, "Verify test").empty());  // the description is logged first
  EXPECT_FALSE(lineWith(all, "Verify finished (").empty());
}

TEST_F(CommandTest, CancelFromAnotherThreadIsRaisedByTheNextCheckpoint) {
  struct Case {
    // The sources are written as plain numbers because the numbers leave the program: the "source"
    // detail carries them, and an epilogue script receives them in KL_COMMAND_CANCELED.
    // Renumbering the constants must make this test fail.
    int32_t source;
    const char* text;
  };
  const Case cases[] = {{0, "no one"},      {1, "user"},   {2, "another action"}, {3, "scheduler"},
                        {4, "quit signal"}, {5, "script"}, {6, "itself"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::SharedCaptureLogr capture;
    auto command = TestCommand::make();
    EXPECT_EQ(command->cancelDescriptionFromSource(c.source), std::string("Verify stopped by ") + c.text);
    PostCounter canceledPosts(Command::kCommandWasCanceledNotification, *command);
    std::atomic<bool> inLoop{false};
    std::atomic<int> checkpointsAfterCancel{0};
    command->body = [&](TestCommand& self) {
      inLoop = true;
      for (;;) {
        // Read before the checkpoint on purpose. When it is true the cancel is already stored, so
        // the checkpoint has to raise and the increment is not reached. Read afterwards, a cancel
        // arriving just behind a checkpoint that rightly returned would be counted as a miss.
        bool wasCanceled = self.canceled();
        self.cancelOrPauseCheckpoint();
        if (wasCanceled) ++checkpointsAfterCancel;  // never reached: the checkpoint raises
        std::this_thread::sleep_for(1ms);
      }
    };
    std::future<Command::ExceptionData> future = testing::startWithReply(command);
    ASSERT_TRUE(testing::waitUntil([&] { return inLoop.load(); }, 5000ms));
    // The separate thread is neither the command's run thread nor the one that started it. Joining
    // it ensures that cancelFrom has returned before the checks begin.
    std::thread([&] { command->cancelFrom(c.source); }).join();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto data = future.get();
    ASSERT_TRUE(data.has_value());
    KLException canceled = exceptionFromData(*data);
    EXPECT_EQ(canceled.name(), "Cancel");
    EXPECT_EQ(canceled.reason(), std::string("Verify stopped by ") + c.text);
    EXPECT_EQ(detailText(canceled, "source"), std::to_string(c.source));
    EXPECT_EQ(detailText(canceled, ".Explain"), "canceled_verify");
    EXPECT_TRUE(canceled.isSoft());
    EXPECT_FALSE(canceled.hasFlag(".Complete"));
    EXPECT_EQ(checkpointsAfterCancel.load(), 0);
    EXPECT_EQ(canceledPosts.count(), 1);
    ASSERT_TRUE(testing::waitUntil([&] { return command->finished(); }, 5000ms));
    auto all = capture.logger()->flushed();
    // The request's line names who asked.
    auto request = std::find_if(all.begin(), all.end(), [](const std::string& l) { return contains(l, "Minutia Received cancel request"); });
    ASSERT_NE(request, all.end());
    // The next line reads the log line that follows the request, so both the request and a
    // successor must exist before the iterator is advanced and dereferenced.
    ASSERT_NE(request + 1, all.end());
    EXPECT_TRUE(contains(*(request + 1), std::string("Verify stopped by ") + c.text)) << *(request + 1);
    EXPECT_FALSE(lineWith(all, "Verify incomplete (").empty());
    std::string problem = lineWith(all, "caught exception");
    EXPECT_FALSE(problem.empty());
    EXPECT_FALSE(lineWith(all, "Action canceled").empty());
  }
}

TEST_F(CommandTest, CancelRequestsThatStoreNothing) {
  // A command that cannot be canceled refuses (logged once per process) and posts nothing.
  auto stubborn = TestCommand::make(false);
  PostCounter stubbornTerminated(Command::kCommandDidTerminateNotification, *stubborn);
  PostCounter stubbornCanceled(Command::kCommandWasCanceledNotification, *stubborn);
  stubborn->cancelFrom(Command::kCancelSourceUser);
  // Asked twice so that the sum below also covers a repeated request: neither refusal may post
  // anything.
  stubborn->cancelFrom(Command::kCancelSourceUser);
  EXPECT_FALSE(stubborn->canceled());
  EXPECT_NE(Logr::logLineForKey("cantCancel"), nullptr);
  EXPECT_EQ(stubbornTerminated.count() + stubbornCanceled.count(), 0);

  // An idle command posts CommandDidTerminate, so its host ends, and stores nothing.
  auto idle = TestCommand::make();
  PostCounter idleTerminated(Command::kCommandDidTerminateNotification, *idle);
  idle->cancelFrom(Command::kCancelSourceUser);
  // Read right after cancelFrom without waiting, so the post has to be delivered before cancelFrom
  // returns.
  EXPECT_EQ(idleTerminated.count(), 1);
  EXPECT_FALSE(idle->canceled());
}

TEST_F(CommandTest, SecondCancelKeepsTheFirstAndUncancelAcceptsANewOne) {
  auto command = TestCommand::make();
  PostCounter canceledPosts(Command::kCommandWasCanceledNotification, *command);
  // Keeps the body blocked at a place without checkpoints, so the run stays alive while the test
  // cancels, takes the cancel back and cancels again. With a checkpoint in the body, the first
  // cancel would end the run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inBody{false};
  std::shared_ptr<KLException> seenAfterUncancel;
  command->body = [&](TestCommand&) {
    inBody = true;
    released.wait();
  };
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  ASSERT_TRUE(testing::waitUntil([&] { return inBody.load(); }, 5000ms));

  command->cancelFrom(Command::kCancelSourceUser);
  command->cancelFrom(Command::kCancelSourceScheduler);
  // Both requests post, but the second does not replace the stored exception: the reason still
  // names the user and not the scheduler.
  EXPECT_EQ(canceledPosts.count(), 2);
  ASSERT_NE(command->cancelException(), nullptr);
  EXPECT_EQ(command->cancelException()->reason(), "Verify stopped by user");
  EXPECT_NE(Logr::logLineForKey("multicancel"), nullptr);

  // Clears the stored exception, so a checkpoint passes again and the next request is stored as if
  // it were the first. That is why the later reason reads "by itself".
  command->uncancel();
  EXPECT_FALSE(command->canceled());
  EXPECT_NO_THROW(command->cancelCheckpoint());
  command->cancelFrom(Command::kCancelSourceItself);
  ASSERT_TRUE(command->canceled());
  EXPECT_EQ(command->cancelException()->reason(), "Verify stopped by itself");
  EXPECT_THROW(command->cancelCheckpoint(), KLException);

  // The body cannot return before this, so all checks that need a running command stand above it.
  // A cancel asked after the end of the run would find an idle command.
  release.set_value();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The body returned without a checkpoint: the run itself succeeded.
  EXPECT_FALSE(future.get().has_value());
}

TEST_F(CommandTest, PauseWaitsUntilResumeOrItsEnd) {
  auto command = TestCommand::make();
  // Steps test and body through the pauses: 1 means the body is ready, 2 that the first pause has
  // been asked for, 3 that its checkpoint has returned, 4 that the second pause has been asked
  // for. Without these steps a checkpoint could run before its pause was set and return at once.
  std::atomic<int> phase{0};
  std::atomic<bool> resumeCalled{false};
  // Starts as true so that a body which fails to get past the first checkpoint cannot pass the
  // check below.
  std::atomic<bool> returnedBeforeResume{true};
  std::atomic<bool> pausedSeen{false};
  std::chrono::steady_clock::time_point pauseAsked, secondReturned;
  command->body = [&](TestCommand& self) {
    phase = 1;
    while (phase == 1) std::this_thread::sleep_for(1ms);  // the test asks for a pause
    self.cancelOrPauseCheckpoint();                       // 30 s unless resumed
    returnedBeforeResume = !resumeCalled.load();
    phase = 3;
    while (phase == 3) std::this_thread::sleep_for(1ms);
    self.pauseCheckpoint();  // ends by itself
    secondReturned = std::chrono::steady_clock::now();
  };
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  ASSERT_TRUE(testing::waitUntil([&] { return phase == 1; }, 5000ms));
  EXPECT_TRUE(command->canPause());
  command->pauseFor(30);
  // The pause counts from the request and not from the checkpoint that waits in it: the body is
  // still spinning in phase 1 here.
  EXPECT_TRUE(command->paused());
  EXPECT_FALSE(command->canPause());
  phase = 2;
  // Gives the body time to reach the checkpoint. Had it returned by itself, returnedBeforeResume
  // would be true, since resumeCalled is still false.
  std::this_thread::sleep_for(100ms);
  pausedSeen = command->paused();
  // Set before resume(), because the body may go on the moment resume() is called and then reads
  // this flag.
  resumeCalled = true;
  command->resume();
  ASSERT_TRUE(testing::waitUntil([&] { return phase == 3; }, 5000ms));
  EXPECT_TRUE(pausedSeen.load());
  EXPECT_FALSE(returnedBeforeResume.load());
  EXPECT_FALSE(command->paused());
  // Taken before the pause is asked for, so the measured span contains the whole pause and cannot
  // be shorter than 200 ms. There is no upper bound, as a busy machine may wake the body late.
  pauseAsked = std::chrono::steady_clock::now();
  command->pauseFor(0.2);
  phase = 4;
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // secondReturned is a plain variable written on the run thread. Reading it is in order because
  // the future became ready after the body had ended.
  EXPECT_GE(secondReturned - pauseAsked, 200ms);
}

TEST_F(CommandTest, CancelEndsAPauseAndIsRaisedByTheFollowingCheckpoint) {
  auto command = TestCommand::make();
  std::atomic<bool> waiting{false};
  std::atomic<bool> pauseReturned{false};
  command->body = [&](TestCommand& self) {
    while (!self.paused()) std::this_thread::sleep_for(1ms);
    // Set just before the checkpoint, as nothing can be reported from inside it; the test adds a
    // short sleep to let the body enter the pause.
    waiting = true;
    self.cancelOrPauseCheckpoint();  // waits in the pause, returns on the cancel
    pauseReturned = true;
    self.cancelCheckpoint();
  };
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  ASSERT_TRUE(testing::waitUntil([&] { return command->running(); }, 5000ms));
  // Asked besides running(), because a command can be running and still refuse a pause, as it does
  // while held.
  ASSERT_TRUE(testing::waitUntil([&] { return command->canPause(); }, 5000ms));
  command->pauseFor(60);
  ASSERT_TRUE(testing::waitUntil([&] { return waiting.load(); }, 5000ms));
  // If the cancel came before the body was inside the pause, cancelOrPauseCheckpoint would raise
  // it directly and pauseReturned would stay false.
  std::this_thread::sleep_for(50ms);
  command->cancelFrom(Command::kCancelSourceUser);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pauseReturned.load());
  auto data = future.get();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(exceptionFromData(*data).reason(), "Verify stopped by user");
  // A pause asked of a canceled command is ignored.
  command->pauseFor(30);
  EXPECT_FALSE(command->paused());
}

// ---- Monitor auto-connect and listener roles ----

TEST_F(CommandTest, SchedulerListenerLeavingReleasesTheHold) {
  auto command = TestCommand::make();
  // This role marks the listener on whose behalf the command is held. Once it has left nobody
  // could release the hold, so its removal must do so: the test does not call releaseHold.
  auto scheduler = std::make_shared<RecordingListener>(CommandListener::kRoleRunningAction);
  std::string identifier = command->addDirectListener(scheduler);
  command->holdWithReason("Concurrency limit");
  command->setMonitorAutoconnect(true);
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return command->running(); }, 5000ms));
  // The condition is always false, so this simply serves the main queue for 50 ms and its result
  // is ignored. It gives a hold that does not work the time to show.
  testing::serveMainQueueUntil([] { return false; }, 50ms);
  EXPECT_EQ(command->executeCount.load(), 0);
  command->removeListenerWithIdentifier(identifier);
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }, 10000ms));
  EXPECT_EQ(command->executeCount.load(), 1);
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return command->finished(); }, 5000ms));
  EXPECT_FALSE(command->monitorAutoconnect());  // turned off at the end
}

TEST_F(CommandTest, LonelyCheckAttachesTheActivityMonitor) {
  auto monitorListener = std::make_shared<RecordingListener>(CommandListener::kRoleProgressDisplay);
  // A check already under way when the test ends still calls its copy of the provider:
  // what the provider touches lives as long as that copy.
  auto askedCount = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& asked = *askedCount;
  Command::setMonitorListenerProvider([askedCount, monitorListener](Command& command) -> std::shared_ptr<ListenerConnection> {
    ++*askedCount;
    return std::make_shared<ListenerDirectConnection>(monitorListener, command.processIdentifier());
  });
  auto command = TestCommand::make();
  Command::Timings timings;
  // One minute is far beyond the 5 second waits below, so a second check within them cannot come
  // from the regular interval. It has to come from the 20 ms set for a progress listener that
  // leaves.
  timings.lonelyInterval = 60000ms;
  timings.lonelyAfterProgressLeft = 20ms;
  command->setTimings(timings);

  // With no progress listener the first check comes at once and attaches the monitor.
  command->setMonitorAutoconnect(true);
  ASSERT_TRUE(testing::waitUntil([&] { return asked.load() == 1; }, 5000ms));
  // The provider is counted when it is called, before its connection is attached. The role
  // therefore gets a wait of its own, and without it the direct check below might still find the
  // command lonely.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return (command->commandStatusMonitor()->listenerRoles() & CommandListener::kRoleProgressDisplay) != 0; },
      5000ms));
  // A check while a progress listener is attached asks nothing.
  command->statusMonitorLonely();
  EXPECT_EQ(asked.load(), 1);
  // When it leaves, the next check comes soon (not after the long interval).
  command->removeListenerWithIdentifier(ListenerDirectConnection::identifierForListener(*monitorListener));
  EXPECT_TRUE(testing::waitUntil([&] { return asked.load() == 2; }, 5000ms));
  command->setMonitorAutoconnect(false);
  // The provider is shared by the process. Left in place, it would be asked by the lonely commands
  // of later tests.
  Command::setMonitorListenerProvider(nullptr);
}

TEST_F(CommandTest, EachCommandHearsTheMonitorStartWhileAnotherStopsListening) {
  // Shared with the provider: a check under way when the test ends still calls its copy.
  struct Asked {
    std::mutex mutex;
    std::map<std::string, int> counts;
  };
  auto asked = std::make_shared<Asked>();
  // Declared before the commands and therefore destroyed after them, also when an assertion leaves
  // the test early.
  struct ForgetProvider {
    ~ForgetProvider() { Command::setMonitorListenerProvider(nullptr); }
  } forgetProvider;  // after the commands are gone
  Command::setMonitorListenerProvider([asked](Command& command) -> std::shared_ptr<ListenerConnection> {
    std::lock_guard<std::mutex> lock(asked->mutex);
    ++asked->counts[command.processIdentifier()];
    return nullptr;  // no monitor answers: the command stays lonely
  });
  auto askedOf = [asked](const std::string& identifier) {
    std::lock_guard<std::mutex> lock(asked->mutex);
    // An identifier not seen yet is entered with 0, so asking before the first check is allowed.
    // This writes to the map, which is why it needs the lock.
    return asked->counts[identifier];
  };
  Command::Timings timings;
  timings.lonelyInterval = 60000ms;
  timings.lonelyAfterMonitorStart = 20ms;
  auto first = TestCommand::make();
  auto second = TestCommand::make();
  // The counts are kept by identifier, and by default both commands would have the same one, so
  // their checks could not be told apart.
  first->setProcessIdentifier("helper.verify.first");
  second->setProcessIdentifier("helper.verify.second");
  for (const auto& command : {first, second}) {
    command->setTimings(timings);
    command->setMonitorAutoconnect(true);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return askedOf("helper.verify.first") == 1; }, 5000ms));
  ASSERT_TRUE(testing::waitUntil([&] { return askedOf("helper.verify.second") == 1; }, 5000ms));

  // The first stops listening; the second still hears the monitor start and checks soon.
  first->setMonitorAutoconnect(false);
  // Stands for the start of the monitor. The first command has just removed its observer; if the
  // two shared an observer name, that would have removed the second's as well, and its count would
  // stay at 1 until the long interval had passed.
  SwitchboardNotifications::shared()->postNotification("com.kavrell.monitor", "Monitor", {});
  EXPECT_TRUE(testing::waitUntil([&] { return askedOf("helper.verify.second") == 2; }, 5000ms));
  // Read after the second command has reacted, so the first has had a similar time to react
  // wrongly.
  EXPECT_EQ(askedOf("helper.verify.first"), 1);
  second->setMonitorAutoconnect(false);
}

// ---- Scripts ----

class CommandScriptTest : public CommandTest {
 protected:
  // A script that writes its environment to <name>.env, then runs tail and exits with status.
  std::shared_ptr<WBPath> script(const std::string& name, int status, const std::string& tail = "") {
    std::string path = folder_.at(name + ".sh");
    // The environment is written first, so the file exists as soon as the script has begun, even
    // when the tail runs long. The quotes around the path are needed because some tests use names
    // with spaces, such as "hard failure".
    testing::writeFile(path, "#!/bin/sh\nenv > '" + folder_.at(name + ".env") + "'\n" + tail + "\nexit " +
                                 std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return WBPath::pathWithPath(path);
  }
  // Reads the file line by line and splits at the first "=", so a value may contain further ones.
  // A value with a line break would be cut at the break, so these checks suit single-line values.
  // A last line without a newline is still read.
  std::map<std::string, std::string> environmentOf(const std::string& name) {
    std::map<std::string, std::string> variables;
    std::string text = testing::readFile(folder_.at(name + ".env"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      size_t equals = line.find('=');
      if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
    }
    return variables;
  }
  bool ran(const std::string& name) { return ::access(folder_.at(name + ".env").c_str(), F_OK) == 0; }
  // A command whose prologue asks for the user's session, waiting that long for its answer.
  std::shared_ptr<TestCommand> sessionScriptCommand(
      const std::string& name, int status,
      std::chrono::milliseconds timeout = Command::Timings().scriptResultTimeout) {
    auto command = TestCommand::make();
    Command::Timings timings;
    timings.scriptResultTimeout = timeout;
    command->setTimings(timings);
    // This sends runScript to the user's session first; the local executor follows only when the
    // session gives no answer at all.
    command->setScriptsNeedUI(true);
    command->setPrologScriptPath(script(name, status));
    return command;
  }

  testing::TemporaryFolder folder_{"kavrell-command"};
};

// Follows a failed prologue to the end: exit status 1 makes runScript answer false,
// runPrologScript cancels with the script source, the work is skipped, and the epilogue still runs
// with the variables that describe the ending.
TEST_F(CommandScriptTest, FailedPrologueCancelsWithSourceFiveAndTheEpilogueStillRuns) {
  auto command = TestCommand::make();
  command->setActionUUID("A1B2-C3");
  command->setPrologScriptPath(script("prologue", 1));
  command->setEpilogScriptPath(script("epilogue", 0));
  auto failure = runToEnd(command);
  EXPECT_EQ(command->executeCount.load(), 0);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "Verify stopped");
  ASSERT_NE(command->cancelException(), nullptr);
  EXPECT_EQ(detailText(*command->cancelException(), "source"), "5");

  auto prologue = environmentOf("prologue");
  // Looked up with count because the index operator would add the missing key. These variables
  // come from composeEpilogEnvironment, which a prologue does not go through.
  EXPECT_EQ(prologue.count("KL_COMMAND_CANCELED"), 0u);
  EXPECT_EQ(prologue.count("KL_COMMAND_SUCCESS"), 0u);
  auto epilogue = environmentOf("epilogue");
  EXPECT_EQ(epilogue["KL_COMMAND_CANCELED"], "5");
  // The command was canceled and still reports success: composeEpilogEnvironment sets "0" for hard
  // and program exceptions, while "Verify stopped" is soft. A script that wants to know about a
  // cancel has to read KL_COMMAND_CANCELED.
  EXPECT_EQ(epilogue["KL_COMMAND_SUCCESS"], "1");
  EXPECT_TRUE(contains(epilogue["KL_COMMAND_EXCEPTION"], "Verify stopped"));
  for (auto* variables : {&prologue, &epilogue}) {
    EXPECT_EQ((*variables)["KL_PROCESS_ID"], std::to_string(getpid()));
    EXPECT_EQ((*variables)["KL_COMMAND_ID"], command->processIdentifier());
    EXPECT_EQ((*variables)["KL_COMMAND_TYPE"], "verify");
    EXPECT_EQ((*variables)["KL_COMMAND_TYPE_DISPLAY"], "Verify");
    EXPECT_EQ((*variables)["KL_COMMAND_TITLE"], "Verify test subject");
    EXPECT_EQ((*variables)["KL_COMMAND_FUNCTIONAL_TITLE"], "Verify test subject");
    EXPECT_EQ((*variables)["KL_ACTION_ID"], "A1B2-C3");
  }
  EXPECT_FALSE(lineWith(lines(), "Prologue script canceled action").empty());
}

TEST_F(CommandScriptTest, EpilogueLearnsHowTheCommandEnded) {
  // For a KLException the value of KL_COMMAND_SUCCESS depends on isHard alone, so the soft failure
  // gives "1" together with an exception text. The logic_error lands in the handler for standard
  // exceptions, which counts as a failure in any case and gives "0".
  struct Case {
    const char* label;
    std::function<void()> raise;
    const char* success;
    bool hasException;
  };
  const Case cases[] = {
      {"success", [] {}, "1", false},
      {"hard failure", [] { throw KLException(KLException::IO, "disk on fire"); }, "0", true},
      {"soft failure", [] { throw KLException(KLException::Info, "nothing captured").setSoft(true); }, "1", true},
      {"program exception", [] { throw std::logic_error("broken invariant"); }, "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto command = TestCommand::make();
    // The label names the script and its environment file, so a case cannot read what an earlier
    // one left behind.
    command->setEpilogScriptPath(script(c.label, 3));  // an epilogue's failure changes nothing
    command->body = [&c](TestCommand&) { c.raise(); };
    auto failure = runToEnd(command);
    EXPECT_EQ(failure.has_value(), c.hasException);
    auto epilogue = environmentOf(c.label);
    EXPECT_EQ(epilogue["KL_COMMAND_SUCCESS"], c.success);
    EXPECT_EQ(epilogue.count("KL_COMMAND_EXCEPTION"), c.hasException ? 1u : 0u);
    EXPECT_EQ(epilogue.count("KL_COMMAND_CANCELED"), 0u);
    EXPECT_EQ(epilogue.count("KL_ACTION_ID"), 0u);
  }
}

TEST_F(CommandScriptTest, CancelDuringAPrologueTerminatesTheScript) {
  auto command = TestCommand::make();
  // exec puts sleep in the place of the shell, so terminating the script's process ends the sleep
  // itself. Otherwise the sleep would be a child of the shell that could go on after it. The exit
  // line behind it is not reached.
  command->setPrologScriptPath(script("slow", 0, "exec sleep 30"));
  auto start = std::chrono::steady_clock::now();
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  // The script must be running before the cancel. An earlier cancel would be caught by
  // scriptCancelRequested_, and the executor's cancel would not be tested.
  ASSERT_TRUE(testing::waitUntil([&] { return ran("slow"); }, 10000ms));
  command->cancelFrom(Command::kCancelSourceUser);
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  // Less than the 30 seconds the script would sleep, so it was stopped and did not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto data = future.get();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(exceptionFromData(*data).reason(), "Verify stopped");
  EXPECT_EQ(command->executeCount.load(), 0);
}

// Stands in for the activity monitor of the user's session on the in-process switchboard.
class SessionMonitor {
 public:
  // answer: the final result to send (none: never answer).
  explicit SessionMonitor(std::optional<bool> answer) : answer_(answer) {
    auto switchboard = SwitchboardNotifications::shared();
    switchboard->addObserver("test.session.run", "RunCommandScript", "Command", [this](const PlistDictionary& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the decision to answer, so a monitor that stays silent still shows that it
      // was asked.
      requests_.push_back(info);
      std::string id = *info.at("CommandID").string();
      if (!answer_) return;
      // Answers from a thread of its own, so the handler returns and releases the mutex first. The
      // thread is detached and may outlive this object, so it captures the identifier and the
      // answer by value and not the object.
      std::thread([id, answer = *answer_] {
        auto board = SwitchboardNotifications::shared();
        board->postNotification("CommandScriptStatus", "Monitor", {{"CommandID", id}});  // still running
        std::this_thread::sleep_for(30ms);
        // A final answer for another command, with the opposite result. A waiting command that did
        // not compare the identifier would take this one and end the wrong way.
        board->postNotification("CommandScriptStatus", "Monitor", {{"CommandID", "helper.other.1"},
                                                                   {"ScriptSuccess", !answer}});
        board->postNotification("CommandScriptStatus", "Monitor", {{"CommandID", id}, {"ScriptSuccess", answer}});
      }).detach();
    });
    switchboard->addObserver("test.session.cancel", "CancelCommandScript", "Command",
                             [this](const PlistDictionary& info) {
                               std::lock_guard<std::mutex> lock(mutex_);
                               cancels_.push_back(*info.at("CommandID").string());
                             });
  }
  ~SessionMonitor() {
    // Observers are removed by name, and the names are fixed, so a test should have one such
    // monitor alive at a time. The handlers hold a pointer to this object and must be gone before
    // its members are.
    SwitchboardNotifications::shared()->removeObserver("test.session.run");
    SwitchboardNotifications::shared()->removeObserver("test.session.cancel");
  }
  std::vector<PlistDictionary> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }

 private:
  std::optional<bool> answer_;
  std::mutex mutex_;
  std::vector<PlistDictionary> requests_;
  std::vector<std::string> cancels_;
};

TEST_F(CommandScriptTest, ScriptsNeedingTheUserSessionAreRunThereOrHereAfterTheTimeOut) {
  {
    SCOPED_TRACE("the session answers");
    SessionMonitor session(false);
    // The local script would succeed with status 0 while the session answers failure, so the
    // outcome shows whose result the command used.
    auto command = sessionScriptCommand("session", 0);
    auto failure = runToEnd(command);
    EXPECT_FALSE(ran("session"));  // run by the session, not here
    ASSERT_EQ(session.requests().size(), 1u);
    auto request = session.requests()[0];
    EXPECT_EQ(*request.at("CommandID").string(), command->processIdentifier());
    EXPECT_EQ(request.at("ScriptType").unsignedValue(), 0u);
    // The path is sent as an archived object and has to be unpacked, whereas the identifier and
    // the environment are sent as plain values.
    EXPECT_EQ(*archivedObject(*request.at("ScriptPath").data()).string(), folder_.at("session.sh"));
    EXPECT_EQ(*request.at("ScriptEnvironment").dictionary()->at("KL_COMMAND_TYPE").string(), "verify");
    ASSERT_TRUE(failure.has_value());  // its failure cancels the command
    EXPECT_EQ(detailText(*command->cancelException(), "source"), "5");
  }
  {
    SCOPED_TRACE("no session answers");
    testing::SharedCaptureLogr capture;
    SessionMonitor session(std::nullopt);
    // Nobody answers, so after 100 ms the wait ends without a result. That is different from a
    // failed script: runScript gets no answer and goes on to run the script here, which succeeds.
    auto command = sessionScriptCommand("fallback", 0, 100ms);
    auto failure = runToEnd(command);
    EXPECT_FALSE(failure.has_value());
    EXPECT_TRUE(ran("fallback"));
    EXPECT_EQ(session.requests().size(), 1u);
    EXPECT_FALSE(
        lineWith(capture.logger()->flushed(), "Prologue could not be executed in a UI session; will execute in helper session")
            .empty());
  }
}

// The monitor goes away before it answers: it may have started the script, so the script
// failed (it is not run here as well) and the wait ends without its time-out.
TEST_F(CommandScriptTest, AMonitorThatGoesAwayFailsTheScriptItWasAskedToRun) {
  testing::SharedCaptureLogr capture;
  testing::StandInSessionPeer peer;
  SessionMonitor session(std::nullopt);
  auto command = sessionScriptCommand("orphaned", 0);
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  // The command starts watching the peer before it posts the request. Once the request has been
  // seen, the loss below is sure to meet a watch.
  ASSERT_TRUE(testing::waitUntil([&] { return session.requests().size() == 1; }, 20000ms));
  peer.goAway();
  ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(future.get().has_value());
  ASSERT_NE(command->cancelException(), nullptr);
  EXPECT_EQ(detailText(*command->cancelException(), "source"), "5");
  EXPECT_FALSE(ran("orphaned"));
  EXPECT_EQ(command->executeCount.load(), 0);
  const auto lines = capture.logger()->flushed();
  EXPECT_FALSE(lineWith(lines, "Prologue failed: the activity monitor running it in the UI session went away").empty());
  // This line belongs to a time-out without an answer. Its absence shows that the loss was settled
  // as a failed script, which does not lead to a second run here.
  EXPECT_TRUE(lineWith(lines, "could not be executed in a UI session").empty());
  peer.goAway();  // a late loss finds the wait over
}

TEST_F(CommandScriptTest, TwoCommandsWaitingForTheSessionEachGetTheirOwnAnswer) {
  // The session answers only once both commands wait, so each one's wait must survive the other's.
  const std::map<std::string, bool> answers = {{"helper.verify.first", true}, {"helper.verify.second", false}};
  std::mutex mutex;
  // Used by the handler through references, together with the mutex. Both are declared before
  // stopObserving, so the observer is removed while they still exist.
  size_t waiting = 0;
  auto switchboard = SwitchboardNotifications::shared();
  switchboard->addObserver("test.session.both", "RunCommandScript", "Command", [&](const PlistDictionary&) {
    std::lock_guard<std::mutex> lock(mutex);
    // The first request makes this 1, which is less than 2, and returns; the second makes it 2 and
    // starts the answers. Both commands are then registered and waiting.
    if (++waiting < answers.size()) return;
    std::thread([answers] {
      for (const auto& [id, answer] : answers) {
        SwitchboardNotifications::shared()->postNotification("CommandScriptStatus", "Monitor",
                                                             {{"CommandID", id}, {"ScriptSuccess", answer}});
      }
    }).detach();
  });
  struct StopObserving {
    ~StopObserving() { SwitchboardNotifications::shared()->removeObserver("test.session.both"); }
  } stopObserving;

  // Each local script would end the other way, so a command that missed its answer and
  // ran the script here after the time-out ends wrongly.
  auto make = [&](const std::string& identifier, const std::string& name, int status) {
    auto command = sessionScriptCommand(name, status, 3000ms);
    // Set before the start, because the command reads its identifier when it posts the request and
    // compares later answers with that value.
    command->setProcessIdentifier(identifier);
    return command;
  };
  // The first script would fail here with status 1 while its session answer is true; the second
  // would succeed here while its answer is false.
  auto first = make("helper.verify.first", "first", 1);
  auto second = make("helper.verify.second", "second", 0);
  std::future<Command::ExceptionData> firstFuture = testing::startWithReply(first);
  std::future<Command::ExceptionData> secondFuture = testing::startWithReply(second);
  ASSERT_EQ(firstFuture.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(secondFuture.wait_for(20s), std::future_status::ready);

  EXPECT_FALSE(firstFuture.get().has_value());
  EXPECT_EQ(first->executeCount.load(), 1);
  // Kept in a variable because a future gives its value once; a second get() would not be allowed.
  Command::ExceptionData secondData = secondFuture.get();
  ASSERT_TRUE(secondData.has_value());
  ASSERT_NE(second->cancelException(), nullptr);
  EXPECT_EQ(detailText(*second->cancelException(), "source"), "5");
  EXPECT_EQ(second->executeCount.load(), 0);
  EXPECT_FALSE(ran("first"));
  EXPECT_FALSE(ran("second"));
}

TEST_F(CommandScriptTest, CancelDuringASessionScriptAsksTheSessionToStopIt) {
  SessionMonitor session(std::nullopt);
  // A cancel does not end the wait for the session by itself. With a monitor that does not answer,
  // the wait lasts until its time-out, so 300 ms keeps the test short.
  auto command = sessionScriptCommand("remote", 0, 300ms);
  std::future<Command::ExceptionData> future = testing::startWithReply(command);
  // The command marks the script as being in the user's session before it posts the request, so a
  // cancel from here on is passed on to the session.
  ASSERT_TRUE(testing::waitUntil([&] { return session.requests().size() == 1; }, 5000ms));
  command->cancelFrom(Command::kCancelSourceUser);
  // Checked right after cancelFrom: the cancel notification and the request to the session have
  // both been delivered by the time it returns.
  EXPECT_EQ(session.cancels(), std::vector<std::string>{command->processIdentifier()});
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // The canceled command does not run the script itself after the time-out.
  EXPECT_FALSE(ran("remote"));
  // After the time-out runScript finds the cancel request noted and answers false before it starts
  // an executor, so neither the script nor the work runs.
  EXPECT_EQ(command->executeCount.load(), 0);
}

}  // namespace
}  // namespace kavrell
