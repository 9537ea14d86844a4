#include "monitor/model/MonitorSchedulerLink.h"

#include <gtest/gtest.h>

#include "ipc/KLConnection.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// A scheduler that has stopped answering: the link is up, the replies never come.
class SilentScheduler : public testing::StandInScheduler {
 public:
  SilentScheduler() : StandInScheduler({}) {}
  void queryHoldTimeWithReply(const std::function<void(double)>&) override {}
  void queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>&) override {}
};

class MonitorSchedulerLinkTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  // Must run before makeLink, which hands over the connection as it stands at that moment.
  void serve(std::shared_ptr<VarnixScheduling> scheduler) {
    vendor = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600,
                                                            PeerAdmission::user(::geteuid()),
                                                            exportScheduling(std::move(scheduler)));
    connection = std::make_shared<KLEndpointConnection>(vendor->endpoint(), schedulingProtocol());
    ConnectionLimits limits = ConnectionLimits::defaults();
    // The short call limit keeps the silent scheduler's test quick, as each of its questions waits
    // the limit out.
    limits.call = 400ms;
    connection->setLimits(limits);
  }
  // The hooks capture the fixture, so the link must not outlive it; the tests keep it in a local
  // variable.
  std::unique_ptr<MonitorSchedulerLink> makeLink() {
    MonitorSchedulerLink::Hooks hooks;
    hooks.showHeld = [this](bool held) { heldStates.push_back(held); };
    hooks.schedulerAppeared = [this] { ++appeared; };
    hooks.now = [this] { return now; };
    return std::make_unique<MonitorSchedulerLink>(connection, hooks);
  }
  // Records the names of connect and disconnect notices posted while work runs. The observers
  // capture the local list by reference, so they have to be removed before it is returned.
  std::vector<std::string> noticesDuring(const std::function<void()>& work) {
    std::vector<std::string> names;
    auto& center = NotificationCenter::defaultCenter();
    auto a = center.addObserver(MonitorSchedulerLink::kDidConnectNotification, {},
                                [&](const Notification& n) { names.push_back(n.name); });
    auto b = center.addObserver(MonitorSchedulerLink::kDidDisconnectNotification, {},
                                [&](const Notification& n) { names.push_back(n.name); });
    work();
    center.removeObserver(a);
    center.removeObserver(b);
    return names;
  }

  // The clock stands at 800,000,000 seconds after the reference date, the point from which the
  // hold times in the cases are measured.
  PlistDate now = *dateFromReferenceInterval(800'000'000);
  std::unique_ptr<KLConnectionServiceSingleton> vendor;
  std::shared_ptr<KLConnection> connection;
  std::vector<bool> heldStates;
  int appeared = 0;
};

TEST_F(MonitorSchedulerLinkTest, APublicationReadsTheHoldDateAndOnlyAFutureOneHolds) {
  auto scheduler = std::make_shared<testing::StandInScheduler>(PlistArray{});
  serve(scheduler);
  auto link = makeLink();
  struct Case {
    // One hour ahead holds; zero, exactly now and a past time do not. The held case comes first,
    // so the second case also shows that an earlier hold is cleared.
    double hold;
    bool held;
  } cases[] = {{800'003'600, true}, {0, false}, {800'000'000, false}, {799'000'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    scheduler->setHoldTime(c.hold);
    const auto notices = noticesDuring([&] { link->schedulerWasPublished(); });
    EXPECT_EQ(notices, std::vector<std::string>{"SchedulerDidConnect"});
    EXPECT_EQ(link->holdDate().has_value(), c.held);
    EXPECT_EQ(heldStates.back(), c.held);
  }
  // The hook ran once for each of the four publications, whether or not they held.
  EXPECT_EQ(appeared, 4);
  EXPECT_EQ(noticesDuring([&] { link->schedulerWasRedacted(); }), std::vector<std::string>{"SchedulerDidDisconnect"});
}

TEST_F(MonitorSchedulerLinkTest, HoldNoticesSetAndClearTheHeldState) {
  serve(std::make_shared<testing::StandInScheduler>(PlistArray{}));
  auto link = makeLink();
  link->holdDateDidChange(PlistValue(now + 1h));
  EXPECT_EQ(link->holdDate(), now + 1h);
  link->holdDateDidChange(PlistValue());
  EXPECT_FALSE(link->holdDate());
  // A string in place of a date is treated like none, and the hook still reports it, which gives
  // the second false below.
  link->holdDateDidChange(PlistValue("not a date"));
  EXPECT_EQ(heldStates, (std::vector<bool>{true, false, false}));
}

TEST_F(MonitorSchedulerLinkTest, AStoppedSchedulerCostsOneReplyLimitAndGivesTheDefaults) {
  serve(std::make_shared<SilentScheduler>());
  auto link = makeLink();
  const auto started = std::chrono::steady_clock::now();
  // The publication asks for the hold time itself, which makes it the first of the three
  // questions.
  EXPECT_NO_THROW(link->schedulerWasPublished());
  EXPECT_FALSE(link->holdDate());
  EXPECT_TRUE(link->queryNextScheduledActionInfo().empty());
  EXPECT_FALSE(link->queryHoldTime());
  // Three questions, each bounded by the 400 ms limit (generously: no timing is asserted
  // beyond "not forever").
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(MonitorSchedulerLinkTest, NoSchedulerAnswersNothingWithoutRaising) {
  // The hooks are left empty too, so a publication has to get by without a connection and without
  // callbacks.
  MonitorSchedulerLink link(nullptr, {});
  EXPECT_FALSE(link.queryHoldTime());
  EXPECT_TRUE(link.queryNextScheduledActionInfo().empty());
  EXPECT_NO_THROW(link.schedulerWasPublished());
  EXPECT_NO_THROW(link.initializeScheduler(nullptr));
}

}  // namespace
}  // namespace kavrell
