/*
 * Tests how the listener of a command turns start, progress and stop reports into notices, history
 * refreshes, live status and the removal of its pane. The tests get the manager from the fixture's
 * listeners and then call its command methods themselves, in place of an engine. Some of the work
 * is put on the main queue, so that queue must be drained or served before its effects are
 * checked.
 */
#include "monitor/model/ActivityProgressManager.h"

#include <gtest/gtest.h>

#include "monitor/model/ActivityWindowController.h"
#include "monitor/model/testing/MonitorDelegateFixture.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

class ActivityProgressManagerTest : public ::testing::Test, protected testing::MonitorDelegateFixture {
 protected:
  // Gives null when the listeners offer none for the identifier, which the first test relies on
  // for a command that has ended.
  std::shared_ptr<ActivityProgressManager> follow(const std::string& identifier, const std::string& name = "capture") {
    auto listener = listeners->listenerForCommandIdentifier(identifier, {{"name", PlistValue(name)}});
    return std::dynamic_pointer_cast<ActivityProgressManager>(listener);
  }
  static void stop(ActivityProgressManager& manager, std::optional<KLException> failure) {
    manager.commandDidStopWithException(failure);
    // The manager stops listening and posts its end notification from a block on the main queue,
    // which has to run before the checks.
    drainMainQueue();
  }
};

TEST_F(ActivityProgressManagerTest, StartAndEndPostTheirNoticesAndEndsRefreshTheHistory) {
  // Kinds are NoticeKind values: 0 started, 1 complete, 2 incomplete. The two ".Null" cases differ
  // only in the count of items left out: none takes the path of a normal end and gives 1, one item
  // makes it a failure and gives 2.
  struct Case {
    const char* what;
    std::optional<KLException> failure;
    std::vector<int32_t> kinds;
    bool failed;
  } cases[] = {
      {"success", std::nullopt, {0, 1}, false},
      {"failure", KLException(KLException::IO, "disk gone").setFlag(".DataBad"), {0, 2}, true},
      {"null exception", KLException(KLException::Info, "nothing to do").setFlag(".Null"), {0, 1}, false},
      {"null exception with items left out",
       KLException(KLException::Info, "nothing captured").setFlag(".Null").setDetail(PlistValue(uint64_t(1)), "itemsLeftOut"),
       {0, 2}, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notices.clear();
    // The count runs on across the cases, so each one compares with its own starting value.
    const int refreshes = historyRefreshes;
    // Each case needs a fresh identifier, since one whose command has ended gets no new manager.
    auto manager = follow("helper.capture." + std::to_string(++index));
    ASSERT_NE(manager, nullptr);
    manager->commandDidStart();
    stop(*manager, c.failure);
    stop(*manager, c.failure);  // pushed and caught up: heard twice, ended once
    std::vector<int32_t> kinds;
    for (const auto& notice : notices) kinds.push_back(notice.kind);
    EXPECT_EQ(kinds, c.kinds);
    // The stand-in command names itself "verify" and describes itself "Verify".
    EXPECT_EQ(notices.front().title, "Verify");
    EXPECT_EQ(notices.back().details, "Verify");
    EXPECT_EQ(manager->endedWithFailure(), c.failed);
    if (c.failed) {
      // The incomplete notice carries the details of the exception as its info.
      for (const auto& detail : c.failure->details()) EXPECT_TRUE(notices.back().info.count(detail.first)) << detail.first;
    }
    EXPECT_TRUE(testing::serveMainQueueUntil([&] { return historyRefreshes == refreshes + 1; }));
    EXPECT_FALSE(listeners->hasListenerForCommandIdentifier("helper.capture." + std::to_string(index)));
    // Its engine may ask again while it lingers: an ended command gets no second pane.
    EXPECT_EQ(follow("helper.capture." + std::to_string(index)), nullptr);
  }
}

// The manager starts out stale, so the first read caches an idle status; the start report makes it
// stale again. Of the next two reads only the first asks the command, and the count stays at 1
// until a progress update brings it to 2.
TEST_F(ActivityProgressManagerTest, LiveStatusIsAskedAgainOnlyAfterTheCommandReported) {
  auto manager = follow("helper.capture.1");
  auto asked = [&] {
    auto names = command("helper.capture.1")->messageNames();
    return std::count(names.begin(), names.end(), "queryRunState");
  };
  EXPECT_EQ(manager->liveStatus(), ActivityProgressManager::LiveStatus{});
  EXPECT_EQ(asked(), 0);  // not running: nothing to ask
  manager->commandDidStart();
  // Held before the status is read: holding sends the manager no report here, so a status already
  // cached would not show it.
  command("helper.capture.1")->holdWithReason("waiting");
  const auto status = manager->liveStatus();
  EXPECT_TRUE(status.isRunning);
  EXPECT_TRUE(status.canCancel);
  EXPECT_TRUE(status.isHeld);
  EXPECT_FALSE(status.canReschedule);  // no action started it
  manager->liveStatus();
  EXPECT_EQ(asked(), 1);
  manager->commandProgressDidUpdate({{"task", PlistValue("Reading")}});
  manager->liveStatus();
  EXPECT_EQ(asked(), 2);
}

TEST_F(ActivityProgressManagerTest, ACommandThatStopsAnsweringReadsAsIdleWithoutRaising) {
  auto manager = follow("helper.capture.1");
  manager->commandDidStart();
  command("helper.capture.1")->failWith(KLException(KLException::IPC, "lost connection"));
  ActivityProgressManager::LiveStatus status;
  EXPECT_NO_THROW(status = manager->liveStatus());
  // Running is not one of the questions put to the command in that round. The failed round covers
  // canCancel and isHeld, and neither is taken over from it.
  EXPECT_TRUE(status.isRunning);
  EXPECT_FALSE(status.canCancel);
  EXPECT_FALSE(status.isHeld);
}

TEST_F(ActivityProgressManagerTest, AReportAfterTheEndDiscardsThePane) {
  auto manager = follow("helper.capture.1");
  manager->commandDidStart();
  stop(*manager, std::nullopt);
  // The end alone leaves the pane in place; only the late report removes it.
  ASSERT_EQ(application->activityWindowController()->paneCount(), 1u);
  manager->commandProgressDidUpdate({{"task", PlistValue("late")}});
  // The late report merely queues the resigning, so nothing has changed until the queue is
  // drained.
  drainMainQueue();
  EXPECT_TRUE(manager->resigned());
  EXPECT_EQ(application->activityWindowController()->paneCount(), 0u);
}

TEST_F(ActivityProgressManagerTest, OnlyMonitorableCommandsGetAManager) {
  // An empty application is enough: the name is checked first, and the constructor only stores the
  // pointer.
  EXPECT_EQ(ActivityProgressManager::make("dump", {}), nullptr);
  EXPECT_NE(ActivityProgressManager::make("deleteslice", {}), nullptr);
}

}  // namespace
}  // namespace kavrell
