/*
 * Checks when conditions watch for changes and what they announce to the scheduler. A condition
 * gets its info, starts to watch on actionIsHolding and is taken through actionIsRunning and
 * actionIsFinished. Meanwhile the tests post notifications or fire timers by hand, and a recorder
 * collects the resulting announcements. The last test leaves the conditions aside and runs a real
 * main-queue timer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "actions/ActionCondition.h"
#include "actions/ApplicationCondition.h"
#include "actions/LoginCondition.h"
#include "actions/PowerCondition.h"
#include "actions/TimeCondition.h"
#include "actions/WatchVolumeCondition.h"
#include "actions/testing/ConditionTestSupport.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class ConditionWatchingTest : public ::testing::Test {
 protected:
  void SetUp() override { power.setExternal(); }
  void post(const std::string& name, const PlistDictionary& userInfo = {}) {
    NotificationCenter::defaultCenter().post(name, {}, userInfo);
  }
  // The condition as announced to the scheduler.
  static const ActionCondition* announced(const testing::ChangeRecorder::Change& change) {
    // An announcement carries its condition as a plist value. One that holds no object gives null
    // here, so a comparison with the expected pointer fails cleanly.
    const PlistObjectRef* object = change.condition.object();
    return object ? dynamic_cast<const ActionCondition*>(object->get()) : nullptr;
  }

  testing::TemporaryFolder folder{"watching"};
  testing::ManualTimers timers;
  testing::FakePowerSupply power;
  testing::ScopedLoginState login{"active"};
  int volumeWatcherStarts = 0;
  testing::ScopedConditionHooks hooks{{[this] { ++volumeWatcherStarts; }, {}}};
  // The fixture is the owner of the run's info. Conditions do not keep it alive, which lets a test
  // end the run by resetting this pointer.
  std::shared_ptr<testing::FakeConditionInfo> info = std::make_shared<testing::FakeConditionInfo>();
  testing::ChangeRecorder recorder;
};

TEST_F(ConditionWatchingTest, HoldConditionsWatchUntilTheRunStartsStopConditionsUntilItEnds) {
  // A scheduled date gives the two stop-date kinds something to time. Without it they would make
  // no timer.
  info->scheduled = std::chrono::system_clock::now() - 1h;
  for (int tag = 1; tag <= 19; ++tag) {
    SCOPED_TRACE(ActionCondition::identifierForTag(tag));
    ActionConditionRef condition = ActionCondition::conditionWithTag(tag);
    condition->setActionInfo(info);
    const bool holds = condition->canHoldAction();
    const bool stops = condition->canStopAction();
    condition->actionIsHolding();
    // Cancelling kinds receive the same calls but don't watch. Holding kinds stop watching once
    // the run starts, and stopping kinds go on until it finishes.
    EXPECT_EQ(condition->isMonitoringCondition(), holds || stops);
    condition->actionIsRunning();
    EXPECT_EQ(condition->isMonitoringCondition(), stops);
    condition->actionIsFinished();
    EXPECT_FALSE(condition->isMonitoringCondition());
  }
  // Every timer a watching condition made was ended with its watching.
  for (const auto& timer : timers.records()) EXPECT_FALSE(timer->valid);
}

TEST_F(ConditionWatchingTest, AVolumeConditionChecksPeriodicallyAndSoonAfterADiskAppears) {
  const std::string archive = folder.at("Backup.varnia");
  info->repository = RepositoryPathReference::referenceToPath(archive);
  auto condition = std::make_shared<HoldRepositoryCondition>();
  condition->setActionInfo(info);
  // The condition reads the clock itself, so its timer can only be bounded: at least 90 seconds
  // after a moment taken before the call.
  const PlistDate before = std::chrono::system_clock::now();
  condition->actionIsHolding();
  EXPECT_EQ(volumeWatcherStarts, 1);
  auto timer = timers.last();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->interval, 90s);
  EXPECT_GE(timer->nextFire, before + 90s);

  const PlistDate beforeDisk = std::chrono::system_clock::now();
  post(WatchVolumeCondition::kDiskAppearedNotification);
  const PlistDate afterDisk = std::chrono::system_clock::now();
  // The disk notification brings the next check forward from about 90 seconds to 1.5. The clock
  // readings on both sides of the post give the lower and upper bounds.
  EXPECT_GE(timer->nextFire, beforeDisk + 1500ms);
  EXPECT_LE(timer->nextFire, afterDisk + 1500ms);

  // Still missing: nothing to announce.
  testing::ManualTimers::fire(timer);
  EXPECT_TRUE(recorder.changes.empty());
  std::filesystem::create_directories(archive);
  testing::ManualTimers::fire(timer);
  ASSERT_EQ(recorder.changes.size(), 1u);
  EXPECT_EQ(recorder.changes[0].info, info.get());
  EXPECT_EQ(announced(recorder.changes[0]), condition.get());

  condition->actionIsRunning();
  EXPECT_FALSE(timer->valid);
  // Posted after the watch has ended and its timer is invalid, to show that a late notification is
  // harmless.
  post(WatchVolumeCondition::kDiskAppearedNotification);
}

TEST_F(ConditionWatchingTest, AConditionWhoseRunIsGoneAnnouncesNothing) {
  auto condition = std::make_shared<StopLoginCondition>();
  condition->setActionInfo(info);
  condition->actionIsHolding();
  // The login state itself has not changed: this kind passes the notification on without comparing
  // answers, unlike the power conditions.
  post(LoginCondition::kChangedNotification);
  ASSERT_EQ(recorder.changes.size(), 1u);
  EXPECT_EQ(recorder.changes[0].info, info.get());

  // Dropping the last owner ends the run. Neither a notification nor a direct call to
  // fireConditionDidChange may announce after that, so the count stays at one.
  info.reset();
  post(LoginCondition::kChangedNotification);
  condition->fireConditionDidChange();
  EXPECT_EQ(recorder.changes.size(), 1u);
  EXPECT_EQ(condition->actionInfo(), nullptr);
}

TEST_F(ConditionWatchingTest, LoginAndApplicationConditionsAnnounceTheirOwnChangesWhileWatching) {
  auto holdLogin = std::make_shared<HoldLoginCondition>();
  auto stopApp = std::make_shared<StopApplicationCondition>();
  stopApp->setAppIdentifier("org.example.editor");
  for (const ActionConditionRef& condition : {ActionConditionRef(holdLogin), ActionConditionRef(stopApp)}) {
    condition->setActionInfo(info);
    condition->actionIsHolding();
  }
  post(LoginCondition::kChangedNotification);
  // Four posts reach the application condition, but only the last one names its application.
  // Another identifier, a number in place of text and a missing entry are all ignored, which
  // leaves one login and one application announcement.
  post(ApplicationCondition::kRunningStateNotification, {{"app.id", "org.example.other"}});
  post(ApplicationCondition::kRunningStateNotification, {{"app.id", 42}});
  post(ApplicationCondition::kRunningStateNotification);
  post(ApplicationCondition::kRunningStateNotification, {{"app.id", "org.example.editor"}});
  ASSERT_EQ(recorder.changes.size(), 2u);
  EXPECT_EQ(announced(recorder.changes[0]), holdLogin.get());
  EXPECT_EQ(announced(recorder.changes[1]), stopApp.get());

  // The run started: the hold no longer watches, the stop still does.
  holdLogin->actionIsRunning();
  stopApp->actionIsRunning();
  post(LoginCondition::kChangedNotification);
  post(ApplicationCondition::kRunningStateNotification, {{"app.id", "org.example.editor"}});
  // Two more posts add one announcement, since the login hold ended its watch when the run
  // started.
  ASSERT_EQ(recorder.changes.size(), 3u);
  EXPECT_EQ(announced(recorder.changes[2]), stopApp.get());

  stopApp->actionIsFinished();
  post(ApplicationCondition::kRunningStateNotification, {{"app.id", "org.example.editor"}});
  EXPECT_EQ(recorder.changes.size(), 3u);
}

TEST_F(ConditionWatchingTest, APowerConditionAnnouncesOnlyWhenItsAnswerChanges) {
  auto stopOnBattery = std::make_shared<StopPowerCondition>();
  // Level 1 asks for battery power. On external power the answer is no, and the first post
  // announces it because there is no earlier answer to compare with. The switch to battery turns
  // it to yes, and the repeated posts add nothing.
  stopOnBattery->setPowerLevel(1);
  stopOnBattery->setActionInfo(info);
  stopOnBattery->actionIsHolding();
  EXPECT_TRUE(stopOnBattery->isListening());

  post(PowerCondition::kChangedNotification);  // the first answer is news
  post(PowerCondition::kChangedNotification);
  EXPECT_EQ(recorder.changes.size(), 1u);
  power.setBattery(80, std::nullopt);
  post(PowerCondition::kChangedNotification);
  post(PowerCondition::kChangedNotification);
  EXPECT_EQ(recorder.changes.size(), 2u);

  stopOnBattery->actionIsFinished();
  EXPECT_FALSE(stopOnBattery->isListening());
  // Back on external power the answer would change once more, so the unchanged count shows that
  // the condition has stopped listening.
  power.setExternal();
  post(PowerCondition::kChangedNotification);
  EXPECT_EQ(recorder.changes.size(), 2u);
}

TEST_F(ConditionWatchingTest, AStopDateTimerFiresAtTheStopDateAndEverySecondAfter) {
  info->scheduled = std::chrono::system_clock::now() - 3h;
  auto stopAfterTwoHours = std::make_shared<StopIntervalCondition>();
  stopAfterTwoHours->setDuration(2);
  stopAfterTwoHours->setScale(1);
  stopAfterTwoHours->setActionInfo(info);
  stopAfterTwoHours->actionIsHolding();
  auto timer = timers.last();
  ASSERT_TRUE(timer);
  // Two hours after a start three hours ago is one hour in the past. The timer gets that date as
  // it is, so it is due at once.
  EXPECT_EQ(timer->nextFire, *stopAfterTwoHours->stopAt());
  EXPECT_EQ(timer->interval, 1s);
  testing::ManualTimers::fire(timer);
  testing::ManualTimers::fire(timer);
  // Each firing announces again, with no check for a changed answer.
  EXPECT_EQ(recorder.changes.size(), 2u);

  // Released while watching (the announcements held it too): its timer ends with it.
  recorder.changes.clear();
  stopAfterTwoHours.reset();
  EXPECT_FALSE(timer->valid);

  // No run, no stop date, no timer.
  const size_t timersMade = timers.records().size();
  auto stopAtSix = std::make_shared<StopTimeCondition>();
  stopAtSix->actionIsHolding();
  EXPECT_EQ(timers.records().size(), timersMade);
}

TEST(ActionConditionTimerTest, TheDefaultTimerFiresOnTheMainQueueUntilInvalidated) {
  int fired = 0;
  auto timer = ActionConditionTimer::make(std::chrono::system_clock::now(), 10ms, [&] { ++fired; });
  // Waiting for two firings shows that the timer repeats. The limit of 3000 tries ends the loop if
  // it never does.
  for (int tries = 0; fired < 2 && tries < 3000; ++tries) {
    drainMainQueue();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(fired, 2);
  timer->invalidate();
  // Thirty milliseconds span three intervals, time enough for a timer that is still alive to queue
  // a firing. The drain below would then run it and raise the count.
  std::this_thread::sleep_for(30ms);
  const int firedBefore = fired;
  drainMainQueue();
  EXPECT_EQ(fired, firedBefore);
}

}  // namespace
}  // namespace kavrell
