/*
 * Drives the controller through the fixture's listener service and notification center, as the
 * application would, and checks pane order, counts and the idle line. Commands are followed and
 * ended on the test's own thread; removals wait on the main queue, so tests that expect a pane to
 * leave serve that queue until the count falls.
 */
#include "monitor/model/ActivityWindowController.h"

#include <gtest/gtest.h>

#include "ipc/testing/ServeMainQueue.h"
#include "monitor/model/ActivityProgressManager.h"
#include "monitor/model/MonitorSchedulerLink.h"
#include "monitor/model/testing/MonitorDelegateFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class ActivityWindowControllerTest : public ::testing::Test, protected testing::MonitorDelegateFixture {
 protected:
  ActivityWindowController& controller() { return *application->activityWindowController(); }
  // Follows one command as a running one. The action is set before the listener is requested,
  // because the controller reads it while adding the pane. Returns null when no progress manager
  // was given.
  std::shared_ptr<ActivityProgressManager> follow(const std::string& identifier,
                                                  std::optional<std::string> action = std::nullopt) {
    command(identifier)->setActionUUID(action);
    auto listener = listeners->listenerForCommandIdentifier(identifier, {{"name", PlistValue("capture")}});
    auto manager = std::dynamic_pointer_cast<ActivityProgressManager>(listener);
    if (manager) manager->commandDidStart();
    return manager;
  }
  // Raw pointers in display order, for comparing identity; the tests hold the shared pointers, so
  // the addresses stay valid.
  std::vector<ActivityProgressManager*> panes() {
    std::vector<ActivityProgressManager*> order;
    for (const auto& manager : controller().activeManagers()) order.push_back(manager.get());
    return order;
  }
};

TEST_F(ActivityWindowControllerTest, OneListenerPerCommandIdentifier) {
  auto first = listeners->listenerForCommandIdentifier("helper.capture.7", {{"name", PlistValue("capture")}});
  auto second = listeners->listenerForCommandIdentifier("helper.capture.7", {{"name", PlistValue("capture")}});
  ASSERT_NE(first, nullptr);
  // The repeated request yields the same listener over a single connection, and so a single pane.
  EXPECT_EQ(first, second);
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(first->roles(), 3u);
  // Neither another command name, a missing name nor a refused connection yields a listener, and
  // the count of 1 at the end shows that none of them left a pane behind.
  EXPECT_EQ(listeners->listenerForCommandIdentifier("helper.dump.8", {{"name", PlistValue("dump")}}), nullptr);
  EXPECT_EQ(listeners->listenerForCommandIdentifier("helper.capture.9", {}), nullptr);
  refuseConnections = true;
  EXPECT_EQ(listeners->listenerForCommandIdentifier("helper.capture.10", {{"name", PlistValue("capture")}}), nullptr);
  EXPECT_EQ(controller().paneCount(), 1u);
}

TEST_F(ActivityWindowControllerTest, ALaterRunOfOneActionTakesTheEarlierPanesPlace) {
  auto first = follow("helper.capture.1", "action-A");
  auto other = follow("helper.capture.2", "action-B");
  auto loose = follow("helper.capture.3");
  ASSERT_EQ(panes(), (std::vector<ActivityProgressManager*>{first.get(), other.get(), loose.get()}));
  // The default linger of 60 seconds is left in place, so the ended pane still holds the first
  // position when the next run of action-A arrives.
  first->commandDidStopWithException(std::nullopt);
  drainMainQueue();
  auto again = follow("helper.capture.4", "action-A");
  EXPECT_EQ(panes(), (std::vector<ActivityProgressManager*>{again.get(), other.get(), loose.get()}));
  EXPECT_TRUE(first->resigned());
  // Commands no action started never replace each other.
  auto looseAgain = follow("helper.capture.5");
  // Three panes plus one: the second command without an action is appended at the end.
  EXPECT_EQ(panes().size(), 4u);
  EXPECT_EQ(panes().back(), looseAgain.get());
}

TEST_F(ActivityWindowControllerTest, ThePaneCountDrivesTheDockCountAndTheActiveBit) {
  // Even with no linger the removal is queued, so it happens only once the main queue is served.
  controller().setEndedPaneLinger(0ms);
  auto one = follow("helper.capture.1");
  auto two = follow("helper.capture.2");
  EXPECT_EQ(application->dockActivityPaneCount(), 2u);
  EXPECT_EQ(application->statusItemState() & MonitorApplicationDelegate::kCommandsActive, 1u);
  // One request for each added pane, not just for the first.
  EXPECT_EQ(windowFrontRequests, 2);  // shown on start (the registered default)
  EXPECT_EQ(controller().runningManagers().size(), 2u);
  one->commandDidStopWithException(std::nullopt);
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return controller().paneCount() == 1; }));
  EXPECT_EQ(controller().runningManagers().size(), 1u);
  // An end with an exception removes the pane in the same way as the normal end above.
  two->commandDidStopWithException(KLException(KLException::IO, "gone"));
  ASSERT_TRUE(testing::serveMainQueueUntil([&] { return controller().paneCount() == 0; }));
  EXPECT_EQ(application->dockActivityPaneCount(), 0u);
  EXPECT_EQ(application->statusItemState(), 0u);
}

TEST_F(ActivityWindowControllerTest, TheIdleLineShowsBesidePanesOnlyWhenTheNextActionIsNear) {
  // Eleven minutes is 660 seconds, beyond the limit of 600. The clock reads this variable by
  // reference, so assigning to it below moves the time.
  PlistDate now = nextActionTime - 11min;
  controller().setClock([&] { return now; });
  EXPECT_TRUE(controller().nextActionLineShown());
  EXPECT_EQ(controller().nextActionTitle(), "Idle");
  // The title is checked straight after posting, without serving the queue: the handler for this
  // notice runs during the post.
  NotificationCenter::defaultCenter().post(MonitorSchedulerLink::kDidConnectNotification);
  EXPECT_EQ(controller().nextActionTitle(), "Next Action: Nightly");
  EXPECT_EQ(controller().nextActionTime(), nextActionTime);
  EXPECT_TRUE(controller().nextActionLineShown());  // no pane: always shown
  auto pane = follow("helper.capture.1");
  struct Case {
    std::chrono::seconds before;
    // Both sides of the limit are covered: 601 seconds is still hidden, while 600 itself is shown.
    bool shown;
  } cases[] = {{11min, false}, {601s, false}, {600s, true}, {1min, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.count());
    now = nextActionTime - c.before;
    // Recomputes visibility from the time already held; moving the clock alone changes nothing.
    controller().nextActionDidChange();
    EXPECT_EQ(controller().nextActionLineShown(), c.shown);
  }
  NotificationCenter::defaultCenter().post(MonitorSchedulerLink::kDidDisconnectNotification);
  EXPECT_EQ(controller().nextActionTitle(), "Idle");
  EXPECT_FALSE(controller().nextActionTime());
  EXPECT_FALSE(controller().nextActionLineShown());  // a pane, and nothing scheduled
}

}  // namespace
}  // namespace kavrell
