#include "ipc/CommandListenerService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandManager.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/StandInCommand.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::StandInCommand;

std::shared_ptr<CommandListener> plainListener() { return std::make_shared<CommandListener>(); }

bool registered(const CommandListenerService& service, const std::shared_ptr<CommandListener>& listener) {
  for (const auto& entry : service.listeners()) {
    if (entry.second == listener) return true;
  }
  return false;
}

// Serves the main queue a little longer, so that a removal that should not come has had
// its chance.
void settle() { testing::serveMainQueueUntil([] { return false; }, 50ms); }

struct RecordingDelegate : CommandListenerServiceDelegate {
  std::shared_ptr<CommandListener> listenerForCommandIdentifier(const std::string& identifier,
                                                                const PlistDictionary& info) override {
    asked.push_back(identifier + " " + *info.at("name").string());
    return identifier == "helper.known.1" ? plainListener() : nullptr;
  }
  void willAddListener(const std::shared_ptr<CommandListener>&) override { events.push_back("add"); }
  void didRemoveListener(const std::shared_ptr<CommandListener>&) override { events.push_back("remove"); }
  std::vector<std::string> asked;
  std::vector<std::string> events;
};

TEST(CommandListenerServiceTest, OneListenerPerCommandIdentifier) {
  auto service = CommandListenerService::make();
  auto first = plainListener();
  auto second = plainListener();
  service->addListener(first, "helper.verify.1");
  service->addListener(second, "helper.verify.1");  // ignored: the first stays
  EXPECT_EQ(service->listenerForCommandIdentifier("helper.verify.1", {{"name", "verify"}}), first);
  EXPECT_EQ(first->listenerService(), service);
  EXPECT_FALSE(second->listenerService());
  EXPECT_EQ(service->listeners().size(), 1u);

  // Another listener object under another identifier; removal takes exactly that object.
  service->addListener(second, "helper.verify.2");
  service->removeListener(*first);
  EXPECT_FALSE(service->hasListenerForCommandIdentifier("helper.verify.1"));
  EXPECT_TRUE(service->hasListenerForCommandIdentifier("helper.verify.2"));
  EXPECT_FALSE(first->listenerService());
  service->removeListener(*first);  // not registered any more: nothing happens
  EXPECT_EQ(service->listeners().size(), 1u);
}

TEST(CommandListenerServiceTest, DelegateMakesListenersForUnknownCommandsAndHearsAddsAndRemovals) {
  auto service = CommandListenerService::make();
  EXPECT_FALSE(service->listenerForCommandIdentifier("helper.known.1", {{"name", "verify"}}));  // no delegate
  auto delegate = std::make_shared<RecordingDelegate>();
  service->setDelegate(delegate);

  auto made = service->listenerForCommandIdentifier("helper.known.1", {{"name", "verify"}});
  ASSERT_TRUE(made);
  EXPECT_EQ(service->listenerForCommandIdentifier("helper.known.1", {{"name", "verify"}}), made);  // kept
  EXPECT_FALSE(service->listenerForCommandIdentifier("helper.other.2", {{"name", "merge"}}));
  EXPECT_EQ(delegate->asked, (std::vector<std::string>{"helper.known.1 verify", "helper.other.2 merge"}));

  // The end of the command takes the listener out of the service.
  made->commandDidStopWithException(std::nullopt);
  EXPECT_FALSE(service->hasListenerForCommandIdentifier("helper.known.1"));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"add", "remove"}));
}

TEST(CommandListenerServiceTest, IdentifierAndPublishedName) {
  auto service = CommandListenerService::make();
  EXPECT_EQ(service->serviceIdentifier(), "CommandListenerService." + std::to_string(::getpid()));
  EXPECT_FALSE(service->published());
  service->setSwitchboardName("com.kavrell.tool.42");
  EXPECT_TRUE(service->published());
  EXPECT_EQ(service->serviceIdentifier(), "com.kavrell.tool.42");
  EXPECT_EQ(CommandListenerService::sharedService(), CommandListenerService::sharedService());
}

TEST(CommandListenerServiceTest, CullTimerRunsExactlyWhileListenersAreRegistered) {
  auto service = CommandListenerService::make();
  EXPECT_FALSE(service->cullTimerRunning());
  auto a = plainListener();
  auto b = plainListener();
  service->addListener(a, "helper.a.1");
  service->addListener(b, "helper.b.2");
  EXPECT_TRUE(service->cullTimerRunning());
  service->removeListener(*a);
  EXPECT_TRUE(service->cullTimerRunning());
  service->removeListener(*b);  // the last one
  EXPECT_FALSE(service->cullTimerRunning());
  service->addListener(a, "helper.a.1");
  EXPECT_TRUE(service->cullTimerRunning());
  service->removeAllListeners();
  EXPECT_FALSE(service->cullTimerRunning());
  EXPECT_FALSE(a->listenerService());
}

// A listener added while the last one is being removed (here by the delegate, told of
// the removal outside the service's lock) stays registered, with the cull timer running.
TEST(CommandListenerServiceTest, ListenerAddedDuringTheLastRemovalStays) {
  struct Replacing : CommandListenerServiceDelegate {
    std::weak_ptr<CommandListenerService> service;
    std::shared_ptr<CommandListener> next = plainListener();
    void didRemoveListener(const std::shared_ptr<CommandListener>& removed) override {
      if (removed != next) service.lock()->addListener(next, "helper.next.2");
    }
  };
  auto service = CommandListenerService::make();
  auto delegate = std::make_shared<Replacing>();
  delegate->service = service;
  service->setDelegate(delegate);
  auto first = plainListener();
  service->addListener(first, "helper.first.1");
  service->removeListener(*first);
  EXPECT_TRUE(registered(*service, delegate->next));
  EXPECT_EQ(delegate->next->listenerService(), service);
  EXPECT_TRUE(service->cullTimerRunning());
  service->removeAllListeners();
}

// Which listeners a cull takes: plain ones whose command was silent since the previous
// cull; managers only once their command says it finished, or cannot be asked.
TEST(CommandListenerServiceTest, CullTakesSilentListenersAndManagersOfFinishedCommands) {
  auto service = CommandListenerService::make();
  auto silent = plainListener();
  auto busy = plainListener();
  service->addListener(silent, "helper.silent.1");
  service->addListener(busy, "helper.busy.2");

  struct Managed {
    std::shared_ptr<StandInCommand> command = std::make_shared<StandInCommand>();
    std::shared_ptr<CommandManager> manager = std::make_shared<CommandManager>();
  };
  Managed running, finished, unreachable;
  finished.command->setFinished(true);
  unreachable.command->failWith(KLException("IPC", "could not send message to helper process"));
  int n = 0;
  for (Managed* m : {&running, &finished, &unreachable}) {
    m->manager->setConnection(CommandInNewThread::make(m->command));
    service->addListener(m->manager, "helper.managed." + std::to_string(++n));
  }

  // Everything added since the timer started counts as active: the first cull takes none.
  service->cullTime();
  settle();
  EXPECT_EQ(service->listeners().size(), 5u);

  busy->commandProgressDidUpdate({{"value", 1}});  // progress since that cull
  service->cullTime();
  EXPECT_TRUE(testing::serveMainQueueUntil([&] {
    return !registered(*service, silent) && !registered(*service, finished.manager) &&
           !registered(*service, unreachable.manager);
  }));
  settle();
  EXPECT_TRUE(registered(*service, busy));
  EXPECT_TRUE(registered(*service, running.manager));
  EXPECT_EQ(running.command->messageNames(), std::vector<std::string>{"queryIsFinished"});

  // Silent through the next period, the busy one goes too; the running command's
  // manager stays until its command finishes.
  service->cullTime();
  EXPECT_TRUE(testing::serveMainQueueUntil([&] { return !registered(*service, busy); }));
  settle();
  EXPECT_TRUE(registered(*service, running.manager));
  running.command->setFinished(true);
  service->cullTime();
  EXPECT_TRUE(testing::serveMainQueueUntil([&] { return service->listeners().empty(); }));
  EXPECT_FALSE(service->cullTimerRunning());
}

TEST(CommandListenerServiceTest, TheTimerCullsASilentListener) {
  auto service = CommandListenerService::make();
  service->setCullPeriod(20ms);
  auto listener = plainListener();
  service->addListener(listener, "helper.silent.1");
  // Active at the first cull, silent through the second.
  EXPECT_TRUE(testing::serveMainQueueUntil([&] { return !registered(*service, listener); }));
  EXPECT_FALSE(service->cullTimerRunning());
}

}  // namespace
}  // namespace kavrell
