// The client's shared connections against a stand-in scheduler published in a test
// switchboard and a switchboard of the test process: the hold time and its
// notification, which lost links are named, and peers that are absent.
#include "desktop/app/model/ClientSharedConnections.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "ipc/KLConnection.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/MonitorProtocolDeclarations.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/testing/FakeSwitchboardLink.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInScheduler.h"
#include "desktop/app/model/testing/PublishedStandInScheduler.h"
#include "desktop/app/model/SynchronousScheduling.h"

namespace kavrell {
namespace {

// Gives each test a scheduler link and a monitor link that find their peer by published name. A
// test decides whether the scheduler is present by calling publishScheduler(); none of them
// publishes a monitor, so that link stays unanswered throughout.
class ClientSharedConnectionsTest : public ::testing::Test, protected testing::ServiceFolders,
                  protected testing::PublishedStandInScheduler {
 protected:
  // The connection's link is given board_ alone, so what a test posts on board_ arrives through
  // the same kind of connection the client uses.
  std::shared_ptr<KLSwitchboardConnection> makeSwitchboard() {
    return KLSwitchboardConnection::make(
        std::make_shared<testing::FakeSwitchboardLink>(std::vector<std::shared_ptr<testing::FakeSwitchboard>>{board_}),
        ::geteuid(), board_->serviceName());
  }
  // Without an argument the client has no switchboard. The link under it is null in either case,
  // so only the scheduler and monitor can be named as lost.
  ClientSharedConnections::Links links(std::shared_ptr<KLSwitchboardConnection> switchboard = nullptr) {
    return {[switchboard] { return switchboard; }, [] { return std::shared_ptr<KLConnection>(); }, scheduler_link_,
            monitor_link_};
  }

  std::shared_ptr<testing::FakeSwitchboard> board_ =
      std::make_shared<testing::FakeSwitchboard>("com.kavrell.switchboard.test");
  // Kept as a member because a loss is recognised by address alone: the loss test posts the
  // address of the very object the client holds.
  std::shared_ptr<KLConnection> scheduler_link_ =
      std::make_shared<KLPublishedConnection>(kSchedulerPublishedName, lookup(), schedulerInterface());
  std::shared_ptr<KLConnection> monitor_link_ =
      std::make_shared<KLPublishedConnection>(kMonitorPublishedName, lookup(), monitoringProtocol());
};

// Covers both kinds of absence: the switchboard is a null pointer, while the scheduler and monitor
// links exist but find nobody under their names.
TEST_F(ClientSharedConnectionsTest, AbsentPeersAnswerNothingAndRaiseNothing) {
  ClientSharedConnections connections(links());
  EXPECT_EQ(connections.queryHoldTime(), std::nullopt);
  for (ClientConnection which : {ClientConnection::Switchboard, ClientConnection::Scheduler, ClientConnection::Monitor}) {
    EXPECT_NO_THROW(connections.connect(which));
    EXPECT_FALSE(connections.ping(which));
    EXPECT_NO_THROW(connections.disconnect(which));
  }
  EXPECT_NO_THROW(connections.observeHoldDateChanges([](const PlistValue&) {}));
  EXPECT_NO_THROW(connections.removeAllObservers());
}

TEST_F(ClientSharedConnectionsTest, ThePublishedSchedulerAnswersItsHoldTime) {
  publishScheduler();
  ClientSharedConnections connections(links());
  // A scheduler that is present answers 0 before any hold is set, which must stay distinct from
  // the nullopt of an absent one.
  EXPECT_EQ(connections.queryHoldTime(), 0.0);
  standInScheduler().setHoldTime(812345678.0);
  EXPECT_EQ(connections.queryHoldTime(), 812345678.0);
  connections.connect(ClientConnection::Scheduler);
  EXPECT_TRUE(connections.ping(ClientConnection::Scheduler));
  // The monitor is still unpublished: a scheduler that answers must not make the other link seem
  // alive.
  EXPECT_FALSE(connections.ping(ClientConnection::Monitor));
}

TEST_F(ClientSharedConnectionsTest, HoldNotificationsArriveUntilTheObserversAreRemoved) {
  auto switchboard = makeSwitchboard();
  ClientSharedConnections connections(links(switchboard));
  // Ends the test here if the switchboard cannot be reached, since the counts below would then say
  // nothing about observers.
  ASSERT_TRUE(connections.ping(ClientConnection::Switchboard));
  std::vector<PlistValue> holds;
  connections.observeHoldDateChanges([&](const PlistValue& hold) { holds.push_back(hold); });
  // Lets the registration take effect before the first post, which could otherwise be missed.
  switchboard->barrier();

  board_->post(ClientSharedConnections::kHoldNotification, "Scheduler", PlistDictionary{{"hold", PlistValue(42.0)}});
  // Has no "hold" key, so it arrives as None and becomes holds[1] below.
  board_->post(ClientSharedConnections::kHoldNotification, std::nullopt, PlistDictionary{});
  connections.removeAllObservers();
  // Lets the removal take effect, so the 7.0 posted next must not arrive and holds ends with two
  // entries, 42.0 and None.
  switchboard->barrier();
  board_->post(ClientSharedConnections::kHoldNotification, "Scheduler", PlistDictionary{{"hold", PlistValue(7.0)}});

  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds[0], PlistValue(42.0));
  EXPECT_EQ(holds[1], PlistValue());
}

TEST_F(ClientSharedConnectionsTest, OnlyHeldConnectionsAreNamedWhenLost) {
  ClientSharedConnections connections(links());
  std::vector<std::string> lost;
  connections.observeConnectionLoss([&](const std::string& identifier) { lost.push_back(identifier); });
  // The address of a local int is a real pointer that belongs to no held link, so it must go
  // unnamed.
  int stranger = 0;
  auto& center = NotificationCenter::defaultCenter();
  center.post(KLConnection::kWasDisconnectedNotification, static_cast<const void*>(monitor_link_.get()));
  center.post(KLConnection::kWasDisconnectedNotification, static_cast<const void*>(&stranger));
  // An object that is not an address has to be skipped without an error.
  center.post(KLConnection::kWasDisconnectedNotification, std::string("text"));
  connections.stopObservingConnectionLoss();
  // This link is held, but its loss comes after the observer was removed, so the monitor's name
  // alone is expected.
  center.post(KLConnection::kWasDisconnectedNotification, static_cast<const void*>(scheduler_link_.get()));
  EXPECT_EQ(lost, std::vector<std::string>{kMonitorPublishedName});
}

// The upgrade steps' scheduler: answers have arrived when a call returns.
TEST_F(ClientSharedConnectionsTest, SynchronousSchedulingAnswersBeforeItReturnsOrNotAtAll) {
  // Nothing is published yet: both calls have to return without raising, and the reply must not
  // run.
  SynchronousScheduling absent(scheduler_link_);
  bool answered = false;
  EXPECT_NO_THROW(absent.queryHoldTimeWithReply([&](double) { answered = true; }));
  EXPECT_NO_THROW(absent.setHoldTime(5));
  EXPECT_FALSE(answered);

  publishScheduler();
  // Uses the same link again, which has to find a scheduler published after its earlier calls
  // failed.
  SynchronousScheduling scheduling(scheduler_link_);
  scheduling.setHoldTime(1000.5);
  std::optional<double> hold;
  // `hold` is read right after the call, which works only if the reply has run by then.
  // ClientUpgrades::holdSchedules() reads its answer in the same way.
  scheduling.queryHoldTimeWithReply([&](double time) { hold = time; });
  EXPECT_EQ(hold, 1000.5);
  // One entry proves that the earlier setHoldTime(5) was not kept and delivered later; the hold
  // query leaves no entry.
  EXPECT_EQ(standInScheduler().calls(), std::vector<std::string>{"hold 1000.500000"});
}

}  // namespace
}  // namespace kavrell
