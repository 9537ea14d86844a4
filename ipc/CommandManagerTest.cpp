#include "ipc/CommandManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/TestSupport.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandListenerService.h"
#include "ipc/testing/HookRecordingManager.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/StandInCommand.h"

namespace kavrell {
namespace {

using testing::StandInCommand;

// The path the tool takes: a manager on a new-thread connection, the command's monitor
// sending from the command's thread through the direct connection the manager attached.
TEST(CommandManagerTest, RunsTheCommandAndHearsItThroughTheDirectConnectionOnTheMainThread) {
  auto command = std::make_shared<StandInCommand>();
  auto manager = std::make_shared<testing::HookRecordingManager>();
  auto chaperone = std::make_shared<URLResourceChaparone>(std::vector<std::string>{"file:///srv/archive.varnia"});
  manager->setResourceChaparone(chaperone);
  manager->connectToCommand(CommandInNewThread::make(command));
  manager->runCommand();
  EXPECT_EQ(command->messageNames(), (std::vector<std::string>{"addDirectListener", "run"}));
  const auto identifier = manager->connection()->listenerIdentifier();
  ASSERT_TRUE(identifier.has_value());
  auto connection = command->connection(*identifier);
  ASSERT_TRUE(connection);

  std::atomic<bool> accessDuringRun{false};
  std::thread commandThread([&] {
    connection->sendCommandStarting();
    accessDuringRun = chaperone->activeAccess();  // commandWillStart has run by now
    connection->sendUpdate({{"task", "Reading"}});
    connection->sendUpdate({{"task", "Writing"}});
    connection->sendCommandStoppedWithException(KLException("IO", "disk gone"), nullptr);
  });
  EXPECT_TRUE(testing::serveMainQueueUntil([&] { return manager->hasStopped(); }));
  commandThread.join();

  const auto hooks = manager->hooks();
  ASSERT_GE(hooks.size(), 4u);
  EXPECT_EQ(hooks.front(), "willStart");
  EXPECT_EQ(hooks[1], "didStart");
  EXPECT_EQ(hooks.back(), "didStop");
  // Reports may be merged on their way; the last one always arrives.
  EXPECT_EQ(hooks[hooks.size() - 2], "progress Writing");
  EXPECT_TRUE(manager->allOnMain.load());
  EXPECT_TRUE(accessDuringRun.load());
  EXPECT_FALSE(chaperone->activeAccess());  // stopped at the end
  ASSERT_TRUE(manager->exception().has_value());
  EXPECT_EQ(manager->exception()->reason(), "disk gone");

  manager->disconnect();
  EXPECT_EQ(command->messageNames().back(), "removeListenerWithIdentifier");
  EXPECT_FALSE(command->connection(*identifier));
}

TEST(CommandManagerTest, StopAsksTheCommandToCancelAsAListener) {
  auto command = std::make_shared<StandInCommand>();
  auto manager = std::make_shared<CommandManager>();
  manager->connectToCommand(CommandInNewThread::make(command));
  manager->stopCommand();
  auto messages = command->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].name, "cancelFrom");
  EXPECT_EQ(messages[1].value, 1);
  manager->disconnect();  // the command's connection holds the manager until then
}

// A stop request that cannot be delivered is logged and the manager leaves: its service
// drops it, although the command cannot be told either.
TEST(CommandManagerTest, UndeliverableStopIsLoggedAndTheManagerLeaves) {
  testing::SharedCaptureLogr log;
  auto service = CommandListenerService::make();
  auto command = std::make_shared<StandInCommand>();
  auto manager = std::make_shared<CommandManager>();
  manager->connectToCommand(CommandInNewThread::make(command));
  service->addListener(manager, "helper.verify.4711");
  command->failWith(KLException("IPC", "could not send message to helper process"));

  EXPECT_NO_THROW(manager->stopCommand());
  EXPECT_FALSE(service->hasListenerForCommandIdentifier("helper.verify.4711"));
  EXPECT_FALSE(manager->listenerService());
  const std::string text = log.logger()->text();
  EXPECT_NE(text.find("Caution Unable to send stop request to command"), std::string::npos) << text;
  // Once the command can be told again, the listener that was kept is detached.
  command->failWith(std::nullopt);
  manager->disconnect();
  EXPECT_EQ(command->messageNames().back(), "removeListenerWithIdentifier");
}

TEST(CommandManagerTest, CullAnswerFollowsTheCommand) {
  struct Case {
    const char* name;
    bool finished;
    bool unreachable;
    bool culled;
  };
  const Case cases[] = {
      {"running", false, false, false},
      {"finished", true, false, true},
      {"unreachable", false, true, true},
  };
  auto service = CommandListenerService::make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = std::make_shared<StandInCommand>();
    command->setFinished(c.finished);
    if (c.unreachable) command->failWith(KLException("IPC", "gone"));
    auto manager = std::make_shared<CommandManager>();
    manager->setConnection(CommandInNewThread::make(command));
    EXPECT_EQ(manager->shouldBeCulledFromService(*service), c.culled);
  }
  // Without a command there is nothing to keep it for.
  EXPECT_TRUE(std::make_shared<CommandManager>()->shouldBeCulledFromService(*service));
}

}  // namespace
}  // namespace kavrell
