// The scheduler's events with its real parts over stand-in sources: volumes that come and
// go through the volume watcher, the console user through a stand-in login monitor, item
// changes through the real inotify stream (replays on a clock the test moves), and power
// over a stand-in login manager on a private bus.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "actions/ActionVerb.h"
#include "actions/CaptureVerb.h"
#include "actions/WatchVolumeCondition.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/StandInBlockDevices.h"
#include "platform/testing/StandInLoginManager.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/PDPowerManagement.h"
#include "scheduler/testing/SchedulerFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SchedulerEventsTest : public kavrell::testing::SchedulerFixture {
 protected:
  void SetUp() override {
    SchedulerFixture::SetUp();
    ActionEventSchedule::setSchedulerDaemonSource([] { return true; });
    ActionEventSchedule::resetRoundDate();
  }
  void TearDown() override {
    SchedulerFixture::TearDown();
    ActionEventSchedule::setSchedulerDaemonSource({});
  }

  std::shared_ptr<ActionEventSchedule> eventSchedule(int32_t event, uint64_t delayMinutes = 0) {
    auto schedule = std::make_shared<ActionEventSchedule>();
    schedule->setEvent(event);
    schedule->setDelay(delayMinutes);
    return schedule;
  }
  // An action of the test's archive with that schedule; answers its summary once the
  // scheduler runs.
  std::string writeEventAction(const std::string& name, std::shared_ptr<ActionEventSchedule> schedule,
                               const std::function<void(ActionItem&)>& configure = {}) {
    auto action = actions_.item([&](ActionItem& item) {
      item.setSchedule(schedule);
      if (configure) configure(item);
    });
    actions_.write(name + ".klaction", *action);
    return *action->uuid();
  }
};

// ---- Volumes ----

// The archive's volume mounting sets the action to run in five minutes; it leaving
// before then cancels the run. Found mounted at start, it only records the state.
TEST_F(SchedulerEventsTest, AVolumeLeavingBeforeItsDelayedRunCancelsTheRun) {
  const std::string uuid = writeEventAction("OnMount", eventSchedule(ActionEventSchedule::kRepositoryEvent, 5));
  auto volume = WBVolumeInfo::volumeInfoForPath(actions_.archive());
  ASSERT_NE(volume, nullptr);
  auto scheduler = makeScheduler();
  auto steward = DiskArbitrationSteward::defaultSteward();

  standIns_.volumes() = {volume};
  // The notice comes back through the switchboard when one runs, else at once.
  steward->mountCheckTime();
  ASSERT_TRUE(serveUntil([&] { return summary(uuid)->eventExecution().has_value(); }));
  EXPECT_GT(*summary(uuid)->eventExecution(), ActionSummary::now() + 3min);
  EXPECT_TRUE(logHas("Scheduling "));
  EXPECT_FALSE(scheduler->eventStateForAction(uuid).empty());

  standIns_.volumes().clear();
  steward->mountCheckTime();
  ASSERT_TRUE(serveUntil([&] { return !summary(uuid)->eventExecution().has_value(); }));
  EXPECT_TRUE(logHas("action canceled before it was run"));
  EXPECT_TRUE(scheduler->eventStates().at(uuid).dictionary()->empty());
  scheduler->runSchedule();
  EXPECT_TRUE(scheduler->runningActions().empty());

  // A restart with the volume already there: state recorded, nothing set to run.
  scheduler->stopScheduler();
  standIns_.volumes() = {volume};
  scheduler = makeScheduler();
  EXPECT_FALSE(summary(uuid)->eventExecution().has_value());
  EXPECT_FALSE(scheduler->eventStateForAction(uuid).empty());
}

// ---- Log-in and log-out ----

TEST_F(SchedulerEventsTest, ConsoleUserChangesAnnounceLogInAndLogOut) {
  const std::string onLogIn = writeEventAction("OnLogIn", eventSchedule(ActionEventSchedule::kLogInEvent, 10));
  const std::string onLogOut = writeEventAction("OnLogOut", eventSchedule(ActionEventSchedule::kLogOutEvent, 10));
  auto scheduler = makeScheduler();
  // The reset a second after start records the log-in that holds, and runs nothing.
  ASSERT_TRUE(serveUntil([&] { return !scheduler->eventStateForAction(onLogIn).empty(); }));
  EXPECT_FALSE(summary(onLogIn)->eventExecution().has_value());

  standIns_.setConsoleState(std::string("offline"));
  ASSERT_TRUE(serveUntil([&] { return scheduler->loginState() == 2; }));
  EXPECT_TRUE(summary(onLogOut)->eventExecution().has_value());
  EXPECT_FALSE(summary(onLogIn)->eventExecution().has_value());
  EXPECT_TRUE(scheduler->eventStateForAction(onLogIn).empty());

  // Back before the log-out action ran: that run is cancelled, the log-in one set.
  standIns_.setConsoleState(std::string("active"));
  ASSERT_TRUE(serveUntil([&] { return scheduler->loginState() == 1; }));
  EXPECT_TRUE(summary(onLogIn)->eventExecution().has_value());
  EXPECT_FALSE(summary(onLogOut)->eventExecution().has_value());
  EXPECT_TRUE(logHas("action canceled before it was run"));

  // The same state told again changes nothing.
  const auto setAt = summary(onLogIn)->eventExecution();
  standIns_.setConsoleState(std::string("online"));
  kavrell::testing::serveMainQueueUntil([] { return false; }, 300ms);
  EXPECT_EQ(summary(onLogIn)->eventExecution(), setAt);
  scheduler->stopScheduler();
  EXPECT_EQ(preferences_->integerForKey(VarnixScheduler::kSavedLogInStateKey, VarnixScheduler::kDomain, 0), 1);
}

constexpr const char* kUnnamedUserRun = "KAVRELL_UNNAMED_USER_RUN";
constexpr uid_t kUnnamedUser = 54321;
constexpr int kCannotRunAsUnnamedUser = 123;

// Runs this test again as a user the user database does not know (its output is this
// test's); answers the reason when that cannot be.
std::optional<std::string> rerunAsUnnamedUser(const std::string& test) {
  if (::geteuid() != 0) return "needs root to run as a user missing from the user database";
  if (::getpwuid(kUnnamedUser)) return "uid 54321 has a name here";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test;
  std::vector<std::string> environment{std::string(kUnnamedUserRun) + "=1", "TMPDIR=/tmp"};
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "TMPDIR=", 7) != 0) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) == 0 && ::setgid(kUnnamedUser) == 0 && ::setuid(kUnnamedUser) == 0)
      ::execve(argv[0], argv, envp.data());
    ::_exit(kCannotRunAsUnnamedUser);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotRunAsUnnamedUser)
    return "the test program cannot be run as uid 54321 here (its folder is closed to other users)";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return std::nullopt;
}

// Logged out at the last stop and now at the console, but without a name: neither the
// reset after start nor the watcher at a change reports a log-in, each says why, and
// the scheduler goes on (a due run runs to its end).
TEST_F(SchedulerEventsTest, AUserMissingFromTheUserDatabaseGetsNoLogInAndTheSchedulerGoesOn) {
  if (!std::getenv(kUnnamedUserRun) && ::getpwuid(::getuid())) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (auto reason = rerunAsUnnamedUser(std::string(info->test_suite_name()) + "." + info->name()))
      GTEST_SKIP() << *reason;
    return;
  }
  const std::string missing = "user " + std::to_string(::getuid()) + " is missing from the user database";
  auto timesLogged = [&] {
    const std::string all = logText();
    size_t count = 0;
    for (size_t at = all.find(missing); at != std::string::npos; at = all.find(missing, at + 1)) ++count;
    return count;
  };
  const std::string onLogIn = writeEventAction("OnLogIn", eventSchedule(ActionEventSchedule::kLogInEvent));
  auto verify = actions_.item([](ActionItem& item) { item.setVerb(std::make_shared<VerifyVerb>()); });
  actions_.write("Verify.klaction", *verify);
  preferences_->setInteger(2, VarnixScheduler::kSavedLogInStateKey, VarnixScheduler::kDomain);
  auto scheduler = makeScheduler();

  ASSERT_TRUE(serveUntil([&] { return timesLogged() == 1; }));
  standIns_.setConsoleState(std::string("active"));
  ASSERT_TRUE(serveUntil([&] { return timesLogged() == 2; }));
  EXPECT_EQ(scheduler->loginState(), 2);
  EXPECT_FALSE(summary(onLogIn)->eventExecution().has_value());
  EXPECT_TRUE(logHas("Curious " + missing)) << "logged at another classification";

  summary(*verify->uuid())->setOnceExecution(ActionSummary::now() - 60s);
  scheduler->runSchedule();
  ASSERT_EQ(scheduler->runningActions().size(), 1u);
  EXPECT_TRUE(serveUntil([&] { return scheduler->runningActions().empty(); }));
  EXPECT_FALSE(scheduler->isStopping());
}

// ---- Changed items ----

class SchedulerItemChangeTest : public SchedulerEventsTest {
 protected:
  void SetUp() override {
    SchedulerEventsTest::SetUp();
    fs::create_directories(items_);
    uuid_ = writeEventAction("OnChange", eventSchedule(ActionEventSchedule::kItemChangedEvent, 0), [&](ActionItem& item) {
      auto capture = std::make_shared<CaptureVerb>();
      capture->captureSet()->addPath(WBPath::pathWithPath(items_));
      item.setVerb(capture);
    });
  }
  // The real inotify stream, quick and with the pending limit given; replays on the
  // test's clock.
  void startWatching(size_t pendingLimit = 65536) {
    makeScheduler([&](VarnixScheduler::Environment& environment) {
      environment.startChangeStream = [pendingLimit](FileChangeStreamSettings settings, FileChangeStream::Handler handler,
                                                     std::vector<std::string>& unwatched) {
        settings.latency = 100ms;
        settings.pendingLimit = pendingLimit;
        return FileChangeWatcher::start(std::move(settings), std::move(handler), unwatched);
      };
      environment.changeRepeatTimer = [this] {
        auto timer = std::make_unique<kavrell::testing::ManualTimerSource>(clock_.now());
        replays_ = timer.get();
        return timer;
      };
    });
    scheduler_->watchForItemChanges();
    ASSERT_TRUE(scheduler_->itemChangeWatcher().streaming());
  }
  void touch(const std::string& name) { std::ofstream(items_ + "/" + name) << "changed"; }

  kavrell::testing::FixedSummaryClock clock_{std::chrono::system_clock::now()};
  std::string items_ = folder_.at("items");
  std::string uuid_;
  kavrell::testing::ManualTimerSource* replays_ = nullptr;
};

// A change while the action runs sets nothing then; it is told again a minute after
// the run's start and sets the action to run.
TEST_F(SchedulerItemChangeTest, ChangesWhileTheActionRunsAreReplayedAMinuteAfterItsStart) {
  startWatching();
  summary(uuid_)->setRunSummary(std::make_shared<ActionRunSummary>(std::nullopt, clock_.now()));
  touch("during-run");
  ASSERT_TRUE(serveUntil([&] { return scheduler_->itemChangeWatcher().repeating(); }));
  kavrell::testing::serveMainQueueUntil([] { return false; }, 300ms);  // later batches of the same writes
  EXPECT_FALSE(summary(uuid_)->eventExecution().has_value());
  summary(uuid_)->setRunSummary(nullptr);

  replays_->advance(50s);
  EXPECT_FALSE(summary(uuid_)->eventExecution().has_value());
  clock_.set(clock_.now() + 70s);
  replays_->advance(40s);
  EXPECT_TRUE(summary(uuid_)->eventExecution().has_value());
}

// A watched file changes when an event names it, or when the events of a folder above
// it were dropped: other files changing beside it set its action to run only when more
// events came than the stream keeps.
class SchedulerOverflowTest : public SchedulerItemChangeTest {
 protected:
  bool fileActionSetToRun(size_t pendingLimit) {
    std::ofstream(items_ + "/watched") << "watched";
    const std::string uuid = writeEventAction("OnFileChange", eventSchedule(ActionEventSchedule::kItemChangedEvent, 0),
                                              [&](ActionItem& item) {
                                                auto capture = std::make_shared<CaptureVerb>();
                                                capture->captureSet()->addPath(WBPath::pathWithPath(items_ + "/watched"));
                                                item.setVerb(capture);
                                              });
    startWatching(pendingLimit);
    for (int i = 0; i < 20; ++i) touch("file" + std::to_string(i));
    // The folder's action hears the same writes: once it is set, they were delivered.
    EXPECT_TRUE(serveUntil([&] { return summary(uuid_)->eventExecution().has_value(); }));
    kavrell::testing::serveMainQueueUntil([&] { return summary(uuid)->eventExecution().has_value(); }, 500ms);
    return summary(uuid)->eventExecution().has_value();
  }
};

TEST_F(SchedulerOverflowTest, OtherFilesChangingLeaveAWatchedFileAlone) { EXPECT_FALSE(fileActionSetToRun(65536)); }

TEST_F(SchedulerOverflowTest, OverflowCountsAsAChangeOfEveryWatchedItem) {
  EXPECT_TRUE(fileActionSetToRun(2));
  EXPECT_TRUE(logHas("dropped FS change events"));
}

// ---- Mountable disks ----

// Disks with a file-system UUID are mountable, labelled or not; those that come and go
// later are told on the source's thread and entered on the main queue.
TEST_F(SchedulerEventsTest, MountableVolumesFollowTheBlockDevices) {
  auto owned = std::make_unique<kavrell::testing::StandInBlockDevices>();
  auto* devices = owned.get();
  devices->add({"sdb1", "/dev/sdb1", "sdb", "0a1b-2c3d", "Backup"});
  devices->add({"sdc1", "/dev/sdc1", "sdc", "5e6f-7a8b", ""});
  devices->add({"sdd1", "/dev/sdd1", "sdd", "", "NoIdentity"});
  auto scheduler = makeScheduler([&](VarnixScheduler::Environment& environment) {
    environment.blockDevices = [&owned]() -> std::unique_ptr<BlockDeviceSource> { return std::move(owned); };
  });
  const std::map<std::string, std::string> atStart{{"sdb1", "Backup"}, {"sdc1", ""}};
  EXPECT_EQ(scheduler->mountableVolumes(), atStart);

  std::thread([devices] {
    devices->add({"sde1", "/dev/sde1", "sde", "9c0d-1e2f", "Later"});
    devices->remove("sdb1");
  }).join();
  const std::map<std::string, std::string> later{{"sdc1", ""}, {"sde1", "Later"}};
  EXPECT_TRUE(serveUntil([&] { return scheduler->mountableVolumes() == later; }));
}

// ---- A held run and its archive's volume ----

constexpr const char* kOwnMountNamespace = "KAVRELL_OWN_MOUNT_NAMESPACE";

// Runs this test again in a mount namespace of its own, where it may mount a tmpfs;
// answers the reason when that cannot be.
std::optional<std::string> rerunInOwnMountNamespace(const std::string& test) {
  if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
    return "no mount namespace of its own here (unshare --mount needs CAP_SYS_ADMIN)";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "unshare --mount --propagation private env " + std::string(kOwnMountNamespace) + "=1 '" +
                              self + "' --gtest_filter=" + test;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return std::nullopt;
}

// A run held while its archive is missing is released at the volume watcher's notice of
// the archive's volume (the condition's periodic check, 90 s, is beyond the hang limit).
TEST_F(SchedulerEventsTest, ARunHeldForItsArchiveIsReleasedAfterItsVolumeMounts) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!std::getenv(kOwnMountNamespace)) {
    if (auto reason = rerunInOwnMountNamespace(std::string(info->test_suite_name()) + "." + info->name()))
      GTEST_SKIP() << *reason;
    return;
  }
  const std::string volume = folder_.at("volume");
  const std::string archive = volume + "/Test.varnia";
  fs::create_directories(volume);
  const std::string uuid = [&] {
    auto action = actions_.item([&](ActionItem& item) {
      item.setRepositoryReference(RepositoryPathReference::referenceToPath(archive));
      item.setVerb(std::make_shared<VerifyVerb>());
      item.setConditions(PlistArray{PlistObjectRef(std::make_shared<HoldRepositoryCondition>())});
    });
    actions_.write("HeldForArchive.klaction", *action);
    return *action->uuid();
  }();
  DiskArbitrationSteward::setEnvironment(DiskArbitrationStewardEnvironment::system());
  auto scheduler = makeScheduler();
  summary(uuid)->setOnceExecution(ActionSummary::now() - 60s);
  scheduler->runSchedule();
  ASSERT_EQ(scheduler->runningActions().count(uuid), 1u);
  auto running = scheduler->runningActions().at(uuid);
  ASSERT_TRUE(serveUntil([&] { return running->heldReason() == std::optional<std::string>("Waiting for archive"); }));

  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  fs::create_directories(archive);
  EXPECT_TRUE(serveUntil([&] { return !running->isHeld() || running->hasStopped(); }));
  scheduler->stopScheduler();
  kavrell::testing::serveMainQueueUntil([] { return false; }, 200ms);
  ::umount2(volume.c_str(), MNT_DETACH);
}

// ---- Power ----

class SchedulerPowerTest : public SchedulerEventsTest {
 protected:
  void SetUp() override {
    SchedulerEventsTest::SetUp();
    if (!kavrell::testing::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is missing";
    bus_ = std::make_unique<kavrell::testing::PrivateBus>(folder_);
    manager_ = std::make_unique<kavrell::testing::StandInLoginManager>(bus_->address());
    ASSERT_TRUE(manager_->ready());
    power_ = PDPowerManagement::make(bus_->address(), IdleSleepInhibitor::loginManagerCall(bus_->address()));
    ASSERT_NE(power_, nullptr);
  }
  void TearDown() override {
    SchedulerEventsTest::TearDown();
    power_.reset();
    manager_.reset();
  }
  std::shared_ptr<VarnixScheduler> makePoweredScheduler() {
    return makeScheduler([&](VarnixScheduler::Environment& environment) {
      environment.powerManagement = [power = power_] { return power; };
    });
  }
  std::string writeDueVerify(const std::string& name) {
    const std::string archive = folder_.at(name + ".varnia");
    fs::create_directories(archive);
    auto action = actions_.item([&](ActionItem& item) {
      item.setRepositoryReference(RepositoryPathReference::referenceToPath(archive));
      item.setVerb(std::make_shared<VerifyVerb>());
    });
    actions_.write(name + ".klaction", *action);
    return *action->uuid();
  }

  std::unique_ptr<kavrell::testing::PrivateBus> bus_;
  std::unique_ptr<kavrell::testing::StandInLoginManager> manager_;
  std::shared_ptr<PDPowerManagement> power_;
};

// Sampled at every turn of the main queue: the idle lock is held exactly while some
// running action is not held; none is held once the runs ended.
TEST_F(SchedulerPowerTest, TheIdleLockIsHeldExactlyWhileAnUnheldActionRuns) {
  preferences_->setInteger(1, VarnixScheduler::kActionLimitKey, VarnixScheduler::kDomain);
  const std::vector<std::string> uuids{writeDueVerify("first"), writeDueVerify("second")};
  auto scheduler = makePoweredScheduler();
  for (const auto& uuid : uuids) summary(uuid)->setOnceExecution(ActionSummary::now() - 60s);
  scheduler->runSchedule();
  ASSERT_EQ(scheduler->runningActions().size(), 2u);
  bool mismatch = false, sawHeld = false;
  EXPECT_TRUE(serveUntil([&] {
    bool unheld = false;
    for (const auto& [uuid, running] : scheduler->runningActions()) unheld = unheld || !running->isHeld();
    mismatch = mismatch || power_->holdsIdleSleep() != unheld;
    sawHeld = sawHeld || power_->holdsIdleSleep();
    return scheduler->runningActions().empty();
  }));
  EXPECT_FALSE(mismatch);
  EXPECT_TRUE(sawHeld);
  EXPECT_FALSE(power_->holdsIdleSleep());
  EXPECT_TRUE(kavrell::testing::waitUntil([&] { return manager_->heldLocks("idle", "block") == 0; }, kHangLimit));
}

TEST_F(SchedulerPowerTest, AWakeDropsAPendingSleep) {
  auto scheduler = makePoweredScheduler();
  scheduler->powerRequests()->actionFinished(SchedulerPowerRequests::kSleepRequest);
  ASSERT_EQ(scheduler->powerRequests()->pendingPostActionRequest(), SchedulerPowerRequests::kSleepRequest);
  manager_->prepareForSleep(true);
  manager_->prepareForSleep(false);
  EXPECT_TRUE(serveUntil([&] { return scheduler->powerRequests()->pendingPostActionRequest() == 0; }));
}

}  // namespace
}  // namespace kavrell
