// The access-change monitor: what each check posts for the counters it finds, the
// observer count and tokens, and checks started by changes of the package folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "foundation/testing/TestSupport.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/AccessFileFormat.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryAccessChangeMonitor.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/SaladFile.h"

namespace kavrell {
namespace {

using Package = RepositoryPackage;
using namespace std::chrono_literals;

// Counts the notifications of one package while it lives.
class Posted {
 public:
  // The callbacks hold `this`, so the object must stay where it was built until its destructor
  // removes them. Passing the package's address as the object keeps other packages' posts out of
  // the counts.
  explicit Posted(const Package::Ref& package) {
    for (const char* name : {"RepositoryAccessDidChange", "LostSharedReadAccess", "NewCapture"})
      observers_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, static_cast<const void*>(package.get()), [this](const Notification& n) {
            // Checks started by the watch, the timer or a ping post from the monitor's queue while
            // the test thread reads these fields.
            std::lock_guard<std::mutex> guard(mutex_);
            names_.push_back(n.name);
            if (n.name == "RepositoryAccessDidChange") last_ = n.userInfo;
          }));
  }
  ~Posted() {
    for (auto observer : observers_) NotificationCenter::defaultCenter().removeObserver(observer);
  }
  size_t count(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return size_t(std::count(names_.begin(), names_.end(), name));
  }
  PlistValue lastModes() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Gives a default value until the first check has posted, so a polling test can compare before
    // anything has arrived.
    return last_.count("ProbablyModes") ? last_.at("ProbablyModes") : PlistValue();
  }
  PlistDictionary last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
  }

 private:
  std::vector<NotificationCenter::Observer> observers_;
  std::mutex mutex_;
  std::vector<std::string> names_;
  PlistDictionary last_;
};

PlistValue modes(std::initializer_list<unsigned> list) {
  PlistArray array;
  for (unsigned m : list) array.emplace_back(m);
  return PlistValue(array);
}

class AccessChangeMonitorTest : public ::testing::Test {
 protected:
  // The creating package is closed and a fresh one opened by path, so each test starts with no
  // mode held and no counters left over from the creation.
  void SetUp() override {
    auto created = Package::makeCreatingRepository("archive", folder_.path());
    created->prepareWithMode(PreparationMode::kCreateArchive);
    created->finish();
    created->close();
    package_ = Package::makeWithRepositoryPath(folder_.at("archive"));
  }
  std::string pathOf(const std::string& name) const { return folder_.at("archive/" + name); }
  // Writes the file directly, past the package's own bookkeeping, so the counters look like those
  // of another process.
  void writeShare(const ShareCounters& counters) const {
    SaladFile<ShareCounters>(WBFileContent::contentOfPath(pathOf(".share")), ShareCounters::recipe())
        .writeValues(counters);
  }
  void writeLock(const LockCounters& counters) const {
    SaladFile<LockCounters>(WBFileContent::contentOfPath(pathOf(".lock")), LockCounters::recipe())
        .writeValues(counters);
  }
  std::shared_ptr<RepositoryAccessChangeMonitor> monitor() const {
    return RepositoryAccessChangeMonitor::monitorForRepository(package_);
  }

  testing::TemporaryFolder folder_;
  Package::Ref package_;
};

TEST_F(AccessChangeMonitorTest, EachCheckPostsTheModesOthersMayTake) {
  Posted posted(package_);
  monitor()->checkForAccessChange();
  // With no counter files, both sets of counters are zero. Modes 1 and 4 are absent from the list
  // even then.
  EXPECT_EQ(posted.lastModes(), modes({2, 3, 5, 6}));
  EXPECT_EQ(posted.last().at("RepositoryPath").stringValue(), package_->completePath());
  // One read-shared holder leaves just mode 2, another shared reader; the read-exclusive holder
  // written next leaves nothing.
  writeShare({0, 1, 0, 0});
  monitor()->checkForAccessChange();
  EXPECT_EQ(posted.lastModes(), modes({2}));
  writeShare({1, 0, 0, 0});
  monitor()->checkForAccessChange();
  EXPECT_EQ(posted.lastModes(), modes({}));
  // A damaged file counts as all zeros, even the part read before the damage.
  testing::writeFile(pathOf(".share"), std::string("\x00\x0c\x01\x00\x01", 5));
  {
    testing::SharedCaptureLogr quiet;
    monitor()->checkForAccessChange();
  }
  EXPECT_EQ(posted.lastModes(), modes({2, 3, 5, 6}));
  EXPECT_EQ(posted.count("RepositoryAccessDidChange"), 4u);
  // The package holds mode 0 throughout, and both of these notifications need a reading mode.
  EXPECT_EQ(posted.count("LostSharedReadAccess") + posted.count("NewCapture"), 0u);
}

TEST_F(AccessChangeMonitorTest, OnlyReadersHearThatAWriterArrived) {
  for (uint32_t mode : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(mode);
    // The mode is taken before the writer's counter is written, because a package asking for mode
    // 2 beside a write-exclusive holder would be refused. Posted comes after both, so it counts
    // just what the check sends.
    package_->changeAccessMode(mode);
    writeLock({0, 1, 0});
    Posted posted(package_);
    monitor()->checkForAccessChange();
    EXPECT_EQ(posted.count("LostSharedReadAccess"), mode >= 1 && mode <= 3 ? 1u : 0u);
    // Clears the way for the next round, whose move must not meet the writer's counter left by
    // this one.
    package_->resetAccessMode();
  }
}

TEST_F(AccessChangeMonitorTest, ACapturedReaderHearsOfEachNewCaptureOnce) {
  package_->changeAccessMode(Package::kAccessReadCaptured);
  writeShare({0, 0, 1, 4});
  // The remembered generation is 3 and the file says 4, so the first check fires and stores 4. The
  // second compares 4 with 4 and stays silent.
  package_->setAccessCaptureVersion(3);
  Posted posted(package_);
  monitor()->checkForAccessChange();
  EXPECT_EQ(posted.count("NewCapture"), 1u);
  EXPECT_EQ(package_->accessCaptureVersion(), 4);
  monitor()->checkForAccessChange();
  EXPECT_EQ(posted.count("NewCapture"), 1u);
  package_->changeAccessMode(Package::kAccessNone);
}

TEST_F(AccessChangeMonitorTest, ObservingFollowsBeginsEndsAndTokens) {
  auto m = monitor();
  EXPECT_FALSE(m->observing());
  m->begin();
  m->begin();
  EXPECT_TRUE(m->observing());
  m->end();
  EXPECT_TRUE(m->observing());
  m->end();
  EXPECT_FALSE(m->observing());
  // One end too many: the count must stay at 0 and not wrap.
  m->end();
  EXPECT_EQ(m->observerCount(), 0u);
  {
    auto token = package_->newAccessChangeObserverToken();
    EXPECT_TRUE(m->observing());
  }
  EXPECT_FALSE(m->observing());
  // A token that outlives its package does nothing when freed.
  auto token = package_->newAccessChangeObserverToken();
  // The test's own reference goes first, so releasing the package can free the monitor as well.
  // The token holds it weakly and finds nothing to end.
  m.reset();
  package_.reset();
  token.reset();
}

TEST_F(AccessChangeMonitorTest, AChangeOfTheAccessFilesIsNoticedWithoutPolling) {
  auto m = monitor();
  // Must precede begin, which copies the latency into the watch.
  m->setEventLatency(20ms);
  Posted posted(package_);
  m->begin();
  if (!m->watchingEvents()) GTEST_SKIP() << "the folder cannot be watched here";
  writeShare({0, 1, 0, 0});
  // The slow timer is 540 seconds away, so a post within 2 seconds has to come from the folder
  // watch.
  EXPECT_TRUE(testing::waitUntil([&] { return posted.count("RepositoryAccessDidChange") >= 1; }, 2000ms));
  // A separate wait, because the first check may have read the file before the write was complete;
  // a later event then brings the right modes.
  EXPECT_TRUE(testing::waitUntil([&] { return posted.lastModes() == modes({2}); }, 2000ms));
  m->end();
  // A ping checks once, half a second later.
  size_t before = posted.count("RepositoryAccessDidChange");
  // Observation has ended by now, which shows that a ping needs neither the watch nor the timer.
  // The 2-second wait leaves room for its half-second delay.
  package_->pingAccessChangeObserver();
  EXPECT_TRUE(
      testing::waitUntil([&] { return posted.count("RepositoryAccessDidChange") > before; }, 2000ms));
}

TEST_F(AccessChangeMonitorTest, AReaderLearnsThatItsReadAccessWasLost) {
  // A second package object on the same folder, with its own monitor and its own access mode.
  auto reader = Package::makeWithRepositoryPath(package_->completePath());
  reader->prepareWithMode(PreparationMode::kRestore);
  auto m = RepositoryAccessChangeMonitor::monitorForRepository(reader);
  ASSERT_TRUE(m->observing());
  m->setEventLatency(20ms);
  Posted posted(reader);
  // Restart so the short latency applies to the watch.
  m->stopObserving();
  m->startObserving();
  if (!m->watchingEvents()) GTEST_SKIP() << "the folder cannot be watched here";
  // A write-capture holder appears although the shared reader is still counted, a state the
  // package's own moves would refuse. Writing the file directly is what makes it possible.
  writeLock({1, 0, 0});
  EXPECT_TRUE(testing::waitUntil([&] { return posted.count("LostSharedReadAccess") >= 1; }, 2000ms));
  ::unlink(pathOf(".lock").c_str());
  reader->close();
  EXPECT_FALSE(m->observing());
}

}  // namespace
}  // namespace kavrell
