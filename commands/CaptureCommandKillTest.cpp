// Kills in the middle of a capture command: an archive holds two layers of a folder;
// each round the folder changes, a child process runs the capture command on it and is
// killed (SIGKILL) at a random moment. After each kill the archive opens for writing,
// lists no partial layer, its two first layers recall exactly as the folder stood when
// they were captured, and the next capture command succeeds and recalls equal to the
// folder.
//
// The child is this test program started afresh (a fork alone would inherit the state
// of the parent's threads), running a disabled test that reports through a pipe when it
// starts and when its capture has ended well.
//
// The loop runs for KAVRELL_KILL_SECONDS seconds (default 3, at least 4 kills);
// KAVRELL_KILL_SEED replays the kill delays of a run whose seed a failure printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/testing/CommandRoundTrip.h"

namespace kavrell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::SampleTree;

const char* const kChildArchive = "KAVRELL_CAPTURE_KILL_ARCHIVE";
const char* const kChildSource = "KAVRELL_CAPTURE_KILL_SOURCE";
const char* const kChildReport = "KAVRELL_CAPTURE_KILL_FD";
constexpr char kStarted = 's', kCaptured = 'c';

constexpr int kFolders = 8, kSmallFilesPerFolder = 30, kLargeFiles = 3;
constexpr size_t kLargeSize = size_t(3) << 20;

double settingOr(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtod(value, nullptr) : fallback;
}

// The child: runs the capture command on the folder and archive the environment names.
class CaptureCommandKillChild : public testing::CommandRoundTripTest {};

TEST_F(CaptureCommandKillChild, DISABLED_Capture) {
  const char* archive = std::getenv(kChildArchive);
  const char* source = std::getenv(kChildSource);
  const char* report = std::getenv(kChildReport);
  if (!archive || !source || !report) GTEST_SKIP() << "run by CaptureCommandKillTest only";
  const int fd = std::atoi(report);
  auto command = CaptureCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  command->addTargetPath(WBPath::pathWithPath(source));
  command->setDisableSnapshots(true);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runToEnd(command);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kCaptured, 1), 1);
}

class CaptureCommandKillTest : public testing::CommandRoundTripTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers the child is too slow for the kills to land where they matter.
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    CommandRoundTripTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    makeSource();
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "state-1");
    changeSource(1);
    // The second layer is captured by a child run to its end: it shows that a child can
    // capture, and how long a capture takes, over which the kills are spread.
    pid_t pid = 0;
    int report = -1;
    ASSERT_NO_FATAL_FAILURE(startChild(pid, report));
    ASSERT_TRUE(waitFor(report, kStarted, std::chrono::seconds(60))) << "the child did not start";
    const auto start = Clock::now();
    ASSERT_TRUE(waitFor(report, kCaptured, std::chrono::seconds(240))) << "the child did not capture";
    cycle_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    ::close(report);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    keepCopy(source(), "state-2");
    for (const auto& layer : layerFacts()) sessions_.push_back(layer.session);
    ASSERT_EQ(sessions_.size(), 2u);

    const char* seed = std::getenv("KAVRELL_KILL_SEED");
    seed_ = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device()();
    random_.seed(seed_);
  }

  void makeSource() {
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = at("folder-" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int k = 0; k < kSmallFilesPerFolder; ++k)
        SampleTree::writeFile(folder + "/small-" + std::to_string(k), SampleTree::patternBytes(500 + 97 * k, f * 100 + k));
    }
    for (int l = 0; l < kLargeFiles; ++l)
      SampleTree::writeFile(at("large-" + std::to_string(l)), SampleTree::patternBytes(kLargeSize, 7000 + l));
  }

  // New data for round r: two large files and one folder's small files rewritten, one
  // file added, one removed.
  void changeSource(int r) {
    for (int l = 0; l < 2; ++l)
      SampleTree::writeFile(at("large-" + std::to_string((r + l) % kLargeFiles)),
                            SampleTree::patternBytes(kLargeSize + r, 10000 * r + l));
    const std::string folder = at("folder-" + std::to_string(r % kFolders));
    for (int k = 0; k < kSmallFilesPerFolder; ++k)
      SampleTree::writeFile(folder + "/small-" + std::to_string(k), SampleTree::patternBytes(600 + 89 * k + r, 20000 * r + k));
    SampleTree::writeFile(at("added-" + std::to_string(r)), SampleTree::patternBytes(40000, 30000 + r));
    std::filesystem::remove(at("folder-" + std::to_string((r + 3) % kFolders) + "/small-" + std::to_string(r % 30)));
  }

  // Starts this program afresh on the disabled child test; `report` reads what it tells.
  void startChild(pid_t& pid, int& report) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv(kChildArchive, archive().c_str(), 1);
      ::setenv(kChildSource, source().c_str(), 1);
      ::setenv(kChildReport, std::to_string(fds[1]).c_str(), 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
      ::execl("/proc/self/exe", "commands_tests", "--gtest_filter=CaptureCommandKillChild.DISABLED_Capture",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    report = fds[0];
  }

  // Waits until the child tells `what`; false when it ends or the time runs out first.
  // What the child told already is always looked at, however short the time.
  static bool waitFor(int report, char what, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd poll{report, POLLIN, 0};
      if (::poll(&poll, 1, int(left)) > 0) {
        char told = 0;
        if (::read(report, &told, 1) != 1) return false;
        if (told == what) return true;
      } else if (left == 0) {
        return false;
      }
    }
  }

  // Starts a child capture and kills it after a delay: every other time between 0 and
  // 1.5 captures, spread evenly on a logarithmic scale so that short and long delays are
  // both tried; otherwise evenly between 0.5 and 2.5 captures, around the end of the
  // capture and its commit. Answers whether the child had ended well before the kill.
  bool killChild() {
    pid_t pid = 0;
    int report = -1;
    startChild(pid, report);
    EXPECT_TRUE(waitFor(report, kStarted, std::chrono::seconds(60))) << "the child did not start";
    const double cycle = double(cycle_.count());
    double delay = 0;
    if (random_() % 2 == 0) {
      delay = std::exp(std::uniform_real_distribution<double>(0, std::log(1.5 * cycle + 2))(random_));
    } else {
      delay = std::uniform_real_distribution<double>(0.5 * cycle, 2.5 * cycle)(random_);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(delay)));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool captured = waitFor(report, kCaptured, std::chrono::milliseconds(1));
    ::close(report);
    return captured;
  }

  // After a kill: a writing open mends what the kill left; no partial layer is listed;
  // the first two layers recall as they were; a new capture succeeds and recalls whole.
  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      const auto facts = layerFacts();
      ASSERT_GE(facts.size(), 2u);
      for (size_t i = 0; i < facts.size(); ++i) {
        if (i < 2) {
          EXPECT_EQ(facts[i].session, sessions_[i]);
        }
        EXPECT_FALSE(facts[i].incomplete) << "layer " << i + 1;
      }
      expectSameTree(place_.at("state-1"), recallSource("recalled", layers(1, 1)), "layer 1");
      expectSameTree(place_.at("state-2"), recallSource("recalled", layers(1, 2)), "layers 1-2");

      auto failure = capture();
      ASSERT_FALSE(failure) << failure->what();
      EXPECT_EQ(layerFacts().size(), facts.size() + 1);
      expectSameTree(source(), recallSource("recalled", layers(1, -1)), "the newest layer");
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  std::vector<uint32_t> sessions_;
  std::chrono::microseconds cycle_{0};
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

TEST_F(CaptureCommandKillTest, EarlierLayersSurviveAKilledCaptureAndTheNextCaptureSucceeds) {
  const double seconds = settingOr("KAVRELL_KILL_SECONDS", 3);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int kills = 0, capturedBeforeKill = 0;
  while ((Clock::now() < end || kills < 4) && !HasFailure()) {
    changeSource(kills + 2);
    if (killChild()) ++capturedBeforeKill;
    ++kills;
    check("KAVRELL_KILL_SEED=" + std::to_string(seed_) + ", kill " + std::to_string(kills));
  }
  std::cout << kills << " kills (capture " << cycle_.count() / 1000 << " ms; " << capturedBeforeKill
            << " ended before the kill) (KAVRELL_KILL_SEED=" << seed_ << ")\n";
}

}  // namespace
}  // namespace kavrell
