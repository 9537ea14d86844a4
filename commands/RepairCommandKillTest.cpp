// Kills in the middle of an in-place repair: each round a child process runs the repair
// command on a captured archive and is killed (SIGKILL) at a random moment. After each
// kill the archive opens for writing, its layers recall exactly as captured, and a
// second repair in this process ends as an uninterrupted one does: the archive then
// verifies and recalls whole.
//
// The child is this test program started afresh (see KilledChild), running a disabled
// test that reports through a pipe when it starts and when its repair has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills (default 5); KAVRELL_KILL_SEED replays the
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

#include "commands/RepairCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {

using testing::SampleTree;

const char* const kChildArchive = "KAVRELL_REPAIR_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_REPAIR_KILL_FD";
constexpr char kStarted = 's', kRepaired = 'r';

class RepairRoundTripTest : public testing::CommandRoundTripTest {
 protected:
  static std::optional<KLException> runRepair(const std::string& archive) {
    auto command = RepairCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    return runToEnd(command);
  }
};

class RepairCommandKillChild : public RepairRoundTripTest {};

TEST_F(RepairCommandKillChild, DISABLED_Repair) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by RepairCommandKillTest only";
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runRepair(archive);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kRepaired, 1), 1);
}

class RepairCommandKillTest : public RepairRoundTripTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    RepairRoundTripTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    for (int f = 0; f < 4; ++f) {
      const std::string folder = at("folder-" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int k = 0; k < 20; ++k)
        SampleTree::writeFile(folder + "/small-" + std::to_string(k), SampleTree::patternBytes(700 + 53 * k, f * 100 + k));
    }
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(4) << 20, 77));
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "state-1");
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(3) << 20, 78));
    failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "state-2");

    // One repair run to its end by a child: it shows that a child can repair, and how
    // long a repair takes, over which the kills are spread.
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "RepairCommandKillChild.DISABLED_Repair",
                                       {{kChildArchive, archive()}}, kChildReport);
  }

  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      ASSERT_EQ(layerFacts().size(), 2u);
      expectSameTree(place_.at("state-1"), recallSource("recalled", layers(1, 1)), "layer 1 after the kill");
      expectSameTree(place_.at("state-2"), recallSource("recalled", layers(1, 2)), "layers 1-2 after the kill");
      auto failure = runRepair(archive());
      ASSERT_FALSE(failure) << failure->what();
      auto verify = VerifyCommand::make();
      verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
      failure = runToEnd(verify);
      EXPECT_FALSE(failure) << failure->what();
      expectSameTree(place_.at("state-2"), recallSource("recalled", layers(1, 2)), "after the second repair");
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kRepaired, "repair"};
};

TEST_F(RepairCommandKillTest, KilledRepairLeavesTheArchiveWholeAndTheNextRepairSucceeds) {
  kills_.run(5, {}, [this](const std::string& context) { check(context); });
}

}  // namespace
}  // namespace kavrell
