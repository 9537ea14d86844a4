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
#include "processing/testing/KillCampaign.h"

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
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
    keepCopy(source(), "state-2");
    for (const auto& layer : layerFacts()) sessions_.push_back(layer.session);
    ASSERT_EQ(sessions_.size(), 2u);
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

  // Starts this program afresh on the disabled child test.
  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "CaptureCommandKillChild.DISABLED_Capture", {{kChildArchive, archive()}, {kChildSource, source()}},
                                       kChildReport);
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
  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kCaptured, "capture"};
};

TEST_F(CaptureCommandKillTest, EarlierLayersSurviveAKilledCaptureAndTheNextCaptureSucceeds) {
  const double seconds = settingOr("KAVRELL_KILL_SECONDS", 3);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int kills = 0; (Clock::now() < end || kills < 4) && !HasFailure(); ++kills) {
    changeSource(kills + 2);
    kills_.killOnce();
    check(kills_.context());
  }
  kills_.report();
}

}  // namespace
}  // namespace kavrell
