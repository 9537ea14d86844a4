// The volume watcher on stand-in volumes and a clock the test moves, with the
// in-process switchboard (or none); and once on a real tmpfs in a mount namespace of
// its own, where the mount table's change runs the poll.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "scheduler/DiskArbitrationSteward.h"

namespace kavrell {
namespace {

using Seconds = std::chrono::duration<double>;

// Converts exactly as the steward's own later() does, so a test can compare fire dates for
// equality even for 0.1 s.
PlistDate::duration span(double seconds) { return std::chrono::duration_cast<PlistDate::duration>(Seconds(seconds)); }

// The steward's time: its polling timer and its delayed checks happen as the test
// moves the clock, each followed by the main queue's work it queued.
class StewardClock {
 public:
  // Stands in for the polling timer. It registers with the clock when started, and the clock fires
  // it; the clock knows one timer at a time and must outlive it.
  class Timer : public IntervalTimerSource {
   public:
    explicit Timer(StewardClock& clock) : clock_(clock) {}
    PlistDate now() const override { return clock_.now; }
    void start(double interval, double, std::function<void()> handler) override {
      interval_ = span(interval);
      handler_ = std::move(handler);
      next_ = clock_.now + interval_;
      clock_.timer = this;
    }
    PlistDate nextFireDate() const override { return next_; }
    void setNextFireDate(PlistDate date) override { next_ = date; }
    void invalidate() override {
      // Only the registered timer takes itself off, so an old timer destroyed late does not remove
      // its successor.
      if (clock_.timer == this) clock_.timer = nullptr;
    }
    ~Timer() override { invalidate(); }
    void fire() {
      // The regular next date is set before the handler runs, so a handler that moves the next
      // poll, as a retry does, has the last word.
      next_ = clock_.now + interval_;
      handler_();
    }

   private:
    StewardClock& clock_;
    PlistDate::duration interval_{};
    PlistDate next_;
    std::function<void()> handler_;
  };

  // Runs everything due up to seconds from now, in time order.
  void advance(double seconds) {
    // Something due exactly at the end still runs: after advance(9), advance(1) fires a poll set
    // for 10 s.
    PlistDate until = now + span(seconds);
    for (;;) {
      auto delayed =
          std::min_element(later.begin(), later.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Without a timer this date lies just past the end, so the loop stops unless a delayed block
      // is due.
      PlistDate next = until + span(1);
      if (timer) next = timer->nextFireDate();
      // At equal times the delayed block goes before the timer.
      bool runDelayed = delayed != later.end() && delayed->first <= next;
      if (runDelayed) next = delayed->first;
      if (next > until) break;
      now = next;
      if (runDelayed) {
        // Taken out of the list before it runs, since the block may itself plan another one, and
        // growing the vector would invalidate the iterator.
        auto block = std::move(delayed->second);
        later.erase(delayed);
        block();
      } else {
        ++polls;
        timer->fire();
      }
      // The queued handlers run at the simulated time of their cause and before the next date is
      // chosen, so a poll they bring forward is seen in this same call.
      drainMainQueue();
    }
    now = until;
  }

  // The starting point only has to be fixed, as the tests look at differences from it.
  PlistDate now = PlistDate(std::chrono::seconds(2'000'000'000));
  Timer* timer = nullptr;
  // Unsorted; advance() picks the earliest, and of equal ones the first added.
  std::vector<std::pair<PlistDate, std::function<void()>>> later;
  // Counts fires of the timer only. The check made after the agent's start comes from a delayed
  // block and leaves it unchanged.
  int polls = 0;
};

// A switchboard that is not connected: nothing posted reaches anyone.
class AbsentSwitchboard : public SwitchboardNotifications {
 public:
  // This answer makes postEvent() call the steward's handlers directly. Names are still recorded
  // below, so a test can show that no post was even tried.
  bool connected() const override { return false; }
  std::string identifier() const override { return "none"; }
  void postNotification(const std::string& name, const std::string&, const PlistDictionary&) override {
    posted.push_back(name);
  }
  void addObserver(const std::string&, const std::string&, const std::string&, Block) override {}
  void removeObserver(const std::string&) override {}
  void removeObserversWithPrefix(const std::string&) override {}
  std::vector<std::string> posted;
};

class DiskArbitrationStewardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work left on the queue by an earlier test must not run in the middle of this one.
    drainMainQueue();
    SwitchboardNotifications::install(nullptr);  // a fresh in-process relay
    DiskArbitrationStewardEnvironment environment;
    environment.mountedVolumes = [this] {
      std::vector<WBVolumeInfoRef> mounted;
      // The map is ordered by path, so volumes are announced in the order of their names however
      // they were mounted.
      for (const auto& [path, volume] : volumes_) mounted.push_back(volume);
      return mounted;
    };
    environment.volumeAtPath = [this](const std::string& path) -> WBVolumeInfoRef {
      // A planned failure goes before the volume itself. The errno set here ends up in the
      // exception, where the steward looks for EACCES.
      if (failures_.count(path)) {
        errno = failures_[path];
        throw KLException::ioErrnoWithReason("problem getting volume statfs").setStrPath(path);
      }
      auto found = volumes_.find(path);
      return found == volumes_.end() ? nullptr : found->second;
    };
    environment.makeTimer = [this] { return std::make_unique<StewardClock::Timer>(clock_); };
    environment.performLater = [this](double seconds, std::function<void()> block) {
      clock_.later.emplace_back(clock_.now + span(seconds), std::move(block));
    };
    // Mounts that happen on the machine during the test must not cause extra polls.
    environment.watchMountTable = false;
    // Comes before defaultSteward(), which would otherwise hand out a steward with the previous
    // environment.
    DiskArbitrationSteward::setEnvironment(environment);
    steward_ = DiskArbitrationSteward::defaultSteward();
    observe(DiskArbitrationSteward::kDiskAppearedNotification, "+");
    observe(DiskArbitrationSteward::kDiskDisappearedNotification, "-");
    for (const char* name : {DiskArbitrationSteward::kVolumeDidMount, DiskArbitrationSteward::kVolumeWasUnmounted}) {
      // Registered under a prefix of its own, so stopNotifications() does not remove it together
      // with the steward's observers.
      SwitchboardNotifications::shared()->addObserver(
          std::string("test.") + name, name, DiskArbitrationSteward::kEventAgentSource,
          [this, name](const PlistDictionary& info) {
            traffic_.push_back(name + (" " + info.at("NSDevicePath").stringValue()));
          });
    }
  }

  void TearDown() override {
    for (auto observer : observers_) NotificationCenter::defaultCenter().removeObserver(observer);
    // The fixture's reference goes first, so that replacing the environment can release the
    // steward completely. The replacement is needed because the old environment's functions hold a
    // pointer to this fixture.
    steward_.reset();
    DiskArbitrationSteward::setEnvironment(DiskArbitrationStewardEnvironment::system());
    SwitchboardNotifications::install(nullptr);
    // Blocks still queued find their weak reference expired and do nothing.
    drainMainQueue();
  }

  // A stand-in volume mounted at folder/name (all of them on the folder's file system).
  void mount(const std::string& name) {
    std::string point = folder_.at(name);
    ::mkdir(point.c_str(), 0700);
    MountEntry entry;
    entry.mountPoint = point;
    entry.fsType = "ext4";
    entry.source = "/dev/standin-" + name;
    volumes_[point] = WBVolumeInfo::makeWithMount(entry);
  }
  void unmount(const std::string& name) { volumes_.erase(folder_.at(name)); }

  // Records one line per notification: the mark, the last part of the path and any remarks. A
  // volume found at the start at .../a gives "+a stale".
  void observe(const std::string& name, const std::string& mark) {
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, NotificationObject(static_cast<const void*>(steward_.get())), [this, mark](const Notification& n) {
          std::string path = n.userInfo.at(DiskArbitrationSteward::kMountPathKey).stringValue();
          std::string line = mark + path.substr(path.rfind('/') + 1);
          if (n.userInfo.count(DiskArbitrationSteward::kDiskStaleKey)) line += " stale";
          // An empty identifier adds a word that no test expects, so each comparison of lines also
          // checks that an identifier was sent.
          if (n.userInfo.at(DiskArbitrationSteward::kDiskIdentifierKey).stringValue().empty()) line += " unnamed";
          announced_.push_back(line);
        }));
  }

  // Empties the record as it reads it, so each expectation covers only what came since the last
  // one.
  std::vector<std::string> takeAnnounced() { return std::exchange(announced_, {}); }
  std::vector<std::string> takeTraffic() { return std::exchange(traffic_, {}); }
  std::string at(const std::string& name) { return folder_.at(name); }

  testing::TemporaryFolder folder_{"steward"};
  std::map<std::string, WBVolumeInfoRef> volumes_;
  std::map<std::string, int> failures_;
  // Declared before the steward, so it is destroyed after it: a timer still refers to the clock in
  // its destructor.
  StewardClock clock_;
  std::shared_ptr<DiskArbitrationSteward> steward_;
  std::vector<NotificationCenter::Observer> observers_;
  std::vector<std::string> announced_;
  std::vector<std::string> traffic_;
};

using Lines = std::vector<std::string>;

TEST_F(DiskArbitrationStewardTest, TheVolumesPresentAtStartAreAnnouncedStaleAndTheFirstPollFindsNothingNew) {
  mount("a");
  mount("b");
  // Read only while starting, so it has to be set before the start.
  steward_->setPostInitialNotification(true);
  steward_->startNotifications();
  EXPECT_EQ(takeAnnounced(), (Lines{"+a stale", "+b stale"}));
  steward_->startNotifications();  // a second start (another condition) changes nothing
  EXPECT_TRUE(takeAnnounced().empty());
  clock_.advance(9);
  EXPECT_EQ(clock_.polls, 0);
  clock_.advance(1);
  EXPECT_EQ(clock_.polls, 1);
  // The first poll did run, as the count shows, but found both volumes in the list and posted
  // nothing.
  EXPECT_TRUE(takeTraffic().empty());
  EXPECT_TRUE(takeAnnounced().empty());
  EXPECT_EQ(steward_->mountedVolumeInfo().size(), 2u);
}

TEST_F(DiskArbitrationStewardTest, WithoutTheAgentAPollAnnouncesMountsAndUnmountsInTheAgentsName) {
  // Present before the start and not announced, as the initial notification is off by default; its
  // unmount is still reported below.
  mount("a");
  steward_->startNotifications();
  clock_.advance(10);
  mount("b");
  // The first poll was at 10 s and the clock now stands at 909 s, one second short of the next.
  clock_.advance(899);
  EXPECT_TRUE(takeAnnounced().empty());
  clock_.advance(1);  // the next poll, 900 s after the first
  EXPECT_EQ(takeTraffic(), (Lines{"DiskEventVolumeDidMount " + at("b")}));
  EXPECT_EQ(takeAnnounced(), (Lines{"+b"}));
  unmount("a");
  // From 910 s to 1810 s, the third poll, which no longer finds the volume.
  clock_.advance(900);
  EXPECT_EQ(takeTraffic(), (Lines{"DiskEventVolumeWasUnmounted " + at("a")}));
  EXPECT_EQ(takeAnnounced(), (Lines{"-a"}));
  ASSERT_EQ(steward_->mountedVolumeInfo().size(), 1u);
  EXPECT_EQ(steward_->mountedVolumeInfo()[0]->path(), at("b"));
}

TEST_F(DiskArbitrationStewardTest, TheAgentsEventsSuspendPollingAndEachMountIsAnnouncedOnce) {
  steward_->startNotifications();
  auto post = [](const char* name, const PlistDictionary& info = {}) {
    SwitchboardNotifications::shared()->postNotification(name, DiskArbitrationSteward::kEventAgentSource, info);
    // The steward's observers only queue their work on the main queue, so without this nothing
    // would have been handled yet.
    drainMainQueue();
  };
  // Mounted with no event, so only the steward's own check can find it.
  mount("early");
  post(DiskArbitrationSteward::kAgentDidStart);
  clock_.advance(1);  // the check one second after the agent's start
  EXPECT_EQ(takeAnnounced(), (Lines{"+early"}));
  mount("a");
  // More than five poll intervals pass, and the volume mounted just before stays unnoticed because
  // no event has named it.
  clock_.advance(5000);
  EXPECT_EQ(clock_.polls, 0);  // no polling while the agent reports
  EXPECT_TRUE(takeAnnounced().empty());
  post(DiskArbitrationSteward::kVolumeDidMount, {{"NSDevicePath", PlistValue(at("a"))}});
  // The same event again: the volume is already listed, so only one line is expected.
  post(DiskArbitrationSteward::kVolumeDidMount, {{"NSDevicePath", PlistValue(at("a"))}});
  EXPECT_EQ(takeAnnounced(), (Lines{"+a"}));
  // A path at which nothing is listed; the unmount is ignored.
  post(DiskArbitrationSteward::kVolumeWasUnmounted, {{"NSDevicePath", PlistValue(at("nowhere"))}});
  post(DiskArbitrationSteward::kVolumeDidMount, {{"NSDevicePath", PlistValue(12)}});  // wrong type: ignored
  EXPECT_TRUE(takeAnnounced().empty());
  takeTraffic();
  // Mounted without an event as the agent stops, so the first poll after the stop has to find it.
  mount("b");
  post(DiskArbitrationSteward::kAgentDidStop);
  clock_.advance(4);
  EXPECT_EQ(clock_.polls, 0);
  clock_.advance(1);  // polling resumes five seconds after the agent's stop
  EXPECT_EQ(clock_.polls, 1);
  EXPECT_EQ(takeAnnounced(), (Lines{"+b"}));
  // After the early poll the usual interval applies again.
  clock_.advance(900);
  EXPECT_EQ(clock_.polls, 2);
}

TEST_F(DiskArbitrationStewardTest, WithoutASwitchboardThePollReachesTheStewardItself) {
  auto absent = std::make_shared<AbsentSwitchboard>();
  // Installed before the start, because the steward subscribes to whatever switchboard is shared
  // at that moment.
  SwitchboardNotifications::install(absent);
  steward_->startNotifications();
  mount("a");
  clock_.advance(10);
  EXPECT_EQ(takeAnnounced(), (Lines{"+a"}));
  unmount("a");
  clock_.advance(900);
  EXPECT_EQ(takeAnnounced(), (Lines{"-a"}));
  // The steward asks whether the switchboard is connected before posting, so it did not even try.
  EXPECT_TRUE(absent->posted.empty());
  EXPECT_TRUE(steward_->mountedVolumeInfo().empty());
}

TEST_F(DiskArbitrationStewardTest, AnUnreadableVolumeIsSkippedAndOtherFailuresRetryAtOnce) {
  steward_->startNotifications();
  // Runs the first poll, after which the next is due 900 s from now. That is the date the first
  // expectation finds unmoved.
  clock_.advance(10);
  testing::SharedCaptureLogr log;
  failures_[at("locked")] = EACCES;
  failures_[at("flaky")] = EIO;
  // The handler is called directly. The path is not among the mounted volumes, so no poll would
  // bring it up.
  steward_->volumeDidMountAtPath(at("locked"));
  EXPECT_EQ(clock_.timer->nextFireDate(), clock_.now + span(900));  // no retry for lack of permission
  steward_->volumeDidMountAtPath(at("flaky"));
  EXPECT_EQ(clock_.timer->nextFireDate(), clock_.now + span(0.1));  // a poll a tenth of a second later
  std::string text = log.logger()->flushed().empty() ? "" : log.logger()->text();
  EXPECT_NE(text.find("no access to volume at " + at("locked")), std::string::npos) << text;
  EXPECT_NE(text.find("could not get mounted volume info"), std::string::npos) << text;
  EXPECT_NE(text.find(at("flaky")), std::string::npos) << text;
  failures_.clear();
  // The volume is now both mounted and readable, so the poll brought forward finds it and its
  // mount event succeeds.
  mount("flaky");
  clock_.advance(0.1);
  EXPECT_EQ(takeAnnounced(), (Lines{"+flaky"}));
}

TEST_F(DiskArbitrationStewardTest, StoppingEndsPollingAndTheAgentsEvents) {
  steward_->startNotifications();
  steward_->stopNotifications();
  EXPECT_FALSE(steward_->isBroadcasting());
  // The timer took itself off the clock when it was invalidated, so no later advance could poll.
  EXPECT_EQ(clock_.timer, nullptr);
  mount("a");
  // An event for a volume that really is there; silence shows that the steward's observer is gone.
  SwitchboardNotifications::shared()->postNotification(DiskArbitrationSteward::kVolumeDidMount,
                                                       DiskArbitrationSteward::kEventAgentSource,
                                                       {{"NSDevicePath", PlistValue(at("a"))}});
  drainMainQueue();
  EXPECT_TRUE(takeAnnounced().empty());
  // Stopping does not drop the shared steward; only a new environment does.
  EXPECT_EQ(DiskArbitrationSteward::defaultSteward(), steward_);  // one shared steward
}

// ---- The mount table, for real ----

// Runs in a child with a mount namespace of its own: tmpfs mounts made there are
// announced through the mount table's changes alone (the timer is 10 s away and then
// 900 s). A tmpfs replaced by another at the same point, both changes made before the
// steward looks, leaves and its successor stays announced. Answers 0, 77 when mounts
// cannot be made here, or the step that failed.
int mountTableChild(const std::string& folder) {
  // A new namespace may still share mount events with its parent, so the whole tree is made
  // private too; otherwise the mounts made here could spread outside.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  char resolved[PATH_MAX];
  // The mount table lists resolved paths and the steward compares paths exactly, so a symbolic
  // link in the folder's path would make each lookup miss.
  if (!::realpath(folder.c_str(), resolved)) return 2;
  const std::string point = std::string(resolved) + "/point", keeper = std::string(resolved) + "/keeper";
  ::mkdir(point.c_str(), 0700);
  ::mkdir(keeper.c_str(), 0700);
  DiskArbitrationStewardEnvironment environment = DiskArbitrationStewardEnvironment::system();
  // Delayed checks are dropped, which leaves the mount table and the slow timer as the only causes
  // of a poll.
  environment.performLater = [](double, std::function<void()>) {};
  DiskArbitrationSteward::setEnvironment(environment);
  auto steward = DiskArbitrationSteward::defaultSteward();
  std::vector<std::string> heard;
  for (auto [name, mark] : {std::pair{DiskArbitrationSteward::kDiskAppearedNotification, "+"},
                            std::pair{DiskArbitrationSteward::kDiskDisappearedNotification, "-"}}) {
    NotificationCenter::defaultCenter().addObserver(
        name, {}, [&heard, mark = std::string(mark)](const Notification& n) {
          std::string path = n.userInfo.at(DiskArbitrationSteward::kMountPathKey).stringValue();
          heard.push_back(mark + path.substr(path.rfind('/') + 1));
        });
  }
  steward->startNotifications();
  auto waitUntil = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The watcher only queues polls, and this loop is what runs the main queue, so it drains
    // before each test of the condition. The deadline turns a missing announcement into a failed
    // step instead of an endless wait.
    for (drainMainQueue(); !done(); drainMainQueue()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  auto heardLast = [&](const std::string& line) { return !heard.empty() && heard.back() == line; };
  auto fsidAt = [](const std::string& path) {
    struct statfs stats;
    // An unreadable path gives two zeros instead of an error.
    return ::statfs(path.c_str(), &stats) == 0 ? std::array<int32_t, 2>{stats.f_fsid.__val[0], stats.f_fsid.__val[1]}
                                               : std::array<int32_t, 2>{0, 0};
  };
  // A refusal here is taken as missing permission and skips the test; later mounts that fail are
  // real failures.
  if (::mount("kavrell-steward-1", point.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  if (!waitUntil([&] { return heardLast("+point"); })) return 3;
  // The first tmpfs lives on at the keeper, so the second cannot take its identity.
  if (::mount(point.c_str(), keeper.c_str(), nullptr, MS_BIND, nullptr) != 0) return 4;
  // The bind mount shows the same file system at a second path, which the steward lists as a
  // volume of its own.
  if (!waitUntil([&] { return heardLast("+keeper"); })) return 5;
  heard.clear();
  // The main queue is not drained between the two calls, so no poll can see the point while it is
  // empty. The detaching unmount works even if something still uses the mount.
  if (::umount2(point.c_str(), MNT_DETACH) != 0 ||
      ::mount("kavrell-steward-2", point.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 6;
  // Looks at the list and not only at what was heard. Were the unmount handled after the mount, it
  // would remove the successor too, although "+point" had been heard.
  auto successorKnown = [&] {
    for (const WBVolumeInfoRef& volume : steward->mountedVolumeInfo())
      if (volume->path() == point && volume->filesystemID() == fsidAt(point)) return true;
    return false;
  };
  // With equal identities the old entry would pass for the successor in the check above, and the
  // wait would prove nothing.
  if (fsidAt(point) == fsidAt(keeper)) return 7;
  if (!waitUntil([&] { return successorKnown() && heardLast("+point"); })) return 8;
  // The departure has to come first: "-point" and then "+point".
  if (heard.front() != "-point") return 9;
  heard.clear();
  if (::umount2(point.c_str(), MNT_DETACH) != 0 || ::umount2(keeper.c_str(), MNT_DETACH) != 0) return 10;
  // The two unmounts may be seen by one poll or by two, so their order is left open and each line
  // is searched for anywhere.
  auto heardAny = [&](const std::string& line) { return std::find(heard.begin(), heard.end(), line) != heard.end(); };
  if (!waitUntil([&] { return heardAny("-point") && heardAny("-keeper"); })) return 11;
  steward->stopNotifications();
  return 0;
}

TEST(DiskArbitrationStewardMountTableTest, MountsAndUnmountsAreAnnouncedAtEachChangeOfTheMountTable) {
  testing::TemporaryFolder folder("steward-mount");
  // The child process keeps the new mount namespace away from the other tests. Its answer is the
  // step number, which the message below reports.
  int status = testing::runInChild([&] { return mountTableChild(folder.path()); });
  if (status == 77) GTEST_SKIP() << "no private mount namespace or tmpfs mount here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(status, 0) << "step " << status << " failed";
}

}  // namespace
}  // namespace kavrell
