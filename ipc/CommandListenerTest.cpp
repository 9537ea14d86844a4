/*
 * Drives a listener with the messages a command sends and checks the hooks that follow, the state
 * it records and the notices its observers get. One test sends from a second thread while the main
 * thread serves its queue. The others call the listener on the main thread, where the hooks run
 * before the call returns, so they need no queue. HookListener passes start, progress and end on
 * to the base class and then notes each hook's name, so a noted hook means that the base has
 * already handled it.
 */
#include "ipc/CommandListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/testing/ServeMainQueue.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// Records which hooks ran, and whether each ran on the main thread.
class HookListener : public CommandListener {
 public:
  void commandWillStart() override { note("willStart"); }
  void commandDidStart() override {
    // The base call is what records the start; without it startTime would stay empty and the
    // listener would not count as running.
    CommandListener::commandDidStart();
    note("didStart");
  }
  void commandProgressDidUpdate(const PlistDictionary& update) override {
    CommandListener::commandProgressDidUpdate(update);
    // Each update sent to this listener needs a "value" entry, because its number becomes part of
    // the noted text: {"value", 2} is noted as "progress 2".
    note("progress " + std::to_string(update.at("value").intValue()));
  }
  void commandDidStopWithException(const std::optional<KLException>& exception) override {
    CommandListener::commandDidStopWithException(exception);
    note("didStop");
  }

  // Returns a copy made under the lock, so the command's thread can count the hooks while the main
  // thread may be adding one.
  std::vector<std::string> hooks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hooks_;
  }
  bool allOnMainThread() const { return allOnMain_.load(); }

 private:
  void note(const std::string& hook) {
    // One hook off the main thread clears the flag for good. It is atomic because it is written
    // and read without the mutex.
    if (!isMainThread()) allOnMain_ = false;
    std::lock_guard<std::mutex> guard(mutex_);
    hooks_.push_back(hook);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> hooks_;
  std::atomic<bool> allOnMain_{true};
};

size_t count(const std::vector<std::string>& hooks) { return hooks.size(); }

// A command's thread sends the messages; the hooks run on the main thread in order, and
// the two messages that wait return only once their hook has run.
TEST(CommandListenerTest, MessagesFromACommandThreadRunTheHooksOnTheMainThreadInOrder) {
  auto listener = std::make_shared<HookListener>();
  std::atomic<bool> done{false};
  // Plain variables are enough for the two counts: the command's thread writes them, and the main
  // thread reads them only after join.
  size_t hooksAfterPrepare = 0;
  size_t hooksAfterStop = 0;
  std::thread command([&] {
    listener->commandPrepare();
    hooksAfterPrepare = count(listener->hooks());
    listener->commandStarted();
    listener->progressUpdate({{"value", 1}});
    listener->progressUpdate({{"value", 2}});
    listener->commandStoppedWithExceptionData(dataForException(KLException("IO", "disk gone")));
    hooksAfterStop = count(listener->hooks());
    done = true;
  });
  // The main thread has to serve its queue before it joins. commandPrepare and the stop message
  // wait for hooks that run here, so joining first would leave both threads waiting for each
  // other.
  EXPECT_TRUE(testing::serveMainQueueUntil([&] { return done.load(); }));
  command.join();

  EXPECT_EQ(listener->hooks(), (std::vector<std::string>{"willStart", "didStart", "progress 1", "progress 2", "didStop"}));
  EXPECT_TRUE(listener->allOnMainThread());
  // Only willStart can have run when commandPrepare returns, as nothing else was sent yet. By the
  // return of the stop message all five are in: willStart, didStart, two progress hooks and
  // didStop.
  EXPECT_EQ(hooksAfterPrepare, 1u);
  EXPECT_EQ(hooksAfterStop, 5u);
  ASSERT_TRUE(listener->exception().has_value());
  EXPECT_EQ(listener->exception()->reason(), "disk gone");
  EXPECT_TRUE(listener->hasStopped());
  EXPECT_FALSE(listener->commandIsRunning());
}

TEST(CommandListenerTest, EndDataDecidesTheException) {
  struct Case {
    const char* name;
    std::optional<PlistData> data;
    const char* exceptionName;  // none: no exception
  };
  const Case cases[] = {
      {"success", std::nullopt, nullptr},
      {"failure", dataForException(KLException("Cancel", "Verify stopped by user")), "Cancel"},
      // Unreadable data still ends the listener, as a failure.
      {"unreadable", PlistData{'n', 'o', 'p', 'e'}, KLException::Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<HookListener>();
    listener->commandStoppedWithExceptionData(c.data);  // on the main thread: runs inline
    EXPECT_TRUE(listener->hasStopped());
    EXPECT_EQ(listener->exception().has_value(), c.exceptionName != nullptr);
    // The name is compared only where one is expected; the success case has a null name here,
    // which must not reach the comparison.
    if (c.exceptionName) {
      EXPECT_EQ(listener->exception()->name(), c.exceptionName);
    }
  }
}

TEST(CommandListenerTest, StartAndEndAreRecordedOnceAndNoticed) {
  auto listener = std::make_shared<HookListener>();
  std::vector<std::string> notices;
  // The observer is called with prior true before a change and false after it. It holds a
  // reference to notices, which is destroyed before listener, so it is removed by its token
  // further down.
  const uint64_t token = listener->addPropertyObserver(
      [&](const std::string& key, bool prior) { notices.push_back((prior ? "will " : "did ") + key); });

  EXPECT_EQ(listener->runTime(), 0.0);  // before the start
  EXPECT_FALSE(listener->hasStarted());
  listener->commandDidStart();
  const auto started = listener->startTime();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(listener->commandIsRunning());
  // Lets measurable time pass, so that the run time read next is above zero.
  std::this_thread::sleep_for(5ms);
  EXPECT_GT(listener->runTime(), 0.0);  // grows while running
  listener->commandDidStart();          // a second start notice
  EXPECT_EQ(listener->startTime(), started);

  listener->commandDidStopWithException(KLException("IO", "first"));
  const auto stopped = listener->stopTime();
  ASSERT_TRUE(stopped.has_value());
  const double runTime = listener->runTime();
  // A repeated end keeps the first stop time, and so the run time too, but its exception replaces
  // the earlier one: the reason goes from "first" to "second".
  listener->commandDidStopWithException(KLException("IO", "second"));  // a second end notice
  EXPECT_EQ(listener->stopTime(), stopped);
  EXPECT_EQ(listener->runTime(), runTime);
  EXPECT_EQ(listener->exception()->reason(), "second");

  // Six notices for the start and six for the end, each a group of "will" before its group of
  // "did". The repeated start and end above add none, not even for the replaced exception.
  EXPECT_EQ(notices, (std::vector<std::string>{"will started", "will startTime", "will commandIsRunning", "did started",
                                               "did startTime", "did commandIsRunning", "will stopped", "will stopTime",
                                               "will commandIsRunning", "did stopped", "did stopTime",
                                               "did commandIsRunning"}));
  listener->removePropertyObserver(token);
  auto fresh = std::make_shared<HookListener>();
  bool replied = false;
  // The reply arrives before the call returns, on a listener that has never been started.
  fresh->doNothingButReply([&] { replied = true; });
  EXPECT_TRUE(replied);
  EXPECT_EQ(fresh->roles(), CommandListener::kRoleListener);
}

}  // namespace
}  // namespace kavrell
