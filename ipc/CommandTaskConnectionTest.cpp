#include "ipc/CommandTaskConnection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "ipc/CommandInNewThread.h"
#include "foundation/Logr.h"
#include "ipc/CommandInSameThread.h"
#include "ipc/testing/RecordingListener.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/StandInCommand.h"

namespace kavrell {
namespace {

using testing::RecordingListener;
using testing::StandInCommand;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(CommandTaskConnectionTest, ToleranceIsClampedAndGivesTheAttemptsPerMessage) {
  struct Case {
    double given;
    double stored;
    int64_t attempts;
  };
  // The clamp comes before the formula: 2 gives 120 rather than 220, and -1 gives 20 rather than
  // -80. For 0.333 the sum is 53.3, and the cast drops the fraction to leave 53.
  const Case cases[] = {
      {0, 0, 20},
      {0.5, 0.5, 70},
      {1, 1, 120},
      {0.333, 0.333, 53},
      {2, 1, 120},
      {-1, 0, 20},
      {std::nan(""), 0, 20},
      {-kInfinity, 0, 20},
      {kInfinity, kInfinity, std::numeric_limits<int64_t>::max()},
  };
  auto connection = CommandInSameThread::make(std::make_shared<StandInCommand>());
  EXPECT_EQ(connection->tolerance(), 1.0);  // a new connection
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    connection->setTolerance(c.given);
    EXPECT_EQ(connection->tolerance(), c.stored);
    // Takes the raw value, not the stored one, so this also shows that the attempt count does its
    // own clamping.
    EXPECT_EQ(retryAttemptsForTolerance(c.given), c.attempts);
  }
}

TEST(CommandTaskConnectionTest, InProcessKindsRunMessagesWhereTheyShould) {
  auto command = std::make_shared<StandInCommand>("helper.verify.77");
  auto same = CommandInSameThread::make(command);
  auto threaded = CommandInNewThread::make(command);
  // Both pointers are converted to the base type because a braced list in a range-for needs a
  // single element type.
  for (const auto& connection : {std::shared_ptr<CommandTaskConnection>(same), std::shared_ptr<CommandTaskConnection>(threaded)}) {
    EXPECT_FALSE(connection->isRemote());
    EXPECT_FALSE(connection->isPrivileged());
    EXPECT_FALSE(connection->connectionName().has_value());
    EXPECT_EQ(connection->command(), command);
    EXPECT_EQ(connection->processIdentifier(), "helper.verify.77");  // asked of the command
  }

  same->performOnCommand([](CommandMessaging& c) { c.run(); });
  // The new-thread kind carries the message out elsewhere, and the caller waits for it.
  threaded->performOnCommand([](CommandMessaging& c) { c.cancelFrom(4); });
  auto messages = command->messages();
  // The loop above asked each connection for its process identifier, which fills entries 0 and 1.
  // The run message is therefore entry 2 and cancelFrom entry 3. The assertion stops the test
  // before a short list is indexed.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].name, "run");
  EXPECT_EQ(messages[2].thread, std::this_thread::get_id());
  EXPECT_EQ(messages[3].name, "cancelFrom");
  EXPECT_EQ(messages[3].value, 4);
  EXPECT_NE(messages[3].thread, std::this_thread::get_id());

  // A message that fails reaches the caller, whichever kind carried it.
  command->failWith(KLException("IPC", "link gone"));
  EXPECT_THROW(same->performOnCommand([](CommandMessaging& c) { c.run(); }), KLException);
  // The exception has to be carried back from the other thread to the waiting caller; one that
  // escaped a std::thread function would end the process.
  EXPECT_THROW(threaded->performOnCommand([](CommandMessaging& c) { c.run(); }), KLException);
}

TEST(CommandTaskConnectionTest, CommandsAreMadeByNameThroughTheFactory) {
  CommandMessaging::setFactory([](const std::string& name) -> std::shared_ptr<CommandMessaging> {
    return name == "verify" ? std::make_shared<StandInCommand>() : nullptr;
  });
  EXPECT_TRUE(CommandInSameThread::make("verify"));
  auto threaded = CommandInNewThread::make("verify");
  ASSERT_TRUE(threaded);
  EXPECT_TRUE(std::dynamic_pointer_cast<StandInCommand>(threaded->command()));
  EXPECT_FALSE(CommandInSameThread::make("nosuchcommand"));
  EXPECT_FALSE(CommandInNewThread::make("nosuchcommand"));
  // The factory is shared by all callers, so it is removed before other tests run. The name that
  // worked above then yields no connection, which shows that the command came from the factory.
  CommandMessaging::setFactory(nullptr);
  EXPECT_FALSE(CommandInNewThread::make("verify"));
}

TEST(CommandTaskConnectionTest, ListenerIsAttachedOnceAndDetachedByItsIdentifier) {
  auto command = std::make_shared<StandInCommand>();
  auto listener = std::make_shared<RecordingListener>();

  // The base kind attaches nothing, so detaching sends nothing.
  auto same = CommandInSameThread::make(command);
  same->connectToListener(listener);
  same->disconnectFromListener();
  EXPECT_TRUE(command->messages().empty());

  // The new-thread kind attaches on the calling thread and keeps the identifier.
  auto threaded = CommandInNewThread::make(command);
  threaded->disconnectFromListener();  // never attached: sends nothing
  EXPECT_TRUE(command->messages().empty());
  threaded->connectToListener(listener);
  ASSERT_EQ(command->messageNames(), std::vector<std::string>{"addDirectListener"});
  EXPECT_EQ(command->messages()[0].thread, std::this_thread::get_id());
  // Copied out now because disconnecting clears the connection's own value, while the checks at
  // the end still need it.
  const auto identifier = threaded->listenerIdentifier();
  ASSERT_TRUE(identifier.has_value());
  EXPECT_EQ(*identifier, ListenerDirectConnection::identifierForListener(*listener));
  EXPECT_TRUE(command->connection(*identifier));

  threaded->disconnectFromListener();
  // The first call cleared the identifier, so this one returns early and the record below holds a
  // single removal.
  threaded->disconnectFromListener();  // the second has nothing left to detach
  EXPECT_EQ(command->messageNames(), (std::vector<std::string>{"addDirectListener", "removeListenerWithIdentifier"}));
  EXPECT_EQ(command->messages()[1].text, *identifier);
  EXPECT_FALSE(threaded->listenerIdentifier().has_value());
  EXPECT_FALSE(command->connection(*identifier));
}

TEST(CommandTaskConnectionTest, LogLineBelongsToItsThread) {
  EXPECT_FALSE(CommandTaskConnection::logLine());
  LogLine line = Logr::log(kLogDebug, "connection work");
  // A null line would equal an unset one, and the comparison below would then prove nothing.
  ASSERT_TRUE(line);
  CommandTaskConnection::setLogLine(line);
  EXPECT_EQ(CommandTaskConnection::logLine(), line);
  // Starts out non-null, so finding it null afterwards proves that the other thread read its own
  // empty slot. The join makes that write visible before the check.
  LogLine seenElsewhere = line;
  std::thread([&] { seenElsewhere = CommandTaskConnection::logLine(); }).join();
  EXPECT_FALSE(seenElsewhere);
  // Later tests may run on this same thread, and the first expectation of this test needs an empty
  // slot if it is repeated.
  CommandTaskConnection::setLogLine(nullptr);
  EXPECT_FALSE(CommandTaskConnection::logLine());
}

}  // namespace
}  // namespace kavrell
