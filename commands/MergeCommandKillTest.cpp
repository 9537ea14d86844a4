// Kills in the middle of a merge: each round a child process merges the first three of
// four layers of a fresh copy of a captured archive and is killed (SIGKILL) at a random
// moment. After each kill the archive opens for writing and holds either the four layers
// as captured or the two of the finished merge, each recalling whole (never a mix); the
// next writer (the merge again, or a capture) ends well and the archive verifies.
//
// The child is this test program started afresh (see KilledChild), running a disabled
// test that reports through a pipe when it starts and when its merge has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills (default 4); KAVRELL_KILL_SEED replays the
// kill delays of a run whose seed a failure printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "commands/MergeCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {

using testing::SampleTree;

const char* const kChildArchive = "KAVRELL_MERGE_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_MERGE_KILL_FD";
constexpr char kStarted = 's', kMerged = 'm';

class MergeRoundTripTest : public testing::CommandRoundTripTest {
 protected:
  static std::optional<KLException> runMerge(const std::string& archive) {
    auto command = MergeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    command->setLayerPicker(layers(1, 3));
    return runToEnd(command);
  }
};

class MergeCommandKillChild : public MergeRoundTripTest {};

TEST_F(MergeCommandKillChild, DISABLED_Merge) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by MergeCommandKillTest only";
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runMerge(archive);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kMerged, 1), 1);
}

class MergeCommandKillTest : public MergeRoundTripTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    MergeRoundTripTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    for (int state = 1; state <= 4; ++state) {
      for (int f = 0; f < 4; ++f) {
        const std::string folder = at("folder-" + std::to_string(f));
        std::filesystem::create_directories(folder);
        for (int k = 0; k < 20; ++k) {
          if ((k + f + state) % 3 != 0) continue;  // a third of the files change each time
          SampleTree::writeFile(folder + "/small-" + std::to_string(k),
                                SampleTree::patternBytes(700 + 53 * k + state, f * 100 + k + 1000 * state));
        }
      }
      if (state == 3) std::filesystem::remove_all(at("folder-1"));
      SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(1 + state) << 20, 77 + state));
      auto failure = capture();
      ASSERT_FALSE(failure) << failure->what();
      keepCopy(source(), "state-" + std::to_string(state));
    }
    keepCopy(archive(), "captured");

    // One merge run to its end by a child: it shows that a child can merge, and how long
    // a merge takes, over which the kills are spread.
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "MergeCommandKillChild.DISABLED_Merge",
                                       {{kChildArchive, archive()}}, kChildReport);
  }

  void restoreCapturedArchive() {
    std::filesystem::remove_all(archive());
    keepCopy(place_.at("captured"), "archive.varnia");
  }

  void expectLayers(const std::vector<int>& states, const std::string& when) {
    ASSERT_EQ(layerFacts().size(), states.size()) << when;
    for (size_t k = 0; k < states.size(); ++k) {
      expectSameTree(place_.at("state-" + std::to_string(states[k])), recallSource("recalled", layers(1, int64_t(k + 1))),
                     when + ": layer " + std::to_string(k + 1));
    }
  }

  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      const size_t count = layerFacts().size();
      ASSERT_TRUE(count == 4 || count == 2) << count << " layers after the kill";
      if (count == 4) {
        expectLayers({1, 2, 3, 4}, "not merged");
        auto failure = runMerge(archive());
        ASSERT_FALSE(failure) << failure->what();
      } else {
        expectLayers({3, 4}, "merged");
        auto failure = capture();
        ASSERT_FALSE(failure) << failure->what();
      }
      auto verify = VerifyCommand::make();
      verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
      auto failure = runToEnd(verify);
      EXPECT_FALSE(failure) << failure->what();
      expectSameTree(place_.at("state-3"), recallSource("recalled", layers(1, 1)), "after the next writer");
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kMerged, "merge"};
};

TEST_F(MergeCommandKillTest, KilledMergeLeavesEveryLayerAsBeforeOrAsAfter) {
  kills_.run(4, [this] { restoreCapturedArchive(); }, [this](const std::string& context) { check(context); });
}

}  // namespace
}  // namespace kavrell
