// The scheduler with its commands in this process (real commands on their own threads):
// runs held until the limits let them go, snapshots of runs, and saved state of a wrong
// shape.
#include "scheduler/VarnixScheduler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "actions/ActionVerb.h"
#include "actions/testing/ManualTimerSource.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandInSameThread.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/StandInCommand.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/testing/DailySchedule.h"
#include "scheduler/testing/SchedulerFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// Handed to RunningAction as the maker of its connection, so a test runs the real command by name
// without starting a process.
std::shared_ptr<CommandTaskConnection> inThisProcess(const std::string& commandName) {
  return CommandInNewThread::make(commandName);
}

class SchedulerTest : public kavrell::testing::SchedulerFixture {
 protected:
  // A verify action on an archive folder of its own, due a minute ago.
  std::string writeDueAction(const std::string& name) {
    // Each name gives its own archive, so that actions written under different names do not wait
    // for one another's archive. The document holds no date: the tests make the action due through
    // setOnceExecution on its summary.
    const std::string archive = folder_.at(name + ".varnia");
    std::filesystem::create_directories(archive);
    auto action = actions_.item([&](ActionItem& item) {
      item.setRepositoryReference(RepositoryPathReference::referenceToPath(archive));
      item.setVerb(std::make_shared<VerifyVerb>());
    });
    actions_.write(name + ".klaction", *action);
    return *action->uuid();
  }
};

// A scheduler whose schedule runs on a clock the test moves: the summaries' clock and
// the watchdog's timer, both starting at start_.
class ScheduleClockTest : public SchedulerTest {
 protected:
  // A daily verify action of the archive, first due ten minutes after the start.
  std::string writeDailyAction(const std::string& name, const std::string& archive) {
    auto action = actions_.item([&](ActionItem& item) {
      item.setRepositoryReference(RepositoryPathReference::referenceToPath(archive));
      item.setVerb(std::make_shared<VerifyVerb>());
      // The anchor is the first slot, and later slots are counted from it: start_ + 10min, then
      // start_ + 24h + 10min, whenever the run itself took place.
      item.setSchedule(kavrell::testing::dailyScheduleFrom(start_ + 10min));
    });
    actions_.write(name + ".klaction", *action);
    return *action->uuid();
  }
  // Builds the scheduler on the test's clocks. pass() can be called only after this, since the
  // scheduler's start is what creates the watchdog's timer.
  std::shared_ptr<VarnixScheduler> makeClockedScheduler() {
    return makeScheduler([this](VarnixScheduler::Environment& environment) {
      // Short, so that a run held because its archive is away is looked at several times within a
      // test.
      environment.archiveAwayInterval = std::chrono::milliseconds(50);
      environment.watchdogSource = [this] {
        auto timer = std::make_unique<kavrell::testing::ManualTimerSource>(start_);
        // The scheduler gets ownership of the timer and the test keeps a plain pointer to it,
        // which is good only as long as the scheduler keeps the timer.
        watchdog_ = timer.get();
        return timer;
      };
    });
  }
  // Moves both clocks on; the watchdog fires as it passes its times.
  void pass(PlistDate::duration time) {
    // The summaries' clock goes first: the watchdog may fire during advance(), and the summaries
    // must by then read the new time, or a slot passed in this step would not look due.
    clock_.set(clock_.now() + time);
    watchdog_->advance(time);
  }
  // Whether the action's run started; its command is then served to its end, so that no
  // run of this test outlives it.
  bool ran(const std::string& uuid) {
    // Read before the queue is served, because a run that ends leaves runningActions() and would
    // then count as never started.
    const bool started = scheduler_->runningActions().count(uuid) == 1;
    EXPECT_TRUE(serveUntil([&] { return scheduler_->runningActions().empty(); }));
    return started;
  }

  // Whole seconds, so that sums such as start_ + 10min have no fraction that a stored date could
  // lose, and the tests can compare dates for equality.
  const PlistDate start_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Declared after start_ because members are initialised in order and this one is built from it.
  kavrell::testing::FixedSummaryClock clock_{start_};
  // Borrowed from the scheduler, and null until a scheduler has asked for its watchdog's timer.
  kavrell::testing::ManualTimerSource* watchdog_ = nullptr;
};

// A resume makes the run whose slot passed during the hold due at once, one run for the
// slots it kept back; the schedule goes on from there.
TEST_F(ScheduleClockTest, AResumeRunsWhatTheHoldKeptBackAtOnce) {
  const std::string archive = folder_.at("Held.varnia");
  std::filesystem::create_directories(archive);
  const std::string uuid = writeDailyAction("held", archive);
  auto scheduler = makeClockedScheduler();
  // The slot at 10 minutes falls within this hold of an hour, and the clock then stops at 30
  // minutes, so the slot is past while the hold still stands.
  scheduler->setHoldTime(start_ + 1h);
  pass(30min);
  EXPECT_TRUE(scheduler->runningActions().empty());
  scheduler->setHoldTime(std::nullopt);
  // The watchdog has to pass a fire time before anything is looked at, so the clocks go on a
  // little, to 30 minutes and 5 seconds.
  pass(5s);
  EXPECT_TRUE(ran(uuid));
  // The next run is a day after the slot at 10 minutes, not a day after the late run at 30
  // minutes.
  EXPECT_EQ(summary(uuid)->nextScheduledExecutionAfter(clock_.now()), start_ + 24h + 10min);
}

// The archive's folder is away when its slot comes: the run waits for it, saying so, and
// runs once the folder is back; the schedule goes on from its slot.
TEST_F(ScheduleClockTest, AnArchiveAwayAtItsSlotWaitsForItsVolumeAndRunsWhenItIsBack) {
  // The archive lies one level down, so that renaming this folder takes its parent away as well,
  // as an unmounted volume would, and renaming it back restores the same path.
  const std::string volume = folder_.at("Volume");
  const std::string archive = volume + "/Away.varnia";
  std::filesystem::create_directories(archive);
  const std::string uuid = writeDailyAction("away", archive);
  auto scheduler = makeClockedScheduler();
  std::filesystem::rename(volume, volume + "-gone");
  // One minute past the slot at 10 minutes.
  pass(11min);
  // Without a run the text is "(no run)", which cannot match the expected beginning and shows in
  // the failure message what was found instead.
  auto holdReason = [&] {
    auto run = summary(uuid)->runSummary();
    return run ? run->holdReason().value_or("") : std::string("(no run)");
  };
  EXPECT_TRUE(serveUntil([&] { return holdReason().rfind("Waiting for volume ", 0) == 0; })) << holdReason();
  // An assertion rather than an expectation, because at() on the next line would throw if the run
  // were not there.
  ASSERT_EQ(scheduler->runningActions().count(uuid), 1u);
  EXPECT_TRUE(scheduler->runningActions().at(uuid)->isHeld());
  // Held runs are looked at again on the interval: still away, still waiting.
  EXPECT_FALSE(kavrell::testing::serveMainQueueUntil([&] { return scheduler->runningActions().empty(); },
                                                    std::chrono::milliseconds(300)));
  // The 300 ms just served cover about six looks at an interval of 50 ms, and the reason must have
  // outlasted them.
  EXPECT_EQ(holdReason().rfind("Waiting for volume ", 0), 0u) << holdReason();

  // A held run ends only once released.
  std::filesystem::rename(volume + "-gone", volume);
  EXPECT_TRUE(serveUntil([&] { return scheduler->runningActions().empty(); }));
  EXPECT_EQ(summary(uuid)->nextScheduledExecutionAfter(clock_.now()), start_ + 24h + 10min);
}

// Setting the system clock (here to its own reading, which needs CAP_SYS_TIME) is heard:
// a stored run the schedule no longer allows goes back to the schedule, and the
// watchdog looks again 2 s on, not before the startup hold.
TEST_F(ScheduleClockTest, ASettingOfTheSystemClockMakesTheSummariesCheckTheirDates) {
  const std::string archive = folder_.at("Clock.varnia");
  std::filesystem::create_directories(archive);
  const std::string uuid = writeDailyAction("clock", archive);
  // Built by hand because this test also needs clock changes watched; the watchdog's timer is
  // borrowed in the same way as in makeClockedScheduler.
  auto scheduler = makeScheduler([this](VarnixScheduler::Environment& environment) {
    environment.watchClockChanges = true;
    environment.watchdogSource = [this] {
      auto timer = std::make_unique<kavrell::testing::ManualTimerSource>(start_);
      watchdog_ = timer.get();
      return timer;
    };
  });
  // Far beyond the first slot at 10 minutes, so the schedule cannot have given this date and a
  // check has to bring it back to start_ + 10min.
  summary(uuid)->setNextExecution(start_ + 72h);
  // Counted after the start and after the stored date was changed, so that a higher count below
  // comes from the setting of the clock.
  const int watchdogMoves = watchdog_->moves;
  timespec now{};
  // The clock is set to the reading just taken, so the machine's time hardly shifts while the
  // setting itself still happens.
  clock_gettime(CLOCK_REALTIME, &now);
  if (clock_settime(CLOCK_REALTIME, &now) != 0)
    GTEST_SKIP() << "setting the clock needs CAP_SYS_TIME: " << std::strerror(errno);

  EXPECT_TRUE(serveUntil([&] { return summary(uuid)->storedNextExecution() == start_ + 10min; }));
  EXPECT_GT(watchdog_->moves, watchdogMoves);
  // Without a startup hold start_ stands in for it, which is earlier than start_ + 2s and so
  // leaves the 2 s to decide. A hold until start_ + 30s would make that the expected date.
  const PlistDate hold = scheduler->startupScheduleHoldTime().value_or(start_);
  EXPECT_EQ(watchdog_->nextFireDate(), std::max(start_ + 2s, hold));
}

TEST_F(SchedulerTest, TheAutomaticLimitFollowsMemoryAndCores) {
  struct Case {
    int64_t preference, megabytes;
    int cores;
    int64_t limit;
  } cases[] = {{0, 4096, 2, 1}, {0, 8192, 8, 3}, {-4, 65536, 64, 22}, {2, 1024, 1, 2}};
  for (const auto& c : cases) {
    VarnixScheduler::Environment environment;
    environment.preferences = preferences_;
    environment.publishListenerService = false;
    // Capturing the case by reference is fine here, since the environment and the scheduler built
    // from it are gone before the loop moves on.
    environment.memoryMegabytes = [&c] { return c.megabytes; };
    environment.cpuCount = [&c] { return c.cores; };
    preferences_->setInteger(c.preference, VarnixScheduler::kActionLimitKey, VarnixScheduler::kDomain);
    // The scheduler is never started, and needs no shared_ptr, because only its limit is read.
    EXPECT_EQ(VarnixScheduler(environment).actionLimit(), c.limit) << c.megabytes << " MB, " << c.cores << " cores";
  }
}

// Three due actions on three archives of the test's disk run one after another when
// either limit is one; the others wait with the limit's reason.
TEST_F(SchedulerTest, ALimitOfOneRunsDueActionsOneAfterAnother) {
  struct Case {
    int64_t actionLimit;
    std::optional<int64_t> volumeLimit;  // none: the default
    // Each row leaves one limit tight and the other wide at 8, so the reason shows which limit
    // held the runs. The second row expects the volume limit's default to let one run go at a
    // time.
    const char* reason;
  } cases[] = {{1, 8, "Waiting for action to finish"}, {8, std::nullopt, "Waiting for volume "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    preferences_->setInteger(c.actionLimit, VarnixScheduler::kActionLimitKey, VarnixScheduler::kDomain);
    // An empty value takes back the 8 that the first case stored, so that the default counts in
    // the second.
    preferences_->setValue(c.volumeLimit ? PlistValue(*c.volumeLimit) : PlistValue(), VarnixScheduler::kVolumeLimitKey,
                           VarnixScheduler::kDomain);
    // Gives the cases separate names, "first1" and "first8" for example, and so separate documents
    // and archives.
    const std::string tag = std::to_string(c.actionLimit);
    const std::vector<std::string> uuids{writeDueAction("first" + tag), writeDueAction("second" + tag),
                                         writeDueAction("third" + tag)};
    auto scheduler = makeScheduler();
    // Done only after the start, because the summaries come from the index of the scheduler just
    // made.
    for (const auto& uuid : uuids)
      scheduler->actionsIndex()->summaryForUUID(uuid)->setOnceExecution(ActionSummary::now() - 60s);
    scheduler->runSchedule();
    // Waiting runs are in runningActions() as well, so all three are there at once and isHeld()
    // tells them apart.
    ASSERT_EQ(scheduler->runningActions().size(), 3u);
    // The highest number of released runs seen at any check. Ending at 1 means that no check saw
    // two together and that at least one was seen released.
    size_t mostUnheld = 0;
    bool sawWaiting = false;
    EXPECT_TRUE(kavrell::testing::serveMainQueueUntil(
        [&] {
          size_t unheld = 0;
          for (const auto& [uuid, running] : scheduler->runningActions()) {
            if (!running->isHeld()) ++unheld;
            // Only the beginning is compared, since the text may go on with a name.
            if (running->heldReason().value_or("").rfind(c.reason, 0) == 0) sawWaiting = true;
          }
          mostUnheld = std::max(mostUnheld, unheld);
          return scheduler->runningActions().empty();
        },
        60s));
    EXPECT_EQ(mostUnheld, 1u);
    EXPECT_TRUE(sawWaiting);
    // TearDown stops only the scheduler that scheduler_ holds at the end, so the one of each case
    // has to be stopped here.
    scheduler->stopScheduler();
    scheduler_.reset();
    // Otherwise the scheduler of the next case would find these documents beside its own three.
    for (const auto& name : {"first", "second", "third"}) std::filesystem::remove(actions_.at(name + tag + ".klaction"));
  }
}

TEST_F(SchedulerTest, TwoDueActionsOnOneArchiveWaitForEachOther) {
  const std::string first = writeDueAction("shared");
  auto second = ActionItem::actionItemFromFile(actions_.at("shared.klaction"));
  // The copy names the same archive as the first action; its own UUID makes it a second action, as
  // the index and runningActions() go by UUID.
  second->assignUUID();
  actions_.write("shared-again.klaction", *second);
  auto scheduler = makeScheduler();
  for (const auto& uuid : {first, *second->uuid()})
    scheduler->actionsIndex()->summaryForUUID(uuid)->setOnceExecution(ActionSummary::now() - 60s);
  scheduler->runSchedule();
  ASSERT_EQ(scheduler->runningActions().size(), 2u);
  bool sawWaiting = false;
  size_t mostUnheld = 0;
  EXPECT_TRUE(kavrell::testing::serveMainQueueUntil(
      [&] {
        size_t unheld = 0;
        for (const auto& [uuid, running] : scheduler->runningActions()) {
          if (!running->isHeld()) ++unheld;
          const auto reason = running->heldReason().value_or("");
          // The beginning of the reason tells waiting for the archive apart from waiting for a
          // volume or for the limit on actions.
          if (reason.rfind("Waiting for archive ", 0) == 0) sawWaiting = true;
        }
        mostUnheld = std::max(mostUnheld, unheld);
        return scheduler->runningActions().empty();
      },
      60s));
  EXPECT_EQ(mostUnheld, 1u);
  EXPECT_TRUE(sawWaiting);
}

// The archive's volume is not mounted: of two disks, the one whose volume UUID matches is
// mounted though another of the same name comes first; the run starts after the mount.
TEST_F(SchedulerTest, AnArchiveOnADiskNotMountedIsMountedBeforeItsRunStarts) {
  const std::string archive = folder_.at("Offline.varnia");
  std::filesystem::create_directories(archive);
  // Made while the folder exists, because the name and UUID of its volume are read from it just
  // below.
  auto reference = RepositoryAliasReference::referenceToPath(archive);
  const auto name = reference->volumeName();
  const auto uuid = reference->volumeUUID();
  if (!name && !uuid) GTEST_SKIP() << "the test folder's volume has neither a name nor a UUID";
  auto action = actions_.item([&](ActionItem& item) {
    item.setRepositoryReference(reference);
    item.setVerb(std::make_shared<VerifyVerb>());
  });
  actions_.write("offline.klaction", *action);
  std::filesystem::remove(archive);

  std::vector<std::string> mounted;
  auto scheduler = makeScheduler([&](VarnixScheduler::Environment& environment) {
    environment.describeDisk = [&](const std::string& bsd) -> std::optional<VarnixScheduler::DiskVolume> {
      // This disk has the right name but a foreign UUID, and sdb1 the right UUID but another name.
      // If the test's volume has no UUID, sdb1 is not described and the name has to decide for
      // sda1.
      if (bsd == "sda1") return VarnixScheduler::DiskVolume{"0F6E0C61-0000-4000-8000-000000000000", name};
      if (bsd == "sdb1" && uuid) return VarnixScheduler::DiskVolume{*uuid, std::string("Other")};
      return std::nullopt;
    };
    environment.mountDisk = [&](const std::string& bsd, std::function<void()> done) {
      mounted.push_back(bsd);
      std::filesystem::create_directories(archive);
      // The end of the mount is reported from another thread, and the run appears only once the
      // main queue is served. That is why no run is expected straight after runSchedule().
      std::thread(std::move(done)).detach();
    };
  });
  // describeDisk knows nothing of this disk, so it must be passed over without harm to the choice
  // between the others.
  scheduler->diskAppeared("sda0", "gone");
  scheduler->diskAppeared("sda1", name.value_or("Same"));
  scheduler->diskAppeared("sdb1", "Other");
  scheduler->actionsIndex()->summaryForUUID(*action->uuid())->setOnceExecution(ActionSummary::now() - 60s);
  scheduler->runSchedule();
  EXPECT_TRUE(scheduler->runningActions().empty());  // not before the mount ended
  EXPECT_TRUE(kavrell::testing::serveMainQueueUntil([&] { return !scheduler->runningActions().empty(); }, 30s));
  // Comparing the whole list also shows that nothing else was mounted and nothing twice.
  EXPECT_EQ(mounted, std::vector<std::string>{uuid ? "sdb1" : "sda1"});
}

TEST_F(SchedulerTest, AStaleArchiveBookmarkIsWrittenBackIntoACurrentDocument) {
  const std::string before = folder_.at("Before.varnia");
  std::filesystem::create_directories(before);
  auto action = actions_.item([&](ActionItem& item) {
    item.setRepositoryReference(RepositoryAliasReference::referenceToPath(before));
  });
  const std::string path = actions_.write("renamed.klaction", *action);
  auto scheduler = makeScheduler();
  // Renamed only after the start, so that the scheduler has already read the document with the old
  // place in it.
  std::filesystem::rename(before, folder_.at("After.varnia"));
  // Reads the document from disk each time, so it tells what was written and not what the
  // scheduler holds in memory. The reference has to be resolved first, as refreshed() speaks of
  // that resolving.
  auto staleness = [&path] {
    auto alias = std::dynamic_pointer_cast<RepositoryAliasReference>(ActionItem::actionItemFromFile(path)->repositoryReference());
    alias->resolveWithUI(false, false);
    return alias->refreshed();
  };
  ASSERT_TRUE(staleness());
  // Neither a missing UUID nor an unknown one may lead to a write; the document must stay stale
  // until its own action is named.
  scheduler->didChangeRepositoryReferenceForAction(std::nullopt);
  scheduler->didChangeRepositoryReferenceForAction(std::string("0F6E0C61-0000-4000-8000-000000000000"));
  EXPECT_TRUE(staleness());
  scheduler->didChangeRepositoryReferenceForAction(action->uuid());
  EXPECT_FALSE(staleness());
}

TEST_F(SchedulerTest, ManyScheduleChangesCloseTogetherGiveOneNotice) {
  std::vector<std::string> uuids;
  for (int index = 0; index < 10; ++index) uuids.push_back(writeDueAction("changing" + std::to_string(index)));
  auto scheduler = makeScheduler();
  int notices = 0;
  // The observer writes to a local variable and the notification centre is shared, so it has to be
  // removed before the test returns.
  SwitchboardNotifications::shared()->addObserver("SchedulerTest.notices", VarnixScheduler::kScheduleDidChangeNotice,
                                                  VarnixScheduler::kServiceName,
                                                  [&notices](const PlistDictionary&) { ++notices; });
  // The first notice of a start comes 4 s after it.
  ASSERT_TRUE(kavrell::testing::serveMainQueueUntil([&] { return !scheduler->scheduleChangeQueued(); }, 30s));
  // Drops what the start itself announced, so that only the ten changes below are counted.
  notices = 0;
  // An hour ahead changes the schedule of each action without making a run due during the test.
  for (const auto& uuid : uuids)
    scheduler->actionsIndex()->summaryForUUID(uuid)->setOnceExecution(ActionSummary::now() + std::chrono::hours(1));
  // The condition is never true, so the queue is served for the full second and a second notice
  // would have time to arrive.
  kavrell::testing::serveMainQueueUntil([] { return false; }, 1s);
  EXPECT_EQ(notices, 1);
  SwitchboardNotifications::shared()->removeObserver("SchedulerTest.notices");
}

// ---- Running actions ----

class RunningActionTest : public SchedulerTest {
 protected:
  // The action has no archive and is not written to the folder: these tests drive RunningAction
  // directly, without a scheduler.
  ActionItem::Ref verifyAction() {
    return actions_.item([](ActionItem& item) { item.setVerb(std::make_shared<VerifyVerb>()); });
  }
};

TEST_F(RunningActionTest, ALaunchedCommandWaitsHeldUntilReleasedAndItsEndIsPosted) {
  auto action = verifyAction();
  auto running = RunningAction::make(action, ActionSummary::now(), false);
  std::shared_ptr<CommandTaskConnection> launched;
  // The assignment both keeps the connection for the test and returns it, so the questions below
  // reach the very command that RunningAction launched.
  running->runCommand([&launched](const std::string& name) { return launched = inThisProcess(name); });
  bool held = false;
  std::optional<std::string> uuid;
  launched->performOnCommand([&](CommandMessaging& command) {
    // Of the three flags in the reply only the last, whether the command is held, matters here.
    command.queryRunStateWithReply([&](bool, bool, bool h) { held = h; });
    command.queryActionUUIDWithReply([&](std::optional<std::string> answer) { uuid = answer; });
  });
  EXPECT_TRUE(held);
  EXPECT_EQ(uuid, action->uuid());
  EXPECT_EQ(running->heldReason(), std::optional<std::string>(RunningAction::kWaitingOnScheduler));

  bool stopped = false;
  // Added before the run is released, so that its end cannot be missed, and limited to this run by
  // its address.
  auto observer = NotificationCenter::defaultCenter().addObserver(
      RunningAction::kCommandStoppedNotification, static_cast<const void*>(running.get()),
      [&stopped](const Notification&) { stopped = true; });
  // Taking the reason away is what releases the command; until then it would wait and never stop.
  running->setHeldReason(std::nullopt);
  EXPECT_TRUE(kavrell::testing::serveMainQueueUntil([&] { return stopped; }, 30s));
  NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_FALSE(running->snapshot().has_value());  // a stopped run has none
}

TEST_F(RunningActionTest, SnapshotsThatDoNotDescribeARunningCommandGiveNoRun) {
  auto action = verifyAction();
  const double scheduled = 800000000;
  // A snapshot that is accepted as it is. The cases below each spoil one thing about it, so a
  // refusal can be traced to that one change.
  PlistDictionary fitting{{"port", "helper.verify.4711"}, {"start", 0.0},      {"action", *action->uuid()},
                          {"scheduled", scheduled},        {"once", false}};
  auto standIn = std::make_shared<kavrell::testing::StandInCommand>();
  auto reconnect = [&standIn](const std::string&) -> std::shared_ptr<CommandTaskConnection> {
    return CommandInSameThread::make(standIn);
  };

  // Without a reason the run is not held; the snapshot comes back as it went.
  auto again = RunningAction::makeFromSnapshot(action, fitting, reconnect);
  // Has to hold first: if the unspoiled snapshot were refused as well, the refusals below would
  // prove nothing.
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->isHeld());
  EXPECT_FALSE(again->isHeldForResource());

  struct Case {
    const char* what;
    std::function<void(PlistDictionary&)> change;
  } cases[] = {
      {"filed under another action", [](PlistDictionary& s) { s["action"] = "0F6E0C61-0000-4000-8000-000000000000"; }},
      {"action of a wrong type", [](PlistDictionary& s) { s["action"] = 7; }},
      {"no port", [](PlistDictionary& s) { s.erase("port"); }},
      {"scheduled of a wrong type", [](PlistDictionary& s) { s["scheduled"] = "soon"; }},
      {"command finished", [&standIn](PlistDictionary&) { standIn->setFinished(true); }},
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so that the change of one case does not carry over into the next.
    PlistDictionary snapshot = fitting;
    c.change(snapshot);
    EXPECT_EQ(RunningAction::makeFromSnapshot(action, snapshot, reconnect), nullptr) << c.what;
  }
}

TEST_F(SchedulerTest, SavedStateOfAWrongShapeIsPassedOver) {
  const std::string uuid = writeDueAction("kept");
  // The shapes go from no value at all to one with the right keys. The last has a current
  // TimeStamp, so that its age is no reason to pass it over before the wrong entry, 5, is reached.
  const PlistValue shapes[] = {PlistValue(), PlistValue(3), PlistValue("text"),
                               PlistValue(PlistDictionary{{uuid, PlistValue(PlistArray{1, 2})}}),
                               PlistValue(PlistDictionary{{"TimeStamp", "now"}, {"RunningActions", 4}}),
                               PlistValue(PlistDictionary{{"TimeStamp", ActionSummary::now()},
                                                          {"RunningActions", PlistDictionary{{uuid, 5}}}})};
  for (const auto& shape : shapes) {
    // Both keys get each shape, although none is meant for both, so that each reader also meets
    // the other's kind of data.
    preferences_->setValue(shape, VarnixScheduler::kRunningActionsSnapshotKey, VarnixScheduler::kDomain);
    preferences_->setValue(shape, VarnixScheduler::kVolatileInfoKey, VarnixScheduler::kDomain);
    auto scheduler = makeScheduler();
    EXPECT_TRUE(scheduler->runningActions().empty()) << shape.description();
    // The snapshot is used once.
    EXPECT_TRUE(preferences_->valueForKey(VarnixScheduler::kRunningActionsSnapshotKey, VarnixScheduler::kDomain).isNone());
    scheduler_.reset();
  }
}

TEST_F(SchedulerTest, AStaleSnapshotIsIgnored) {
  const std::string uuid = writeDueAction("stale");
  // The entry has the same fields and types as one that is accepted, so that the TimeStamp of 200
  // s ago is what makes the snapshot unusable.
  PlistDictionary entry{{"port", "helper.verify.4711"}, {"start", 0.0}, {"action", uuid},
                        {"scheduled", 800000000.0},      {"once", false}};
  preferences_->setValue(PlistDictionary{{"TimeStamp", ActionSummary::now() - 200s},
                                         {"RunningActions", PlistDictionary{{uuid, entry}}}},
                         VarnixScheduler::kRunningActionsSnapshotKey, VarnixScheduler::kDomain);
  auto scheduler = makeScheduler();
  EXPECT_EQ(scheduler->startupScheduleHoldTime(), std::nullopt);  // no reconnection, no hold
}

}  // namespace
}  // namespace kavrell
