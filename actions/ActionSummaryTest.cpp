// Action summaries over real documents: status, the next run with holds, once runs,
// suspension and event dates, vetoed candidates, and the volatile information the
// scheduler saves between launches.
#include "actions/ActionSummary.h"

#include <gtest/gtest.h>

#include "actions/ActionDailySchedule.h"
#include "actions/ActionEventSchedule.h"
#include "actions/ActionIntervalSchedule.h"
#include "actions/TimeCondition.h"
#include "actions/testing/ActionsFolder.h"
#include "actions/testing/ScheduleTestCalendar.h"
#include "foundation/testing/TestSupport.h"
#include "platform/ReferenceDate.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// The form in which volatile information stores a date, so expected dictionaries can be compared
// directly.
PlistValue interval(PlistDate date) { return PlistValue(referenceIntervalOfDate(date)); }

std::shared_ptr<ActionDailySchedule> dailyAt(int hour) {
  auto daily = std::make_shared<ActionDailySchedule>();
  daily->setHour(hour);
  daily->setMinute(0);
  return daily;
}

// Repeats every 2 hours when repeat is on; the expected grids below rest on that. Delay and ignore
// period keep their defaults, which the restored-dates test relies on.
std::shared_ptr<ActionEventSchedule> archiveEvent(bool ignore, bool repeat) {
  auto events = std::make_shared<ActionEventSchedule>();
  events->setEvent(ActionEventSchedule::kRepositoryEvent);
  events->setIgnore(ignore);
  events->setRepeat(repeat);
  events->setRepeatDuration(2);
  events->setRepeatScale(kScaleHour);
  return events;
}

class ActionSummaryTest : public ::testing::Test {
 protected:
  // Every call writes the same file name, so a later call replaces the document of an earlier
  // summary. The earlier one keeps what it read as long as it is not refreshed.
  ActionSummary::Ref summaryOf(const std::function<void(ActionItem&)>& configure) {
    folder_.write("a.klaction", *folder_.item(configure));
    return ActionSummary::make("a.klaction");
  }
  // A null schedule gives an action without one. Capturing by reference is fine because the
  // document is built before summaryOf returns.
  ActionSummary::Ref scheduled(ActionScheduleRef schedule) {
    return summaryOf([&](ActionItem& item) { item.setSchedule(schedule); });
  }

  // The order of these members matters: the time zone must be set before localDate computes
  // fridayLate_, and the clock is fixed to that date.
  ScopedCalendarSettings calendar_{"America/New_York"};
  // Four hours before the 03:00 run that most daily schedules here use, so the next run falls on
  // the following calendar day.
  PlistDate fridayLate_ = localDate(2026, 6, 12, 23, 0);
  testing::FixedSummaryClock clock_{fridayLate_};
  testing::ActionsFolder folder_;
};

TEST_F(ActionSummaryTest, StatusFollowsWarningsScheduleSuspensionAndIgnoring) {
  auto unreachable = RepositoryPathReference::referenceToPath(folder_.at("Gone.varnia"));
  auto brokenDaily = dailyAt(3);
  // A schedule that is present but not valid, as opposed to no schedule at all.
  brokenDaily->clearSchedule();
  auto ignoring = archiveEvent(true, false);
  struct Case {
    const char* name;
    std::function<void(ActionItem&)> configure;
    bool suspend;
    std::optional<PlistDate> ignoreUntil;
    int32_t status;
    bool canSuspend;
  };
  // The suspend flag is what is asked for and canSuspend what is allowed: the action without a
  // schedule is told to suspend and stays runnable. An unreachable archive makes the status
  // invalid but leaves the schedule valid, hence canSuspend true there.
  const Case cases[] = {
      {"no schedule", {}, true, {}, ActionSummary::kRunnable, false},
      {"daily", [](ActionItem& i) { i.setSchedule(dailyAt(3)); }, false, {}, ActionSummary::kScheduled, true},
      {"daily suspended", [](ActionItem& i) { i.setSchedule(dailyAt(3)); }, true, {}, ActionSummary::kSuspended, true},
      {"ignoring events", [&](ActionItem& i) { i.setSchedule(ignoring); }, false, fridayLate_ + 1h,
       ActionSummary::kIgnoring, true},
      {"ignore date passed", [&](ActionItem& i) { i.setSchedule(ignoring); }, false, fridayLate_ - 1h,
       ActionSummary::kScheduled, true},
      {"verb not valid", [](ActionItem& i) { i.setVerb(std::make_shared<ActionVerb>()); }, false, {},
       ActionSummary::kInvalid, false},
      {"schedule not valid", [&](ActionItem& i) { i.setSchedule(brokenDaily); }, false, {}, ActionSummary::kInvalid,
       false},
      {"archive unreachable", [&](ActionItem& i) { i.setRepositoryReference(unreachable); i.setSchedule(dailyAt(3)); },
       false, {}, ActionSummary::kInvalid, true},
      // An action that waits for its archive to appear needs none now.
      {"archive event, archive unreachable",
       [&](ActionItem& i) { i.setRepositoryReference(unreachable); i.setSchedule(archiveEvent(false, false)); }, false,
       {}, ActionSummary::kScheduled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = summaryOf(c.configure);
    ASSERT_TRUE(summary->isActionFile());
    summary->setSuspended(c.suspend);
    // Most cases pass no date, which leaves the ignore period unset. The two that pass one differ
    // only in which side of the fixed clock it lies, and so in the status.
    summary->setIgnoreUntil(c.ignoreUntil);
    EXPECT_EQ(summary->status(), c.status);
    EXPECT_EQ(summary->isSuspended(), c.suspend && c.canSuspend);
  }
  // An unreachable archive and an action that can't run are separate warnings: this one is invalid
  // by status and yet has no action warning.
  auto unreachableDaily = summaryOf([&](ActionItem& i) {
    i.setRepositoryReference(unreachable);
    i.setSchedule(dailyAt(3));
  });
  // Called for its effect before the warnings are read; the result is not needed.
  unreachableDaily->status();
  EXPECT_TRUE(unreachableDaily->repositoryWarning());
  EXPECT_FALSE(unreachableDaily->actionWarning());
}

TEST_F(ActionSummaryTest, NextRunCombinesStoredEventRepeatHoldAndOnceDates) {
  const PlistDate in1h = fridayLate_ + 1h;
  auto daily = scheduled(dailyAt(3));
  EXPECT_EQ(localText(daily->nextExecution()), "2026-06-13 03:00");

  // Held until tomorrow 09:00: the 03:00 run waits for the hold, and so does the list.
  {
    // The hold applies to every summary in the process, so its scope ends before the suspension
    // checks begin.
    testing::ScopedScheduleHold hold(localDate(2026, 6, 13, 9, 0));
    EXPECT_EQ(localText(daily->nextExecution()), "2026-06-13 09:00");
    // The hold moves only the run it overtakes. The one at 03:00 on the 14th lies after the hold
    // and keeps its time.
    auto coming = daily->nextExecutionsAfter(3, fridayLate_, std::nullopt);
    ASSERT_EQ(coming.size(), 3u);
    EXPECT_EQ(localText(coming[0]), "2026-06-13 09:00");
    EXPECT_EQ(localText(coming[1]), "2026-06-14 03:00");
    // A run requested once is honoured even while held.
    daily->setOnceExecution(in1h);
    // Midnight is nine hours before the hold ends, so the date returned can only be the unmoved
    // once date.
    EXPECT_EQ(daily->nextExecution(), in1h);
    // Cleared so that the suspension check below starts without a once date.
    daily->setOnceExecution(std::nullopt);
  }
  // Suspended: only a run requested once.
  daily->setSuspended(true);
  EXPECT_EQ(daily->nextExecution(), std::nullopt);
  daily->setOnceExecution(in1h);
  EXPECT_EQ(daily->nextExecution(), in1h);
  // Ten are asked for and one comes back: suspension drops the daily runs from the list as well.
  EXPECT_EQ(daily->nextExecutionsAfter(10, fridayLate_, std::nullopt), std::vector<PlistDate>{in1h});
  // Running: nothing, and the list sorts by the run's start.
  daily->setRunSummary(std::make_shared<ActionRunSummary>(ActionRunSummary::kWaitingOnScheduler, fridayLate_ - 5min));
  // The once date is still set here, so a run in progress outranks even a run requested once.
  EXPECT_EQ(daily->nextExecution(), std::nullopt);
  EXPECT_EQ(daily->sortableNextExecution(), fridayLate_ - 5min);

  // Event dates: the event run, and the repeat only while armed; the list shows the
  // repeat grid after the asked date.
  auto events = scheduled(archiveEvent(false, true));
  EXPECT_EQ(events->nextExecution(), std::nullopt);
  events->setRepeatExecution(fridayLate_ + 30min);
  // Stored but not armed, the repeat does not count as a run.
  EXPECT_EQ(events->nextExecution(), std::nullopt);
  events->setCanRepeat(true);
  EXPECT_EQ(events->nextExecution(), fridayLate_ + 30min);
  events->setEventExecution(fridayLate_ + 10min);
  // The earlier of the event run and the armed repeat wins.
  EXPECT_EQ(events->nextExecution(), fridayLate_ + 10min);
  // The stored repeat at 30 minutes is missing on purpose: the grid's first listed point is one
  // 2-hour step later, at 150 minutes, and the next at 270. The event run at 10 minutes is merged
  // in ahead of them.
  EXPECT_EQ(events->nextExecutionsAfter(3, fridayLate_, std::nullopt),
            (std::vector<PlistDate>{fridayLate_ + 10min, fridayLate_ + 150min, fridayLate_ + 270min}));
}

// Candidates every 26 hours at 20:00, 22:00 and 00:00 local time; runs between 19:30 and
// 22:30 are cancelled. Asked at 19:00, the 20:00 candidate is vetoed within the 1.1-day
// horizon and the 22:00 one beyond it: no next run. Once the 20:00 candidate has passed,
// the next update looks again and finds 00:00.
TEST_F(ActionSummaryTest, AnAbsentNextRunIsLookedForAgainAtEveryUpdate) {
  clock_.set(localDate(2026, 6, 10, 19, 0));
  auto every26h = std::make_shared<ActionIntervalSchedule>();
  every26h->setIntervalScale(ActionIntervalSchedule::kHours);
  every26h->setIntervalFrequency(26);
  // From 18:00 on the 9th, steps of 26 hours give 20:00 on the 10th, 22:00 on the 11th and 00:00
  // on the 13th.
  every26h->setAnchorDate(localDate(2026, 6, 9, 18, 0));
  auto window = std::make_shared<CancelBetweenCondition>();
  window->setStartTime({19, 30});
  window->setStopTime({22, 30});
  auto summary = summaryOf([&](ActionItem& i) {
    i.setSchedule(every26h);
    i.setConditions(PlistArray{PlistValue(PlistObjectRef(window))});
  });
  ASSERT_EQ(summary->predictiveConditions().size(), 1u);
  // 1.1 days are 26.4 hours, so from 19:00 on the 10th the search reaches 21:24 on the 11th, just
  // short of the 22:00 candidate.
  EXPECT_EQ(summary->storedNextExecution(), std::nullopt);
  // The search is repeated at the same time and again finds nothing. Nothing stored changes, so
  // the answer is no.
  EXPECT_FALSE(summary->updateSchedule());

  // From 20:01 the search reaches 22:25 on the 11th. The vetoed 22:00 candidate is now inside and
  // can be passed over.
  clock_.set(localDate(2026, 6, 10, 20, 1));
  int posted = 0;
  // Registered for this summary alone, so posts by other summaries would not be counted.
  auto observer = NotificationCenter::defaultCenter().addObserver(ActionSummary::kScheduleChangedNotification,
                                                                  static_cast<const void*>(summary.get()),
                                                                  [&](const Notification&) { ++posted; });
  EXPECT_TRUE(summary->updateSchedule());
  NotificationCenter::defaultCenter().removeObserver(observer);
  // Posting is synchronous, so the count is final as soon as updateSchedule returns.
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(localText(summary->nextExecution()), "2026-06-13 00:00");
}

TEST_F(ActionSummaryTest, UpdateClearsAndMovesPassedDatesUnlessHeldOrSuspended) {
  // Both settings must be on, or the ignore and repeat dates set below would be cleared instead of
  // stored.
  auto summary = scheduled(archiveEvent(true, true));
  summary->setOnceExecution(fridayLate_ + 1min);
  summary->setEventExecution(fridayLate_ + 2min);
  summary->setIgnoreUntil(fridayLate_ + 3min);
  summary->setRepeatExecution(fridayLate_ - 1h);
  // Only the repeat date has passed, so it alone accounts for the change.
  EXPECT_TRUE(summary->updateSchedule());
  EXPECT_EQ(summary->repeatExecution(), fridayLate_ + 1h);  // the 2-hour grid, strictly after now
  // A second update at the same time finds nothing to do, so updating repeatedly causes no further
  // notifications.
  EXPECT_FALSE(summary->updateSchedule());

  // The once, event and ignore dates have now passed, while the repeat at one hour is still ahead.
  clock_.set(fridayLate_ + 5min);
  {
    testing::ScopedScheduleHold hold(fridayLate_ + 1h);
    EXPECT_TRUE(summary->updateSchedule());
    EXPECT_EQ(summary->onceExecution(), std::nullopt);
    EXPECT_EQ(summary->ignoreUntil(), std::nullopt);
    EXPECT_EQ(summary->eventExecution(), fridayLate_ + 2min);  // held: the event run waits
  }
  // The clock has not moved; the end of the hold alone lets the overdue event date be cleared.
  EXPECT_TRUE(summary->updateSchedule());
  EXPECT_EQ(summary->eventExecution(), std::nullopt);
}

TEST_F(ActionSummaryTest, RepeatGridAndDatesOfInterest) {
  auto summary = scheduled(archiveEvent(false, true));
  // Stored exactly at the instant asked about, to show that the answer is a step later and not the
  // stored date.
  summary->setRepeatExecution(fridayLate_);
  EXPECT_EQ(summary->nextRepeatAfter(fridayLate_), fridayLate_ + 2h);
  EXPECT_EQ(summary->nextRepeatAfter(fridayLate_ + 5h), fridayLate_ + 6h);
  // On a grid point the next one is given: the first step is 2 h, (6 - 2) / 2 + 1 = 3 more steps,
  // so 8 h.
  EXPECT_EQ(summary->nextRepeatAfter(fridayLate_ + 6h), fridayLate_ + 8h);

  auto monthly = archiveEvent(false, true);
  monthly->setRepeatScale(kScaleMonth);
  monthly->setRepeatDuration(1);
  auto months = scheduled(monthly);
  // The 31st has no counterpart in February, so the first step is shorter than a full month and
  // the step estimate made from it is rough.
  months->setRepeatExecution(localDate(2026, 1, 31, 10, 0));
  const PlistDate instant = localDate(2026, 5, 30, 12, 0);
  auto next = months->nextRepeatAfter(instant);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, instant);
  // Only bounds are checked: 32 days exceed the longest month, so the answer must be later than
  // the instant and no more than about one step away.
  EXPECT_LT(*next, instant + 24h * 32);
  // A repeat of no length never moves: no repetition, no endless search.
  auto still = archiveEvent(false, true);
  still->setRepeatDuration(0);
  auto stuck = scheduled(still);
  // Already passed, so a search that kept adding the zero length would never get beyond the
  // instant.
  stuck->setRepeatExecution(fridayLate_ - 1h);
  EXPECT_EQ(stuck->nextRepeatAfter(fridayLate_), std::nullopt);

  // Without a schedule the once date is the only possible source of a date.
  auto once = scheduled(nullptr);
  once->setOnceExecution(fridayLate_ - 25s);
  // 25 s overdue is past the 20 s limit and gives nothing, while the 15 s below is within it and
  // is still reported.
  EXPECT_EQ(once->nextInterestingEvent(), std::nullopt);
  once->setOnceExecution(fridayLate_ - 15s);
  EXPECT_EQ(once->nextInterestingEvent(), fridayLate_ - 15s);
  auto ignoring = scheduled(archiveEvent(true, false));
  ignoring->setIgnoreUntil(fridayLate_ + 1h);
  // There is no run to come, so the end of the ignore period is the date of interest by itself.
  EXPECT_EQ(ignoring->nextInterestingEvent(), fridayLate_ + 1h);

  auto hourly = std::make_shared<ActionIntervalSchedule>();
  hourly->setIntervalScale(ActionIntervalSchedule::kHours);
  auto many = scheduled(hourly);
  EXPECT_TRUE(many->nextExecutionsAfter(0, fridayLate_, std::nullopt).empty());
  // An hourly schedule could supply a hundred runs, so the size shows the limit and not a lack of
  // candidates.
  EXPECT_EQ(many->nextExecutionsAfter(100, fridayLate_, std::nullopt).size(), 48u);
}

TEST_F(ActionSummaryTest, VolatileInformationRoundTripsThroughANewSummary) {
  auto summary = scheduled(archiveEvent(true, true));
  // A schedule alone is nothing to save: it comes from the document.
  EXPECT_EQ(summary->volatileInfo(), std::nullopt);
  summary->setSuspended(true);
  summary->setOnceExecution(fridayLate_ + 1h);
  summary->setEventExecution(fridayLate_ + 2h);
  summary->setIgnoreUntil(fridayLate_ + 3h);
  summary->setRepeatExecution(fridayLate_ + 4h);
  summary->setCanRepeat(true);
  // The event dates sit in a dictionary of their own under the event's name, while the once date
  // and suspension are at the top level.
  const PlistDictionary expected{
      {"RunOnce", interval(fridayLate_ + 1h)},
      {"Suspend", true},
      {"RepositoryEvent", PlistDictionary{{"RunEvent", interval(fridayLate_ + 2h)},
                                          {"IgnoreUntil", interval(fridayLate_ + 3h)},
                                          {"RepeatEvent", interval(fridayLate_ + 4h)},
                                          {"CanRepeat", true}}}};
  // The expected dictionary spells the event's name out, so a different name is reported here
  // rather than as a puzzling mismatch below.
  ASSERT_EQ(ActionEventSchedule::nameForEvent(ActionEventSchedule::kRepositoryEvent), "RepositoryEvent");
  EXPECT_EQ(summary->volatileInfo(), expected);

  // Reads the document the first summary came from. This must stay ahead of the daily schedule
  // below, which replaces that file.
  auto again = ActionSummary::make("a.klaction");
  // The saved dates all lie ahead and suit the schedule, so the check made on restoring leaves
  // them as they are.
  again->setVolatileInfo(summary->volatileInfo());
  EXPECT_EQ(again->volatileInfo(), expected);
  EXPECT_TRUE(again->isSuspended());
  // The ignore period is in force as well, so suspension takes precedence over ignoring in the
  // status.
  EXPECT_EQ(again->status(), ActionSummary::kSuspended);

  // The next run only when asked for; a stored run that is due stays.
  auto daily = scheduled(dailyAt(3));
  // A next run is stored, but it is left out unless asked for.
  EXPECT_EQ(daily->volatileInfo(), std::nullopt);
  auto withNext = daily->volatileInfoIncludingNextExecution(true);
  ASSERT_TRUE(withNext);
  EXPECT_EQ(withNext->at("RunNext"), interval(localDate(2026, 6, 13, 3, 0)));
  daily->setVolatileInfo(PlistDictionary{{"RunNext", interval(fridayLate_ - 1h)}});
  EXPECT_EQ(daily->storedNextExecution(), fridayLate_ - 1h);
}

TEST_F(ActionSummaryTest, RestoredDatesArePutRightAndKeysOfAnotherTypeIgnored) {
  // Set up before the restores, so that the warnings they log can be looked for.
  testing::SharedCaptureLogr log;
  auto daily = scheduled(dailyAt(3));
  // A stored run later than the schedule allows is brought back to the schedule.
  daily->setVolatileInfo(PlistDictionary{{"RunNext", interval(fridayLate_ + 72h)}});
  EXPECT_EQ(localText(daily->storedNextExecution()), "2026-06-13 03:00");
  EXPECT_NE(log.logger()->text().find("sanityCheck nextExecution time"), std::string::npos);

  // An event run three days ahead becomes the schedule's own event dates.
  auto events = scheduled(archiveEvent(true, false));
  events->setVolatileInfo(PlistDictionary{
      {"RepositoryEvent", PlistDictionary{{"RunEvent", interval(fridayLate_ + 72h)}}}});
  // The event run falls back to the current time and the ignore period to one hour from it, both
  // from the schedule's default settings.
  EXPECT_EQ(events->eventExecution(), fridayLate_);
  EXPECT_EQ(events->ignoreUntil(), fridayLate_ + 1h);
  EXPECT_NE(log.logger()->text().find("eventExecution time"), std::string::npos);

  // No ignore date without the ignore setting.
  auto plain = scheduled(archiveEvent(false, false));
  plain->setVolatileInfo(PlistDictionary{
      {"RepositoryEvent", PlistDictionary{{"IgnoreUntil", interval(fridayLate_ + 1h)}}}});
  EXPECT_EQ(plain->ignoreUntil(), std::nullopt);

  struct Case {
    const char* name;
    PlistDictionary info;
  };
  // Most rows pair the bad value with a good one under another key, to show that one bad entry
  // does not discard the rest. The last is a real number, and so of the right type, but too large
  // to be a date.
  const Case wrongTypes[] = {
      {"suspend as text", {{"Suspend", "yes"}, {"RunOnce", interval(fridayLate_ + 1h)}}},
      {"once as text", {{"RunOnce", "tomorrow"}, {"Suspend", true}}},
      {"once as boolean", {{"RunOnce", true}, {"Suspend", true}}},
      {"next as array", {{"RunNext", PlistArray{1}}, {"Suspend", true}}},
      {"event state as array", {{"RepositoryEvent", PlistArray{1}}, {"Suspend", true}}},
      {"event date as text", {{"RepositoryEvent", PlistDictionary{{"RunEvent", "x"}, {"CanRepeat", 1}}}}},
      {"date beyond the clock", {{"RunOnce", 1e300}}},
  };
  for (const Case& c : wrongTypes) {
    SCOPED_TRACE(c.name);
    // Ignoring and repeating are on, so an event entry that disappears was dropped for its type
    // and not for a missing setting.
    auto summary = scheduled(archiveEvent(true, true));
    summary->setVolatileInfo(c.info);
    // The expectation is built from the input: a boolean Suspend and a real RunOnce of reasonable
    // size survive, and everything else must be gone.
    PlistDictionary kept;
    for (const auto& [key, value] : c.info) {
      if (key == "Suspend" && value.kind() == PlistValue::Kind::Boolean) kept[key] = value;
      if (key == "RunOnce" && value.kind() == PlistValue::Kind::Real && value.realValue() < 1e12) kept[key] = value;
    }
    // Rows with nothing valid restore to no dictionary at all, which is compared as an empty one.
    EXPECT_EQ(summary->volatileInfo().value_or(PlistDictionary{}), kept);
  }
}

// A document replaced within one tick of the file system's clock (the same modification
// time) is still read again.
TEST_F(ActionSummaryTest, AReplacedDocumentWithTheSameModificationTimeIsReadAgain) {
  auto item = folder_.item();
  // The modification time is set explicitly, and the second write uses the same one, so the time
  // alone can't reveal the replacement.
  const std::string path = folder_.write("a.klaction", *item, 1700000000);
  auto summary = ActionSummary::make("a.klaction");
  EXPECT_TRUE(summary->isCurrent());
  item->setCustomDescription("Replaced");
  folder_.write("a.klaction", *item, 1700000000);
  // With equal times, the difference has to come from the file's identity: device, inode or size.
  EXPECT_FALSE(summary->isCurrent());
  // The document is not current, so refresh reads it again and answers yes whether or not a date
  // changed.
  EXPECT_TRUE(summary->refresh());
  EXPECT_EQ(summary->actionTitle(), "Replaced");
  EXPECT_TRUE(summary->isCurrent());
}

TEST_F(ActionSummaryTest, PowerRequestsAndTheirDate) {
  auto daily = dailyAt(3);
  daily->setPreActionPowerRequest(1);
  daily->setPostActionPowerRequest(6);
  auto summary = scheduled(daily);
  EXPECT_EQ(summary->preActionPowerRequest(), 1);
  EXPECT_EQ(summary->postActionPowerRequest(), 6);
  // Request 1 leads the run by 20 s, so the date is 02:59:40 and its text, which stops at minutes,
  // reads 02:59.
  EXPECT_EQ(localText(summary->preActionPowerRequestDate()), "2026-06-13 02:59");
  auto events = archiveEvent(false, false);
  // The request is set on the schedule and still reported as 0, so the summary goes by what the
  // schedule allows and not by the stored value.
  events->setPreActionPowerRequest(2);
  EXPECT_EQ(scheduled(events)->preActionPowerRequest(), 0);  // event schedules make none
}

}  // namespace
}  // namespace kavrell
