// Kills in the middle of a capture: an archive holds two layers of a folder; each round
// the folder changes (new data in large and small files, a new file), a child process
// captures it into the archive and is killed (SIGKILL) at a random moment of that
// capture. After each kill the archive opens, its two first layers come back through a
// restore exactly as the folder stood when they were captured, and a new capture of the
// folder succeeds and comes back equal to the folder (nothing the killed child left
// behind is taken for stored data).
//
// The child is this test program started afresh (a fork alone would inherit the state
// of the parent's threads), running a disabled test that captures and reports through
// a pipe when it starts and when it has committed.
//
// The loop runs for KAVRELL_KILL_SECONDS seconds (default 3, at least 4 kills);
// KAVRELL_KILL_SEED replays the kill delays of a run whose seed a failure printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/testing/KilledChild.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::SampleTree;
using testing::TreeComparison;

const char* const kChildArchive = "KAVRELL_KILL_CHILD_ARCHIVE";
const char* const kChildSource = "KAVRELL_KILL_CHILD_SOURCE";
const char* const kChildReport = "KAVRELL_KILL_CHILD_FD";
constexpr char kStarted = 's', kCommitted = 'c';

constexpr int kFolders = 8, kSmallFilesPerFolder = 30, kLargeFiles = 3;
constexpr size_t kLargeSize = size_t(3) << 20;

double settingOr(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtod(value, nullptr) : fallback;
}

// The child: captures the folder into the archive named by the environment, telling the
// parent through the pipe when it starts and when the layer is committed.
TEST(CaptureKillChild, DISABLED_Capture) {
  const char* archive = std::getenv(kChildArchive);
  const char* source = std::getenv(kChildSource);
  const char* report = std::getenv(kChildReport);
  if (!archive || !source || !report) GTEST_SKIP() << "run by CaptureKillTest only";
  const int fd = std::atoi(report);
  registerLayerCatalog();
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  testing::CaptureResult result = testing::captureFolder(archive, source);
  ASSERT_TRUE(result.layer);
  ASSERT_EQ(::write(fd, &kCommitted, 1), 1);
}

// The archive keeps times in steps of 1/65536 second.
std::vector<std::string> differencesBetween(const std::string& expected, const std::string& restored) {
  TreeComparison::Options options;
  options.timeSlackNanos = 1000000000 / 65536 + 1;
  return TreeComparison::compare(expected, restored, options);
}

class CaptureKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The normal build runs this test; under the sanitizers the child is too slow for
    // the kills to land where they matter.
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    registerLayerCatalog();
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();

    makeSource();
    ASSERT_TRUE(testing::captureFolder(archive(), source()).layer);
    keepState("state-1");
    changeSource(1);
    // The second layer is captured by a child, run to its end: it shows that a child can
    // capture, and how long a capture takes, over which the kills are spread.
    auto child = startChild();
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    const auto start = Clock::now();
    ASSERT_TRUE(child.waitFor(kCommitted, std::chrono::seconds(120))) << "the child did not commit";
    cycle_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    const int status = child.reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    keepState("state-2");
    sessions_ = sessionNumbers();
    ASSERT_EQ(sessions_.size(), 2u);

    const char* seed = std::getenv("KAVRELL_KILL_SEED");
    seed_ = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device()();
    random_.seed(seed_);
  }

  std::string archive() const { return folder_.at("archive"); }
  std::string source() const { return folder_.at("source"); }
  std::string at(const std::string& name) const { return source() + "/" + name; }

  void makeSource() {
    std::filesystem::create_directories(source());
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = at("folder-" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int k = 0; k < kSmallFilesPerFolder; ++k)
        SampleTree::writeFile(folder + "/small-" + std::to_string(k), SampleTree::patternBytes(500 + 97 * k, f * 100 + k));
    }
    for (int l = 0; l < kLargeFiles; ++l)
      SampleTree::writeFile(at("large-" + std::to_string(l)), SampleTree::patternBytes(kLargeSize, 7000 + l));
  }

  // New data for round r: two large files and one folder's small files rewritten, one file added.
  void changeSource(int r) {
    for (int l = 0; l < 2; ++l)
      SampleTree::writeFile(at("large-" + std::to_string((r + l) % kLargeFiles)),
                            SampleTree::patternBytes(kLargeSize + r, 10000 * r + l));
    const std::string folder = at("folder-" + std::to_string(r % kFolders));
    for (int k = 0; k < kSmallFilesPerFolder; ++k)
      SampleTree::writeFile(folder + "/small-" + std::to_string(k), SampleTree::patternBytes(600 + 89 * k + r, 20000 * r + k));
    SampleTree::writeFile(at("added-" + std::to_string(r)), SampleTree::patternBytes(40000, 30000 + r));
  }

  void keepState(const std::string& name) {
    const std::string command = "cp -a '" + source() + "' '" + folder_.at(name) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Starts this program afresh on the disabled child test.
  testing::KilledChild startChild() {
    return testing::KilledChild::start("processing_tests", "CaptureKillChild.DISABLED_Capture", {{kChildArchive, archive()}, {kChildSource, source()}},
                                       kChildReport);
  }

  // Starts a child capture and kills it after a random delay around one capture's
  // length. Answers whether the child had committed before the kill.
  bool killChild() {
    auto child = startChild();
    EXPECT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    return child.killAfterRandomDelay(cycle_, random_, kCommitted);
  }


  std::vector<uint32_t> sessionNumbers() {
    std::vector<uint32_t> numbers;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    for (const auto& layer : package->layerSet()->layers()) numbers.push_back(layer->sessionNumber());
    package->close();
    return numbers;
  }

  // Restores the layers first … last composited into a new folder; answers the folder.
  std::string restore(int64_t first, int64_t last, const std::string& name) {
    const std::string destination = folder_.at(name);
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    auto root = package->layerSet()->compositeLayersFrom(first, last, false);
    auto volumes = root->volumeNodes();
    EXPECT_EQ(volumes.size(), 1u);
    if (!volumes.empty()) {
      auto delegate = std::make_shared<testing::CountingDelegate>();
      auto context = std::make_shared<RestoreContext>(delegate, package);
      context->startStats();
      context->createStatusReporters();
      auto processor = CatalogProcessor::make<RestoreProcessor>(
          WBDirectory::directoryWithPath(destination), std::dynamic_pointer_cast<LayerContainerNode>(volumes.front()), context);
      processor->setDelegate(delegate);
      processor->process();
    }
    package->close();
    return destination;
  }

  void expectRestoredEqual(int64_t first, int64_t last, const std::string& expected, const std::string& context) {
    const std::string restored = restore(first, last, "restored");
    const auto differences = differencesBetween(expected, restored);
    EXPECT_TRUE(differences.empty()) << context << ": layers " << first << "-" << last << " differ:\n"
                                     << TreeComparison::describe(differences);
    std::filesystem::remove_all(restored);
  }

  // After a kill: a writing open mends what the kill left; the first two layers are
  // there and come back as they were; a new capture succeeds and comes back whole.
  void check(const std::string& context) {
    try {
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      const auto sessions = sessionNumbers();
      ASSERT_GE(sessions.size(), 2u) << context;
      EXPECT_EQ(std::vector<uint32_t>(sessions.begin(), sessions.begin() + 2), sessions_) << context;
      expectRestoredEqual(0, 0, folder_.at("state-1"), context);
      expectRestoredEqual(0, 1, folder_.at("state-2"), context);

      testing::CaptureResult next = testing::captureFolder(archive(), source());
      ASSERT_TRUE(next.layer) << context;
      EXPECT_FALSE(next.softException) << context;
      EXPECT_EQ(next.statistics->fileFailures() + next.statistics->directoryFailures(), 0u) << context;
      const int64_t newest = int64_t(sessionNumbers().size()) - 1;
      expectRestoredEqual(0, newest, source(), context);
    } catch (const KLException& e) {
      ADD_FAILURE() << context << ": " << e.what();
    }
  }

  testing::TemporaryFolder folder_{"kavrell-capture-kill"};
  std::vector<uint32_t> sessions_;
  std::chrono::microseconds cycle_{0};
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

TEST_F(CaptureKillTest, EarlierLayersSurviveAKilledCaptureAndTheNextCaptureSucceeds) {
  const double seconds = settingOr("KAVRELL_KILL_SECONDS", 3);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int kills = 0, committedBeforeKill = 0;
  while ((Clock::now() < end || kills < 4) && !HasFailure()) {
    changeSource(kills + 2);
    if (killChild()) ++committedBeforeKill;
    ++kills;
    check("KAVRELL_KILL_SEED=" + std::to_string(seed_) + ", kill " + std::to_string(kills));
  }
  std::cout << kills << " kills (capture " << cycle_.count() / 1000 << " ms; " << committedBeforeKill
            << " committed before the kill) (KAVRELL_KILL_SEED=" << seed_ << ")\n";
}

}  // namespace
}  // namespace kavrell
