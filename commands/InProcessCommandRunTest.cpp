// A command run inside the calling process as the command-line tool runs it: a
// new-thread connection, a command manager as its listener, and the main thread serving
// the main queue until the manager hears the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/testing/TestCommand.h"
#include "foundation/testing/TestSupport.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandManager.h"
#include "ipc/CommandStatusMonitor.h"
#include "ipc/testing/HookRecordingManager.h"
#include "ipc/testing/ServeMainQueue.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::TestCommand;

class InProcessCommandRunTest : public ::testing::Test {
 protected:
  // Starts the command as the tool does: run it, then attach the listener.
  std::shared_ptr<testing::HookRecordingManager> start(const std::shared_ptr<TestCommand>& command) {
    auto manager = std::make_shared<testing::HookRecordingManager>();
    manager->setConnection(CommandInNewThread::make(command));
    manager->runCommand();
    manager->connection()->connectToListener(manager);
    return manager;
  }
  void TearDown() override {
    // The run thread keeps its command until its last step.
    EXPECT_TRUE(testing::serveMainQueueUntil([] { return TestCommand::liveCount() == 0; }));
  }

  testing::SharedCaptureLogr log_;
};

size_t indexOf(const std::vector<std::string>& hooks, const std::string& hook) {
  return std::find(hooks.begin(), hooks.end(), hook) - hooks.begin();
}

TEST_F(InProcessCommandRunTest, StartProgressAndEndReachTheManagerOnTheMainThreadInOrder) {
  auto command = TestCommand::make();
  command->body = [](TestCommand& self) {
    self.commandStatusMonitor()->setStatusWithDescription("Counting sheep");
    std::this_thread::sleep_for(400ms);  // a few report cycles
  };
  auto manager = start(command);
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return manager->hasStopped(); }));

  const auto hooks = manager->hooks();
  ASSERT_FALSE(hooks.empty());
  EXPECT_EQ(hooks.back(), "didStop");
  EXPECT_LT(indexOf(hooks, "willStart"), indexOf(hooks, "didStart"));
  const size_t counting = indexOf(hooks, "progress Counting sheep");
  ASSERT_LT(counting, hooks.size());
  EXPECT_LT(indexOf(hooks, "didStart"), counting);
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "didStop"), 1);
  EXPECT_TRUE(manager->allOnMain.load());
  EXPECT_FALSE(manager->exception().has_value());
  EXPECT_GE(manager->runTime(), 0.3);

  manager->disconnect();
  EXPECT_FALSE(manager->connection()->listenerIdentifier().has_value());
}

TEST_F(InProcessCommandRunTest, StopCancelsTheCommandAsTheUsersRequest) {
  auto command = TestCommand::make();
  auto working = std::make_shared<std::atomic<bool>>(false);
  command->body = [working](TestCommand& self) {
    *working = true;
    for (;;) {
      self.cancelOrPauseCheckpoint();
      std::this_thread::sleep_for(1ms);
    }
  };
  auto manager = start(command);
  // Stopped inside its work (a stop before the work begins ends it as complete).
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return manager->commandIsRunning() && working->load(); }));
  manager->stopCommand();
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return manager->hasStopped(); }));

  ASSERT_TRUE(manager->exception().has_value());
  const KLException stopped = *manager->exception();
  EXPECT_EQ(stopped.name(), KLException::Cancel);
  EXPECT_EQ(stopped.reason(), "Verify stopped by user");
  EXPECT_TRUE(stopped.isSoft());
  EXPECT_EQ(stopped.details().at("source").intValue(), CommandManager::kStopRequestSource);
  manager->disconnect();
}

}  // namespace
}  // namespace kavrell
