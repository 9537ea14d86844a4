/*
 * Drives a command's status monitor and compares what its listeners receive with what the status
 * objects, values and clock imply. Many tests run one report cycle by hand on a clock they move,
 * then drain the listener's serial queue before looking, so each comparison sees a settled state.
 * Tests about order or confirmation use small connection classes that record calls on the calling
 * thread. Role notices come from the monitor's own queue and are waited for, and one test lets the
 * real timer run. Cycles, joins and stops also run from several threads, held in place by promises
 * where the interleaving matters.
 */
#include "ipc/CommandStatusMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "status/CommandStatus.h"
#include "status/CompactCommandStatus.h"
#include "status/FileCommandStatus.h"
#include "status/IndexCommandStatus.h"
#include "status/SliceCommandStatus.h"
#include "foundation/testing/TestSupport.h"
#include "ipc/ListenerDirectConnection.h"
#include "ipc/testing/RecordingListener.h"
#include "ipc/testing/ServeMainQueue.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

using testing::RecordingListener;

// A monitor on a clock the test moves, whose report cycles run only when the test
// ticks, with one listener whose deliveries the test waits for.
struct MonitorFixture {
  // Must not be 0: the monitor reads a start time of 0 as "not counting" and a pause start of 0 as
  // "no pause".
  double clock = 1000;
  // The clock function holds the fixture's address, so a copied or moved fixture would leave the
  // monitor reading the clock of the old object.
  std::shared_ptr<CommandStatusMonitor> monitor =
      CommandStatusMonitor::make({[this] { return clock; }, /*broadcastTimer=*/false});
  DispatchQueue queue = DispatchQueue::serial("test.listener");
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<ListenerDirectConnection> connection;

  // Joins before there is a status or a start, so the catch-up has no start, report or end to
  // send. The flush lets whatever joining queued run now, ahead of a test's first tick.
  MonitorFixture() {
    connection = std::make_shared<ListenerDirectConnection>(listener, "helper.test.1", queue);
    monitor->addListenerConnection(connection);
    flush();
  }
  // The queue is serial, so an empty synchronous block returns only after the blocks queued before
  // it have run. It waits for nothing queued later, hence the call after each cycle whose delivery
  // matters.
  void flush() { queue.sync([] {}); }
  // One report cycle; answers the update it delivered (empty when none went out).
  PlistDictionary tick() {
    // Deliveries still queued from earlier calls must land before the count is taken, or they
    // would pass for this cycle's update.
    flush();
    size_t before = listener->updates().size();
    monitor->broadcastUpdateTime();
    flush();
    auto updates = listener->updates();
    // The monitor never hands out an empty update, so an empty answer can only mean that nothing
    // was sent.
    if (updates.size() == before) return {};
    EXPECT_EQ(updates.size(), before + 1);
    return updates.back();
  }
};

// On a shared key the second dictionary wins, as the permanent values do over the status's own
// keys in a report.
PlistDictionary merged(PlistDictionary base, const PlistDictionary& more) {
  for (const auto& [key, value] : more) base[key] = value;
  return base;
}

TEST(CommandStatusMonitorTest, EachStatusKindReachesTheListenerAsChangedKeysOnly) {
  struct Kind {
    const char* name;
    // The factory gets the monitor and also makes the status current: the test never activates it,
    // yet the first tick reports it.
    std::function<std::shared_ptr<CommandStatus>(std::shared_ptr<CommandStatusMonitoring>)> make;
    // Takes the base type, and some entries cast it down unchecked, so a change may only be
    // applied to a status from the same entry's factory.
    std::function<void(CommandStatus&, int64_t)> change;
  };
  const std::vector<Kind> kinds = {
      {"plain", [](auto m) { return CommandStatus::make(m, "Working"); },
       [](CommandStatus& s, int64_t v) { s.setProgressLongLong(v); }},
      {"index", [](auto m) { return IndexCommandStatus::make(m, "Indexing"); },
       [](CommandStatus& s, int64_t v) { static_cast<IndexCommandStatus&>(s).setFileCount(uint64_t(v)); }},
      {"compact", [](auto m) { return CompactCommandStatus::make(m, "Compacting"); },
       [](CommandStatus& s, int64_t v) { s.setStatusDecimalValue("moved", v); }},
      {"slice", [](auto m) { return SliceCommandStatus::make(m, "Slicing"); },
       [](CommandStatus& s, int64_t v) { static_cast<SliceCommandStatus&>(s).setRatioCompressed(v, 100); }},
      {"file", [](auto m) { return FileCommandStatus::make(m, "Copying"); },
       [](CommandStatus& s, int64_t v) { static_cast<FileCommandStatus&>(s).setItemCount(v); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // A new fixture for each kind, so that the last report and the used keys of one kind cannot
    // turn up in the next kind's updates.
    MonitorFixture f;
    f.monitor->setPermanentValue("name", "create");
    auto status = kind.make(f.monitor);
    status->setProgressMinMax(0, 100);

    // With no earlier report to compare against, the first update is the whole report: the
    // status's keys plus the permanent values.
    PlistDictionary first = f.tick();
    EXPECT_EQ(first, merged(status->reportStatus(), {{"name", "create"}}));
    // The first cycle used up the changed bits, and the run time of 0 is below the next due time
    // of 1, so no report is built.
    EXPECT_TRUE(f.tick().empty()) << "a tick without change sends nothing";

    // Two changes between ticks go out once, with the latest values, and only they.
    PlistDictionary before = status->reportStatus();
    kind.change(*status, 20);
    kind.change(*status, 40);
    PlistDictionary update = f.tick();
    PlistDictionary after = status->reportStatus();
    ASSERT_FALSE(update.empty());
    // Two checks for each key sent: it carries the value after the second change (40, not 20), and
    // it differs from the value before both.
    for (const auto& [key, value] : update) {
      EXPECT_EQ(value, after[key]) << key;
      EXPECT_FALSE(before.count(key) && before[key] == value) << key << " did not change";
    }
    // The loop above cannot notice a changed key that was left out. Comparing the listener's
    // accumulated view with the full report does.
    EXPECT_EQ(f.listener->view(), merged(after, {{"name", "create"}}));
    EXPECT_TRUE(f.tick().empty());
  }
}

TEST(CommandStatusMonitorTest, KeysOfAReplacedStatusArriveOnceAsNone) {
  MonitorFixture f;
  auto copying = FileCommandStatus::make(f.monitor, "Copying");
  copying->setProgressMinMax(0, 10);
  copying->setItemCount(5);
  // This cycle makes the monitor remember the file status's keys. Only keys that some report
  // carried are later cleared with None.
  f.tick();
  PlistDictionary oldReport = copying->reportStatus();

  // Making the second status replaces the current one, which marks the next cycle as due and adds
  // the keys used so far to those checked for being gone.
  auto plain = CommandStatus::make(f.monitor, "Closing");
  EXPECT_EQ(f.monitor->currentStatus(), plain);
  PlistDictionary update = f.tick();
  PlistDictionary newReport = plain->reportStatus();
  ASSERT_FALSE(update.empty()) << "a new current status is reported";
  for (const auto& [key, value] : oldReport) {
    if (!newReport.count(key)) {
      ASSERT_TRUE(update.count(key)) << key;
      EXPECT_TRUE(update[key].isNone()) << key;
    }
  }
  EXPECT_EQ(update["task"], PlistValue("Closing"));
  // The view equals the new report exactly, so None removed the old keys from it instead of
  // leaving them there with an empty value.
  EXPECT_EQ(f.listener->view(), newReport);

  plain->setTaskDescription("Closing the archive");
  update = f.tick();
  // The set of active keys is taken before the None entries are added to a report, so the
  // following cycle no longer looks for the old keys.
  EXPECT_EQ(update, (PlistDictionary{{"task", "Closing the archive"}})) << "gone keys are not sent again";
}

TEST(CommandStatusMonitorTest, EventAndPermanentValues) {
  MonitorFixture f;
  f.monitor->setPermanentValue("rep", "/archives/a.varnia");
  f.monitor->setEventValue("wait", true);
  // No status is current in this test, so reports consist of permanent and event values alone.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"rep", "/archives/a.varnia"}, {"wait", true}}));
  EXPECT_TRUE(f.tick().empty());

  // Setting a value triggers a new report even if it is equal; the comparison with the last report
  // then leaves nothing to send. Had a report without "wait" been built in between, the same value
  // would go out again.
  f.monitor->setEventValue("wait", true);  // the same as the last report carried
  EXPECT_TRUE(f.tick().empty());
  f.monitor->setEventValue("wait", false);
  f.monitor->setEventValue("mounted.rep", "/archives/a.varnia");
  EXPECT_EQ(f.tick(), (PlistDictionary{{"wait", false}, {"mounted.rep", "/archives/a.varnia"}}));

  // A permanent value that goes is cleared with None; event values never are.
  f.monitor->setPermanentValues(PlistDictionary{{"name", "verify"}});
  // "rep" counts as an active key because those are collected from the status and the permanent
  // values before the event values are mixed in. "wait" and "mounted.rep" are therefore not
  // cleared.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"name", "verify"}, {"rep", PlistValue()}}));
  EXPECT_EQ(f.listener->view(), (PlistDictionary{{"name", "verify"}, {"wait", false}, {"mounted.rep", "/archives/a.varnia"}}));
  // The None for "rep" lives only in the report; the stored permanent values hold just the new
  // dictionary.
  EXPECT_EQ(f.monitor->permanentValues(), (PlistDictionary{{"name", "verify"}}));
}

TEST(CommandStatusMonitorTest, RunTimeOncePerSecondAndPausesLeftOut) {
  MonitorFixture f;
  auto status = CommandStatus::make(f.monitor, "Working");
  // Sends the status's own keys now, so that the updates below contain only what the clock and the
  // pauses cause.
  f.tick();
  EXPECT_EQ(f.monitor->runTime(), 0);
  f.monitor->startRunTimeBroadcasting();
  // The clock still stands at the start, so the run time is 0 and "time" is left out.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"start", 1000.0}, {"wake", true}}));
  f.monitor->startRunTimeBroadcasting();  // once only
  f.clock = 1000.5;
  // Starting set the next due time to 0, so 0.5 goes out at once and moves the due time to
  // floor(0.5) + 1 = 1. That is why 0.9 stays silent and 1.25 is sent.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"time", 0.5}}));
  f.clock = 1000.9;
  EXPECT_TRUE(f.tick().empty()) << "no new second yet";
  f.clock = 1001.25;
  EXPECT_EQ(f.tick(), (PlistDictionary{{"time", 1.25}}));

  f.clock = 1010;
  f.monitor->beginPauseFor(60);
  f.clock = 1010.25;
  // A pause makes its first report due after 0.1 seconds. At 0.25 seconds the rest is 60 - 0.25 =
  // 59.75, and the next report is due at 1 second of pause, so 0.75 sends nothing.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"paws", 59.75}}));
  f.clock = 1010.75;
  EXPECT_TRUE(f.tick().empty());
  f.clock = 1011.5;
  EXPECT_EQ(f.tick(), (PlistDictionary{{"paws", 58.5}}));
  f.clock = 1020;
  EXPECT_EQ(f.monitor->pauseTime(), 10);
  EXPECT_EQ(f.monitor->runTime(), 20) << "a running pause is not subtracted";
  // Ignored while a pause runs: the pause start stays at 1010. If it moved to 1020, the end below
  // would take only 20 seconds off the run time.
  f.monitor->beginPauseFor(5);  // one pause at a time
  f.clock = 1040;
  // The pause lasted 1040 - 1010 = 30 seconds, so the start moves from 1000 to 1030 and the run
  // time becomes 10.
  f.monitor->endPause();
  EXPECT_EQ(f.monitor->pauseTime(), 0);
  EXPECT_EQ(f.monitor->runTime(), 10);
  // "wake" goes out again because the last report, sent during the pause, did not carry it. "paws"
  // just stops; it is not cleared with None.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"start", 1030.0}, {"wake", true}, {"time", 10.0}}));
  // Without the check for a running pause, the start would be min(1040, 1030 + 1040) = 1040 and
  // the run time would drop to 0.
  f.monitor->endPause();  // no pause running: nothing moves
  EXPECT_EQ(f.monitor->runTime(), 10);
}

TEST(CommandStatusMonitorTest, StartAndEndAndALateListener) {
  MonitorFixture f;
  f.monitor->setPermanentValue("name", "create");
  f.monitor->commandStarting();
  f.monitor->setStatusWithDescription("Creating");
  f.tick();
  // Changed after the last tick and not ticked again: only the final cycle inside the stop can
  // deliver it, ahead of the end notice.
  f.monitor->currentStatus()->setTaskDescription("Done");
  f.monitor->commandStoppedWithException(KLException("Cancel", "stopped by user"));
  f.flush();

  // The end carries the last change and the exception, and the connection goes away
  // once the listener has handled it.
  auto kinds = f.listener->kinds();
  EXPECT_EQ(kinds, (std::vector<std::string>{"prepare", "started", "update", "update", "stopped"}));
  EXPECT_EQ(f.listener->updates().back(), (PlistDictionary{{"task", "Done"}}));
  ASSERT_TRUE(f.listener->events().back().exceptionData);
  EXPECT_EQ(exceptionFromData(*f.listener->events().back().exceptionData).reason(), "stopped by user");
  // The connection leaves the table in the completion of its end notice, so the test polls for
  // that instead of relying on the flush.
  EXPECT_TRUE(testing::waitUntil([&] { return !f.monitor->hasListeners(); }, std::chrono::seconds(5)));

  // A listener that comes after the end gets the start, the last report and the end.
  auto late = std::make_shared<RecordingListener>();
  // Shares the fixture's queue, so that the fixture's flush also waits for this listener's
  // deliveries.
  auto lateConnection = std::make_shared<ListenerDirectConnection>(late, "helper.test.1", f.queue);
  f.monitor->addListenerConnection(lateConnection);
  f.flush();
  EXPECT_EQ(late->kinds(), (std::vector<std::string>{"prepare", "started", "update", "stopped"}));
  // A late listener gets the full status report with the permanent values, not a difference, since
  // it has no earlier report to build on.
  EXPECT_EQ(late->updates()[0], merged(f.monitor->currentStatus()->reportStatus(), {{"name", "create"}}));
  EXPECT_TRUE(late->events().back().exceptionData);
  EXPECT_TRUE(testing::waitUntil([&] { return !f.monitor->hasListeners(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(f.monitor->broadcasting());
}

// Nothing reaches a listener after the end notice, though run time keeps counting and
// the connection stays until it confirms the end.
TEST(CommandStatusMonitorTest, NoReportFollowsTheEnd) {
  struct Recording : ListenerConnection {
    Recording() : ListenerConnection("recording.1", "helper.test.1") {}
    void sendCommandStarting() override { log.push_back("start"); }
    // The completion is dropped without being called, so the monitor keeps this connection in its
    // table after the end.
    void sendCommandStoppedWithException(const std::optional<KLException>&, Completion) override {
      log.push_back("end");  // never confirmed
    }
    // Takes pending updates until none is left, logging one entry for each.
    void deliverUpdate() override {
      while (updateToDeliver()) log.push_back("update");
    }
    std::vector<std::string> log;
  };
  double clock = 1000;
  auto monitor = CommandStatusMonitor::make({[&] { return clock; }, /*broadcastTimer=*/false});
  auto connection = std::make_shared<Recording>();
  monitor->addListenerConnection(connection);
  auto status = CommandStatus::make(monitor, "Working");
  monitor->commandStarting();
  monitor->startRunTimeBroadcasting();
  monitor->broadcastUpdateTime();
  status->setTaskDescription("Finishing");
  monitor->commandStoppedWithException(std::nullopt);
  // The later clock and the event value would each be enough to make a cycle build a report, so
  // only the stopped state can keep this one silent.
  clock += 5;
  monitor->setEventValue("run", false);
  monitor->broadcastUpdateTime();
  EXPECT_EQ(connection->log, (std::vector<std::string>{"start", "update", "update", "end"}));
  EXPECT_TRUE(monitor->hasListeners());
}

// A status whose next report runs a hook (inside the monitor, as a joining listener is
// caught up).
class HookedStatus : public CommandStatus {
 public:
  HookedStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : CommandStatus(key, std::move(monitor)) {}
  static std::shared_ptr<HookedStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor) {
    return makeStatus<HookedStatus>("Working", std::move(monitor));
  }
  std::function<void()> hook;

 protected:
  // Runs while the monitor holds the lock on its status and values, so a hook must not wait for
  // anything that needs that lock.
  void willReportStatus(PlistDictionary& status) override {
    CommandStatus::willReportStatus(status);
    // The hook is emptied before it runs. The final cycle of the stop asks for another report, and
    // a second run would set a promise that is already set, which throws.
    if (auto once = std::exchange(hook, nullptr)) once();
  }
};

// A connection that joins while the command starts gets the start exactly once: the
// start is marked while the joining connection is already in the table but not yet
// caught up (the status's report, which the catch-up takes, holds it there).
TEST(CommandStatusMonitorTest, ListenerJoiningDuringTheStartHearsItOnce) {
  struct Counting : ListenerConnection {
    Counting() : ListenerConnection("joining.1", "helper.test.1") {}
    void sendCommandStarting() override { ++starts; }
    void sendCommandStoppedWithException(const std::optional<KLException>&, Completion done) override {
      ++ends;
      // Confirms from inside the send, which removes the connection at once. That works because
      // the monitor sends the end without holding its listeners lock.
      done();
    }
    // Atomic because the start could come from the joining thread or from the thread that starts
    // the command.
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
  };
  auto monitor = CommandStatusMonitor::make({[] { return 1000.0; }, /*broadcastTimer=*/false});
  auto status = HookedStatus::make(monitor);
  status->activate();
  // "inside" tells the test that the joiner is held in the status's report; "started" lets the
  // joiner go on once the start has been marked.
  std::promise<void> inside, started;
  std::shared_future<void> startedSeen = started.get_future().share();
  status->hook = [&] {
    inside.set_value();
    startedSeen.wait();
  };
  auto joining = std::make_shared<Counting>();
  std::thread joiner([&] { monitor->addListenerConnection(joining); });
  inside.get_future().wait();
  // The joiner is in the table but read its milestones before this, as not started, so the notice
  // comes from here and not from the catch-up. The call takes only the listeners lock; needing the
  // status lock, which the joiner holds, would block both threads.
  monitor->commandStarting();
  started.set_value();
  joiner.join();
  monitor->commandStoppedWithException(std::nullopt);
  EXPECT_EQ(joining->starts, 1);
  EXPECT_EQ(joining->ends, 1);
}

TEST(CommandStatusMonitorTest, ReportTimerRunsWhileListenersAreAttached) {
  auto monitor = CommandStatusMonitor::make();
  auto listener = std::make_shared<RecordingListener>();
  auto connection = std::make_shared<ListenerDirectConnection>(listener, "helper.test.1");
  EXPECT_FALSE(monitor->broadcasting());
  monitor->addListenerConnection(connection);
  EXPECT_TRUE(monitor->broadcasting());
  auto status = CommandStatus::make(monitor, "Working");
  status->setProgressMinMax(0, 10);
  status->setProgressLongLong(7);
  // The connection was given no queue, so the wait serves the main queue while the timer's reports
  // come in.
  EXPECT_TRUE(testing::serveMainQueueUntil([&] { return listener->view()["value"] == PlistValue(7); }));
  // Removing the last connection stops the timer within the call, so the checks below need no
  // wait.
  monitor->removeListenerConnectionForIdentifier(connection->connectionIdentifier());
  EXPECT_FALSE(monitor->broadcasting());
  EXPECT_FALSE(monitor->hasListeners());

  // The first listener of a command that has stopped gets no timer.
  monitor->commandStoppedWithException(std::nullopt);
  monitor->addListenerConnection(std::make_shared<ListenerDirectConnection>(std::make_shared<RecordingListener>(), "x"));
  EXPECT_FALSE(monitor->broadcasting());
}

// The role changes a monitor announces: (roles, changed) pairs.
class RoleNotices {
 public:
  // Observes only notices whose object is this monitor's address, so other monitors in the process
  // do not add to the list.
  explicit RoleNotices(const CommandStatusMonitor& monitor)
      : observer_(NotificationCenter::defaultCenter().addObserver(
            CommandStatusMonitor::kListenerCategoriesChangedNotification, static_cast<const void*>(&monitor),
            [this](const Notification& n) {
              // Notices arrive from the monitor's queue while the test thread reads the list.
              std::lock_guard<std::mutex> guard(mutex_);
              posted_.emplace_back(n.userInfo.at("roles").unsignedValue(), n.userInfo.at("changed").unsignedValue());
            })) {}
  // The callback uses this object, so it is unregistered before the list and the mutex go.
  ~RoleNotices() { NotificationCenter::defaultCenter().removeObserver(observer_); }
  std::vector<std::pair<uint64_t, uint64_t>> posted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> posted_;
  // Declared last, so that the mutex and the list exist before the constructor registers the
  // callback that uses them.
  NotificationCenter::Observer observer_;
};

TEST(CommandStatusMonitorTest, RolesAreTheOrOfTheListenersAndChangesAreAnnounced) {
  auto monitor = CommandStatusMonitor::make({nullptr, /*broadcastTimer=*/false});
  // Must exist before the first connection joins, or the notice for that join could be missed.
  RoleNotices notices(*monitor);
  auto plain = std::make_shared<ListenerDirectConnection>(std::make_shared<RecordingListener>(0), "helper.test.1");
  auto progress = std::make_shared<ListenerDirectConnection>(std::make_shared<RecordingListener>(3), "helper.test.1");
  monitor->addListenerConnection(plain);
  monitor->addListenerConnection(progress);
  EXPECT_EQ(monitor->listenerRoles(), 3u);
  monitor->addListenerConnection(progress);  // the same identifier replaces it: no change
  monitor->removeListenerConnectionForIdentifier(progress->connectionIdentifier());
  EXPECT_EQ(monitor->listenerRoles(), 1u);
  EXPECT_TRUE(testing::waitUntil([&] { return notices.posted().size() >= 3; }, std::chrono::seconds(5)));
  // The OR goes 0, 1, 3, 1, and "changed" is the XOR of neighbours: 1, 2, 2. Notices leave a
  // serial queue in order, so one for the repeated add would show up before the last pair.
  EXPECT_EQ(notices.posted(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {3, 2}, {1, 2}}));
}

// A connection to another process learns its listener's roles only once it reached it,
// after it joined: the scheduler's controlling role must still count as leaving with it
// (a held command releases itself on that).
TEST(CommandStatusMonitorTest, RolesLearnedAfterJoiningLeaveWithTheConnection) {
  class LateRolesConnection : public ListenerConnection {
   public:
    LateRolesConnection() : ListenerConnection("com.kavrell.scheduler", "helper.test.1") {}
    void learnRoles(uint32_t roles) { setListenerRoles(roles); }
    void sendCommandStarting() override {}
    void sendCommandStoppedWithException(const std::optional<KLException>&, Completion) override {}
  };
  auto monitor = CommandStatusMonitor::make({nullptr, /*broadcastTimer=*/false});
  RoleNotices notices(*monitor);
  auto scheduler = std::make_shared<LateRolesConnection>();
  monitor->addListenerConnection(scheduler);
  // Changes only the connection; the monitor's stored OR does not move until it reads the roles
  // again.
  scheduler->learnRoles(5);
  // Removal reads the roles once more before erasing, which brings the OR to 5, and then again
  // after it, which gives 0 and a change of 5 ^ 0 = 5. Without the first reading the OR would not
  // show the 5 leaving.
  monitor->removeListenerConnectionForIdentifier(scheduler->connectionIdentifier());
  EXPECT_TRUE(testing::waitUntil(
      [&] { return !notices.posted().empty() && notices.posted().back().first == 0; }, std::chrono::seconds(5)));
  ASSERT_FALSE(notices.posted().empty());
  EXPECT_EQ(notices.posted().back(), std::make_pair(uint64_t(0), uint64_t(5)));
}

TEST(CommandStatusMonitorTest, IdleGoesOutOnceAfterSixHundredQuietTicks) {
  MonitorFixture f;
  f.monitor->setPermanentValue("name", "create");
  f.tick();
  // Runs 599 quiet cycles; the tick below is the 600th. It reaches the limit and sets the event,
  // which only the cycle after it can send.
  for (uint64_t i = 0; i < CommandStatusMonitor::kIdleTicks - 1; ++i) f.monitor->broadcastUpdateTime();
  EXPECT_TRUE(f.tick().empty()) << "the 600th quiet tick only sets the event";
  EXPECT_EQ(f.tick(), (PlistDictionary{{"idle", true}}));
  // From the 600th quiet cycle on the event is set again each time, but the last report already
  // carries "idle" as true, so the difference stays empty.
  for (uint64_t i = 0; i < 2 * CommandStatusMonitor::kIdleTicks; ++i) f.monitor->broadcastUpdateTime();
  f.flush();
  EXPECT_EQ(f.listener->updates().size(), 2u) << "no second idle while nothing else changed";

  // Once a report without idle went out, the silence counts again and idle goes out
  // once more. (The first report after the silence still carries the idle event set
  // at the tick before it.)
  f.monitor->setPermanentValue("name", "verify");
  EXPECT_EQ(f.tick(), (PlistDictionary{{"name", "verify"}}));
  f.monitor->setPermanentValue("rep", "/archives/a.varnia");
  // This report no longer carries "idle", so a later "idle" differs from it and can be sent again.
  EXPECT_EQ(f.tick(), (PlistDictionary{{"rep", "/archives/a.varnia"}}));
  for (uint64_t i = 0; i < CommandStatusMonitor::kIdleTicks; ++i) f.monitor->broadcastUpdateTime();
  EXPECT_EQ(f.tick(), (PlistDictionary{{"idle", true}}));
}

TEST(CommandStatusMonitorTest, InvalidConnectionIsDroppedAtTheNextReport) {
  struct Dead : ListenerConnection {
    Dead() : ListenerConnection("dead.1", "helper.test.1") {}
    bool valid() const override { return false; }
    void sendCommandStarting() override { ADD_FAILURE() << "a dead connection gets nothing"; }
    void sendCommandStoppedWithException(const std::optional<KLException>&, Completion) override {
      ADD_FAILURE() << "a dead connection gets nothing";
    }
    void deliverUpdate() override { ADD_FAILURE() << "a dead connection gets nothing"; }
  };
  // Created before the monitor does anything, so that it captures the message about the dropped
  // connection.
  testing::SharedCaptureLogr log;
  MonitorFixture f;
  // Has to join before the start and without a current status: the catch-up does not ask whether a
  // connection is valid, it just has nothing to send here.
  f.monitor->addListenerConnection(std::make_shared<Dead>());
  ASSERT_TRUE(f.monitor->listenerConnectionForIdentifier("dead.1"));
  // The start skips an invalid connection but leaves it in the table; the next report that goes
  // out removes it.
  f.monitor->commandStarting();
  f.monitor->setEventValue("run", true);
  EXPECT_EQ(f.tick(), (PlistDictionary{{"run", true}}));
  EXPECT_FALSE(f.monitor->listenerConnectionForIdentifier("dead.1"));
  EXPECT_TRUE(f.monitor->listenerConnectionForIdentifier(f.connection->connectionIdentifier()));
  EXPECT_NE(log.logger()->text().find("Invalid listener dead.1"), std::string::npos);
}

// The end counts as taken only when a listener confirmed it (one that joins after the
// end included) or the command's runner read it; an end sent to a listener that never
// confirms, or to none, is still waiting for a reader.
TEST(CommandStatusMonitorTest, TheEndIsTakenOnlyWhenAListenerConfirmedIt) {
  struct Ending : ListenerConnection {
    Ending(std::string name, bool confirms) : ListenerConnection(std::move(name), "helper.test.1"), confirms(confirms) {}
    void sendCommandStarting() override {}
    void sendCommandStoppedWithException(const std::optional<KLException>&, Completion done) override {
      // Must come before the completion, which reads the confirmation at the moment it is called
      // and otherwise would not mark the end as taken.
      if (confirms) confirmEnd();
      // Called in both cases, so a silent listener is removed as well: leaving the table is not
      // the same as having taken the end.
      done();
    }
    const bool confirms;
  };
  enum class Reader { none, silentListener, listenerBeforeTheEnd, listenerAfterTheEnd, runner };
  const std::pair<Reader, bool> cases[] = {{Reader::none, false},
                                           {Reader::silentListener, false},
                                           {Reader::listenerBeforeTheEnd, true},
                                           {Reader::listenerAfterTheEnd, true},
                                           {Reader::runner, true}};
  for (const auto& [reader, taken] : cases) {
    SCOPED_TRACE(int(reader));
    auto monitor = CommandStatusMonitor::make({[] { return 1000.0; }, /*broadcastTimer=*/false});
    if (reader == Reader::silentListener) monitor->addListenerConnection(std::make_shared<Ending>("silent.1", false));
    if (reader == Reader::listenerBeforeTheEnd) monitor->addListenerConnection(std::make_shared<Ending>("early.1", true));
    monitor->commandStarting();
    monitor->commandStoppedWithException(KLException(KLException::IO, "disk gone"));
    EXPECT_FALSE(monitor->hasListeners());
    // The catch-up sends the kept end while the connection is being added, and this class answers
    // on the same thread, so the result is settled when the call returns.
    if (reader == Reader::listenerAfterTheEnd) monitor->addListenerConnection(std::make_shared<Ending>("late.1", true));
    if (reader == Reader::runner) monitor->noteEndTaken();
    EXPECT_EQ(monitor->endTaken(), taken);
  }
}

// Statuses changed from several threads while the report cycle runs: once everything
// settles, the listener's view is exactly the last full report.
TEST(CommandStatusMonitorTest, ConcurrentUpdatesLeaveTheListenerWithTheFullReport) {
  MonitorFixture f;
  f.monitor->setPermanentValue("name", "capture");
  std::atomic<bool> stop{false};
  // Cycles run without a pause between them, so they fall between arbitrary steps of the workers,
  // including the moments when one status replaces another.
  std::thread ticker([&] {
    while (!stop) f.monitor->broadcastUpdateTime();
  });
  std::vector<std::thread> workers;
  // Sized before the threads start, so each worker writes only its own slot and needs no lock. It
  // also keeps replaced statuses alive to the end.
  std::vector<std::shared_ptr<CommandStatus>> statuses(3);
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      auto status = FileCommandStatus::make(f.monitor, "Worker " + std::to_string(w));
      status->setProgressMinMax(0, 2000);
      for (int i = 1; i <= 2000; ++i) {
        status->setProgressLongLong(i);
        if (i % 100 == 0) status->setItemCount(i / 100);
        if (i % 500 == 0) f.monitor->setEventValue("tick", i);
      }
      statuses[w] = status;
    });
  }
  // The workers finish before the ticker is told to stop, so cycles overlap with their whole run.
  for (auto& worker : workers) worker.join();
  stop = true;
  ticker.join();
  // Which worker's status ended up current depends on timing. The extra change gives the final
  // tick something to send whichever it is.
  f.monitor->currentStatus()->setTaskDescription("settled");
  f.tick();
  PlistDictionary expected = merged(f.monitor->currentStatus()->reportStatus(), {{"name", "capture"}});
  PlistDictionary view = f.listener->view();
  // Event values stay in the listener's view (the fast ticker also reaches idle).
  view.erase("tick");
  view.erase("idle");
  // Exact equality also shows that no stale key or value from a replaced worker's status stayed
  // behind.
  EXPECT_EQ(view, expected);
}

}  // namespace
}  // namespace kavrell
