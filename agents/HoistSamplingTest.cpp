// The hoist's process samples: which processes a caller may have sampled, reports made
// as the caller and never through a link or over a file, the wait for the samplers on a
// clock the test moves, and one sample by the real sampler.
#include "agents/HoistSampling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>

#include "agents/ProcessSampler.h"
#include "ipc/MessageConnection.h"
#include "platform/ChildProcess.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// Writes a line naming the process; holds the sample of one process until released.
class StandInSampler : public ProcessSampler {
 public:
  // Counts itself, waits if its process is the held one, then writes its single line to the
  // descriptor it was given.
  void sample(pid_t process, int report) override {
    // Counted before the wait, so a test can see that a sampler has started while it is still
    // being held.
    ++calls;
    {
      std::unique_lock lock(mutex_);
      // A process other than held goes straight through. Once release has run the flag stays set,
      // so later samples of the held process pass as well.
      released_.wait(lock, [&] { return process != held || releasedHeld_; });
    }
    const std::string line = "sample of " + std::to_string(process) + "\n";
    ASSERT_EQ(::write(report, line.data(), line.size()), ssize_t(line.size()));
  }
  void release() {
    std::lock_guard guard(mutex_);
    releasedHeld_ = true;
    released_.notify_all();
  }
  std::atomic<int> calls{0};
  // No process has the id -1, so nothing is held by default. Set it before making the request,
  // because sample may read it on another thread.
  pid_t held = -1;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool releasedHeld_ = false;
};

class HoistSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessSampler::setShared(sampler_);
    // The caller must be able to pass through the outer folder to reach its reports; only the
    // inner one is private to it.
    ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(reports_.c_str(), 0700), 0);
    // A group of -1 leaves the group as it is, and giving the folder to its present owner also
    // works without root.
    ASSERT_EQ(::chown(reports_.c_str(), caller_, gid_t(-1)), 0);
  }
  void TearDown() override {
    // Comes first so that a sampler still held by a failed test can finish instead of waiting
    // forever.
    sampler_->release();
    ProcessSampler::setShared(nullptr);
    HoistSampling::setClock(nullptr);
  }
  // A process that runs as user until the test ends.
  std::unique_ptr<ChildProcess> sleeper(uid_t user) {
    ChildLaunch launch;
    launch.program = "/bin/sleep";
    launch.arguments = {"60"};
    // Only root can start a child under another id, so no identity is asked for when user is
    // already the test's own.
    if (user != ::geteuid()) launch.identity = ChildIdentity{user, gid_t(user)};
    return std::make_unique<ChildProcess>(launch);
  }
  std::future<bool> sample(const PlistArray& processes, const PlistArray& reports,
                           const std::set<pid_t>& engines = {}) {
    // Shared between this function and the callback, which may answer after the function has
    // returned. The callback must answer once only: a second set_value would throw.
    auto answer = std::make_shared<std::promise<bool>>();
    HoistSampling::sample(caller_, engines, processes, reports, [answer](bool done) { answer->set_value(done); });
    return answer->get_future();
  }
  static PlistValue pid(pid_t process) { return PlistValue(int64_t(process)); }

  // As root the caller is a member; otherwise the test's own user.
  uid_t caller_ = ::geteuid() == 0 ? 65534 : ::geteuid();
  // In /tmp: the caller must reach it, which a private TMPDIR may not let it.
  testing::TemporaryFolder folder_{"kavrell-sample", "/tmp"};
  std::string reports_ = folder_.at("reports");
  std::shared_ptr<StandInSampler> sampler_ = std::make_shared<StandInSampler>();
};

TEST_F(HoistSamplingTest, SamplesTheCallersOwnProcessIntoANewReportOfTheCaller) {
  auto own = sleeper(caller_);
  const std::string report = reports_ + "/own.txt";
  EXPECT_TRUE(sample({pid(own->processIdentifier())}, {PlistValue(report)}).get());
  EXPECT_EQ(testing::readFile(report), "sample of " + std::to_string(own->processIdentifier()) + "\n");
  // lstat looks at the report's own entry, so a link left in its place would not pass for the
  // file.
  struct stat made {};
  ASSERT_EQ(::lstat(report.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, caller_);
  EXPECT_EQ(made.st_mode & 07777, 0600u);
}

TEST_F(HoistSamplingTest, RefusesOtherProcessesAndMalformedRequestsWritingNothing) {
  auto own = sleeper(caller_);
  std::unique_ptr<ChildProcess> foreign;
  // Only root can start a process under a second uid, so without root the case added below is left
  // out.
  if (::geteuid() == 0) foreign = sleeper(2);
  const PlistValue ownPid = pid(own->processIdentifier());
  const PlistValue report(reports_ + "/r.txt");
  struct Case {
    const char* name;
    PlistArray processes;
    PlistArray reports;
  };
  // Each case has one defect and is otherwise acceptable. The pair with pid 1 shows that one
  // refused process refuses the whole request, including the caller's own process beside it.
  std::vector<Case> cases = {
      {"a system daemon", {pid(1)}, {report}},
      {"one of two not the caller's", {ownPid, pid(1)}, {report, PlistValue(reports_ + "/s.txt")}},
      {"more processes than reports", {ownPid, ownPid}, {report}},
      {"more reports than processes", {ownPid}, {report, PlistValue(reports_ + "/s.txt")}},
      {"a relative report path", {ownPid}, {PlistValue(std::string("r.txt"))}},
      {"a process id that is text", {PlistValue(std::to_string(own->processIdentifier()))}, {report}},
      {"a process id of 0", {pid(0)}, {report}},
  };
  if (foreign) cases.push_back({"another user's process", {pid(foreign->processIdentifier())}, {report}});
  for (const auto& c : cases) {
    EXPECT_FALSE(sample(c.processes, c.reports).get()) << c.name;
  }
  // A refusal has to come before any sampler starts and before any report is created, hence the
  // check on both the count and the folder.
  EXPECT_EQ(sampler_->calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(reports_));
}

TEST_F(HoistSamplingTest, AnEngineLaunchedForTheCallerMayBeSampled) {
  // Process 1 is not the caller's, so only its presence in the engines set can turn the answer
  // from no to yes.
  EXPECT_FALSE(HoistSampling::maySample(1, caller_, {}));
  EXPECT_TRUE(HoistSampling::maySample(1, caller_, {1}));
}

TEST_F(HoistSamplingTest, NeverWritesOverAFileOrThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to tell the caller's rights from the hoist's";
  auto own = sleeper(caller_);
  const std::string kept = folder_.at("kept");  // root's, outside the caller's reach
  testing::writeFile(kept, "root's file\n");
  // Root could create a file in here but the caller could not, so a new entry would show that a
  // report had been opened with the wrong rights.
  const std::string rootOnly = folder_.at("rootonly");
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  testing::writeFile(reports_ + "/existing.txt", "earlier report\n");
  ASSERT_EQ(::symlink(kept.c_str(), (reports_ + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink((rootOnly + "/new").c_str(), (reports_ + "/to-missing").c_str()), 0);
  ASSERT_EQ(::symlink(rootOnly.c_str(), (reports_ + "/to-folder").c_str()), 0);
  // Four ways to a wrong file: a report that exists, a link to an existing file, a link whose
  // target would be created, and a link in the middle of the path, where the last component is not
  // itself a link.
  for (const char* name : {"existing.txt", "to-file", "to-missing", "to-folder/new"}) {
    EXPECT_FALSE(sample({pid(own->processIdentifier())}, {PlistValue(reports_ + "/" + name)}).get()) << name;
  }
  EXPECT_EQ(testing::readFile(reports_ + "/existing.txt"), "earlier report\n");
  EXPECT_EQ(testing::readFile(kept), "root's file\n");
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
  EXPECT_EQ(sampler_->calls, 0);
}

// Every sampler is a root process: a request of too many processes, or one that would
// run too many at once, is refused before anything starts.
TEST_F(HoistSamplingTest, RequestsBeyondTheSamplerLimitsAreRefusedStartingNothing) {
  auto own = sleeper(caller_);
  // Asks for count samples of the same process. The index gives each its own report and the name
  // keeps requests apart, since an existing report would be refused for that reason instead.
  auto request = [&](const std::string& name, size_t count) {
    PlistArray processes, reports;
    for (size_t i = 0; i < count; ++i) {
      processes.push_back(pid(own->processIdentifier()));
      reports.push_back(PlistValue(reports_ + "/" + name + std::to_string(i) + ".txt"));
    }
    return sample(processes, reports);
  };
  // One entry over the limit refuses the whole request; it is not cut down to the entries that
  // would fit.
  EXPECT_FALSE(request("many", HoistSampling::kMaxEntries + 1).get());
  EXPECT_EQ(sampler_->calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(reports_));

  // Holding the process keeps all samplers of the first request running, so the running limit is
  // exactly reached and stays reached.
  sampler_->held = own->processIdentifier();
  std::future<bool> first = request("first", HoistSampling::kMaxRunning);
  // The samplers start in their own time; checking the count at once could find only some of them.
  ASSERT_TRUE(testing::waitUntil([&] { return sampler_->calls == int(HoistSampling::kMaxRunning); }, 30s));
  EXPECT_EQ(HoistSampling::runningSamplers(), HoistSampling::kMaxRunning);
  // A single entry is well within the entry limit, so only the samplers already running can refuse
  // it.
  EXPECT_FALSE(request("more", 1).get());
  EXPECT_EQ(sampler_->calls, int(HoistSampling::kMaxRunning));
  sampler_->release();
  EXPECT_TRUE(first.get());
  // Checked right after the answer, so the running count must already have dropped when the answer
  // is given.
  EXPECT_EQ(HoistSampling::runningSamplers(), 0u);
  EXPECT_TRUE(request("later", 1).get());
}

TEST_F(HoistSamplingTest, AnswersNoOnceTheWaitLimitPassesWithASamplerStillRunning) {
  std::mutex clockMutex;
  auto now = HoistSampling::Clock::time_point(1000h);
  // The lock is needed because the clock may be read by a waiting thread while the test moves it.
  HoistSampling::setClock([&] {
    std::lock_guard guard(clockMutex);
    return now;
  });
  auto setNow = [&](std::chrono::seconds since) {
    std::lock_guard guard(clockMutex);
    now = HoistSampling::Clock::time_point(1000h) + since;
  };
  auto quick = sleeper(caller_);
  auto slow = sleeper(caller_);
  sampler_->held = slow->processIdentifier();
  std::future<bool> answer = sample({pid(quick->processIdentifier()), pid(slow->processIdentifier())},
                                    {PlistValue(reports_ + "/quick.txt"), PlistValue(reports_ + "/slow.txt")});
  // Within the call limit of the caller's connection, or the reply would come to nobody.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(HoistSampling::waitLimit());
  EXPECT_LT(HoistSampling::waitLimit(), ConnectionLimits::defaults().call);
  // One second short of the limit there must be no answer; the 300ms below is real time in which a
  // premature one would show.
  setNow(limit - 1s);
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  // Reaching the limit exactly is enough to end the wait. The 30s below only bounds how long the
  // test itself waits for that to be noticed.
  setNow(limit);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  // The answer is no for the request as a whole, yet the report of the sampler that finished stays
  // complete.
  EXPECT_EQ(testing::readFile(reports_ + "/quick.txt"), "sample of " + std::to_string(quick->processIdentifier()) + "\n");
  sampler_->release();  // left to finish after the answer
}

TEST_F(HoistSamplingTest, TheRealSamplerWritesTheStacksOfAChildOfTheTest) {
  if (::access(EuStackSampler::kProgram, X_OK) != 0) GTEST_SKIP() << EuStackSampler::kProgram << " is missing";
  ProcessSampler::setShared(std::make_shared<EuStackSampler>());
  auto own = sleeper(caller_);
  const std::string report = reports_ + "/real.txt";
  const bool done = sample({pid(own->processIdentifier())}, {PlistValue(report)}).get();
  const std::string text = testing::readFile(report);
  // Tracing may be forbidden where the test runs. The sampler's errors go into the report too, so
  // its text tells that case from a real failure, and it is examined before done is judged.
  if (text.find("ptrace") != std::string::npos || text.find("not permitted") != std::string::npos)
    GTEST_SKIP() << "the sampler may not trace here: " << text;
  EXPECT_TRUE(done);
  // On Linux the first thread of a process has the process id as its thread id, so this line must
  // appear for sleep.
  EXPECT_NE(text.find("TID " + std::to_string(own->processIdentifier())), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell
