// The scheduler's service in this process: run requests, suspension and the hold as the
// summaries see them, what the action list holds, preferences, and which metadata
// servers it agrees to start.
#include "scheduler/VarnixSchedulerService.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "actions/ActionVerb.h"
#include "ipc/CommandInNewThread.h"
#include "foundation/HumanReadableString.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/ReferenceDate.h"
#include "platform/testing/TestSupport.h"
#include "scheduler/VarnixScheduler.h"
#include "scheduler/testing/DailySchedule.h"
#include "scheduler/testing/SchedulerFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

double secondsFromNow(std::chrono::seconds span) { return referenceIntervalOfDate(ActionSummary::now() + span); }

// The scheduler's own environment but for its engines (in this process) and the stand-ins'
// process-wide parts.
class SchedulerServiceTest : public kavrell::testing::SchedulerFixture {
 protected:
  // The hold date is static, so without this reset a hold set by one test would still be in force
  // in the next.
  void TearDown() override {
    SchedulerFixture::TearDown();
    ActionSummary::setScheduleHoldDate(std::nullopt);
  }

  // Tests that need actions write them before calling this, so that they are in place when the
  // scheduler starts. The service and the scheduler share one preferences object, so both see a
  // value set through either.
  VarnixSchedulerService& start(VarnixSchedulerService::MetadataServerStarter starter = {}) {
    VarnixScheduler::Environment environment;
    environment.preferences = preferences_;
    environment.launch = [this](const std::string& commandName) {
      // Records which command the scheduler asked for before running it on a thread of this
      // process.
      launched_.push_back(commandName);
      return CommandInNewThread::make(commandName);
    };
    environment.publishListenerService = false;
    environment.stopGrace = 0ms;
    scheduler_ = std::make_shared<VarnixScheduler>(environment);
    scheduler_->startScheduler();
    service_ = std::make_shared<VarnixSchedulerService>(scheduler_, CommandListenerService::sharedService(), preferences_,
                                                        std::move(starter));
    return *service_;
  }
  // The action with that title; a daily schedule when scheduled, no archive when told.
  std::string writeAction(const std::string& title, bool scheduled, bool withArchive = true) {
    // The item from the fixture comes with an archive; a plain one has none and gets a verify verb
    // here instead.
    auto action = withArchive ? actions_.item() : ActionItem::make();
    if (!withArchive) action->setVerb(std::make_shared<VerifyVerb>());
    action->setCustomDescription(title);
    // The schedule begins an hour ahead, so no run falls due while a test is working.
    if (scheduled) action->setSchedule(kavrell::testing::dailyScheduleFrom(ActionSummary::now() + 1h));
    // The title is also the file name, so titles must differ within a test.
    actions_.write(title + ".klaction", *action);
    return *action->uuid();
  }
  // Puts a question to the service and serves the main queue until the reply arrives, for at most
  // 10 seconds. On a timeout the expectation fails and a default value is returned, so the test
  // carries on. T cannot be deduced from a lambda, so callers name it, as in ask<double>.
  template <typename T>
  T ask(const std::function<void(std::function<void(T)>)>& question) {
    std::optional<T> answer;
    question([&answer](T value) { answer = std::move(value); });
    EXPECT_TRUE(kavrell::testing::serveMainQueueUntil([&] { return answer.has_value(); }, 10s));
    return answer.value_or(T());
  }
  // The condition is never true, so the main queue is served for the full 100 ms. Used after
  // changes, which send no reply that could be waited for.
  void settle() { kavrell::testing::serveMainQueueUntil([] { return false; }, 100ms); }

  std::shared_ptr<VarnixSchedulerService> service_;
  std::vector<std::string> launched_;
};

TEST_F(SchedulerServiceTest, RunRequestsAndSuspensionChangeOnlyTheNamedAction) {
  const std::string weekly = writeAction("Weekly", false);
  const std::string nightly = writeAction("Nightly", true);
  VarnixSchedulerService& service = start();
  // Taken before any call, so that the whole state can be compared after requests for unknown
  // identifiers.
  const PlistDictionary before = scheduler_->volatileInfoIncludingNextExecution(true);

  for (const char* unknown : {"no-such-action", "", "B1"}) {
    service.setActionToExecuteAt(unknown, secondsFromNow(60s));
    service.setActionSuspended(unknown, true);
  }
  settle();
  EXPECT_EQ(scheduler_->volatileInfoIncludingNextExecution(true), before);

  // Two hours ahead, so the request is still pending when it is read back.
  const double at = secondsFromNow(2h);
  service.setActionToExecuteAt(weekly, at);
  settle();
  ASSERT_TRUE(summary(weekly)->onceExecution());
  // Compared with a tolerance because the time goes from seconds to a date and back.
  EXPECT_NEAR(referenceIntervalOfDate(*summary(weekly)->onceExecution()), at, 0.001);
  // A time of 0 withdraws the one-time run.
  service.setActionToExecuteAt(weekly, 0);
  settle();
  EXPECT_FALSE(summary(weekly)->onceExecution());

  service.setActionSuspended(nightly, true);
  settle();
  EXPECT_TRUE(summary(nightly)->isSuspended());
  // The other action must stay as it was, which shows that the change went by identifier.
  EXPECT_FALSE(summary(weekly)->isSuspended());
  service.setActionSuspended(nightly, false);
  settle();
  EXPECT_FALSE(summary(nightly)->isSuspended());
}

TEST_F(SchedulerServiceTest, TheActionListHoldsWhatEachActionHas) {
  const std::string nightly = writeAction("Nightly", true);
  const std::string loose = writeAction("Loose", true, false);
  VarnixSchedulerService& service = start();
  const PlistArray info = ask<PlistArray>([&](auto reply) { service.queryActionsInfoWithReply(reply); });
  // Stops here on a wrong count, since the lookups below would throw for a missing action.
  ASSERT_EQ(info.size(), 2u);
  std::map<std::string, PlistDictionary> byID;
  // Keyed by uuid so that the test does not depend on the order of the list.
  for (const auto& entry : info) byID[*entry.dictionary()->at("uuid").string()] = *entry.dictionary();

  const PlistDictionary& full = byID.at(nightly);
  EXPECT_EQ(full.at("title"), PlistValue("Nightly"));
  EXPECT_EQ(full.at("status"), PlistValue(int64_t(2)));
  EXPECT_EQ(full.at("runnable"), PlistValue(true));
  EXPECT_EQ(full.at("reppath"), PlistValue(actions_.archive()));
  EXPECT_TRUE(full.count("repname"));
  EXPECT_EQ(full.at("scheduledesc"), PlistValue(summary(nightly)->scheduleDescription()));
  // The expected text is formatted from the summary's own next execution, so no fixed date is
  // written into the test.
  EXPECT_EQ(full.at("next"),
            PlistValue(stringWithReadableDateTime(summary(nightly)->nextExecution(), 2 | kNoRelativeDateStyle, 1)));
  EXPECT_FALSE(full.count("warn"));

  const PlistDictionary& bare = byID.at(loose);
  EXPECT_FALSE(bare.count("reppath"));
  EXPECT_FALSE(bare.count("repname"));
  EXPECT_TRUE(bare.count("scheduledesc"));
  ASSERT_TRUE(bare.count("warn"));
  // Only the mention of the archive is checked, leaving the rest of the wording free to change.
  EXPECT_NE(bare.at("warn").string()->find("archive"), std::string::npos);
}

TEST_F(SchedulerServiceTest, AHoldIsSeenByTheNextQueryAndAPastOneEndsIt) {
  VarnixSchedulerService& service = start();
  const double until = secondsFromNow(2h);
  service.setHoldTime(until);
  // No settling is needed in between: the query is answered after the hold has been set.
  EXPECT_NEAR(ask<double>([&](auto reply) { service.queryHoldTimeWithReply(reply); }), until, 0.001);
  // A hold that ended a minute ago must read as 0, and the static date must be cleared as well.
  service.setHoldTime(secondsFromNow(-60s));
  EXPECT_EQ(ask<double>([&](auto reply) { service.queryHoldTimeWithReply(reply); }), 0);
  EXPECT_FALSE(ActionSummary::scheduleHoldDate());

  service.sabotageScheduleTime(600);
  settle();
  ASSERT_TRUE(scheduler_->startupScheduleHoldTime());
  // Asking for 600 seconds is expected to leave a startup hold about 180 seconds from now, give or
  // take 2.
  EXPECT_NEAR(std::chrono::duration<double>(*scheduler_->startupScheduleHoldTime() - ActionSummary::now()).count(), 180,
              2);
}

TEST_F(SchedulerServiceTest, APreferenceChangesOnlyWhenItsValueDoes) {
  VarnixSchedulerService& service = start();
  const std::string key = VarnixScheduler::kVolumeLimitKey;
  // The first call stores 2 and answers true; the second finds 2 already there and answers false.
  EXPECT_TRUE(ask<bool>([&](auto reply) { service.setComponentPreferenceValue(PlistValue(int64_t(2)), key, reply); }));
  EXPECT_FALSE(ask<bool>([&](auto reply) { service.setComponentPreferenceValue(PlistValue(int64_t(2)), key, reply); }));
  EXPECT_EQ(ask<PlistValue>([&](auto reply) { service.queryComponentPreferenceForKey(key, reply); }),
            PlistValue(int64_t(2)));
  // Read straight from the store, to show that the service wrote to the scheduler's own domain.
  EXPECT_EQ(preferences_->valueForKey(key, VarnixScheduler::kDomain), PlistValue(int64_t(2)));
}

// A one-time capture runs from an action kept in memory; relative paths name nothing.
TEST_F(SchedulerServiceTest, AQuickCaptureStartsACaptureOfAbsoluteItemsOnly) {
  VarnixSchedulerService& service = start();
  // Three requests that must start nothing: only a relative item, an archive path that is not
  // absolute, and no items at all.
  service.quickCapture({PlistValue("relative/item")}, actions_.archive());
  service.quickCapture({PlistValue(folder_.path())}, "Home.varnia");
  service.quickCapture({}, actions_.archive());
  settle();
  EXPECT_TRUE(scheduler_->runningActions().empty());
  EXPECT_TRUE(launched_.empty());
  // One absolute item is enough for the capture to start, even with a relative one beside it.
  service.quickCapture({PlistValue(folder_.path()), PlistValue("relative/item")}, actions_.archive());
  // Waits for the launch alone, not for the capture to finish.
  EXPECT_TRUE(kavrell::testing::serveMainQueueUntil([&] { return !launched_.empty(); }, 10s));
  EXPECT_EQ(launched_, std::vector<std::string>{"capture"});
  // The action behind the capture must leave no file among the saved actions.
  EXPECT_TRUE(std::filesystem::is_empty(ActionSummary::documentPath()));
}

// Whatever engine the caller names, only the scheduler's own starts, and only for the
// identifier of an engine's command.
TEST_F(SchedulerServiceTest, AMetadataServerStartsOnlyForAnEnginesCommand) {
  std::vector<std::string> started;
  // Returns a fixed number, so a reply of 4321 proves that the starter was reached without a real
  // process.
  VarnixSchedulerService& service = start([&started](const std::string& command) -> std::optional<pid_t> {
    started.push_back(command);
    return 4321;
  });
  struct Case {
    // Each refused identifier breaks one part of the form: a missing pid, an empty name, no
    // prefix, a sign, a slash in the name, eleven digits or a pid of 0.
    const char* identifier;
    int32_t pid;
  } cases[] = {{"helper.capture.812", 4321},     {"helper.verify-stack.9", 4321}, {"helper.capture.", 0},
               {"helper..812", 0},               {"capture.812", 0},              {"helper.capture.-1", 0},
               {"helper.a/b.812", 0},            {"helper.capture.99999999999", 0}, {"helper.capture.0", 0},
               {"--metadataserver", 0},          {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(ask<int32_t>([&](auto reply) { service.launchMetadataService("/tmp/evil", c.identifier, reply); }), c.pid);
  }
  // The refused identifiers must not have reached the starter at all; a reply of 0 alone would not
  // show that.
  EXPECT_EQ(started, (std::vector<std::string>{"helper.capture.812", "helper.verify-stack.9"}));
}

}  // namespace
}  // namespace kavrell
