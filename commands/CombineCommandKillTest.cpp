// Kills in the middle of a combine: each round a child process combines the two owners
// of a fresh copy of a captured archive (the first owner in layers 1-2, the second in
// layer 3) and is killed (SIGKILL) at a random moment. After each kill the archive opens
// for writing and shows either the owners as captured or the combined owner in every
// layer (never a mix), each layer recalling as captured; the next writer (the combine
// again, or a capture) ends well and the archive verifies.
//
// KAVRELL_KILL_LOOPS sets the number of kills (default 4); KAVRELL_KILL_SEED replays the
// kill delays of a run whose seed a failure printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "commands/testing/CombineFixture.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {

using testing::kAlice;
using testing::kBob;

const char* const kChildArchive = "KAVRELL_COMBINE_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_COMBINE_KILL_FD";
constexpr char kStarted = 's', kCombined = 'c';

class CombineCommandKillChild : public testing::CombineTest {};

TEST_F(CombineCommandKillChild, DISABLED_Combine) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by CombineCommandKillTest only";
  archive_ = archive;
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = combine({ownerItem(kAlice), ownerItem(kBob)});
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kCombined, 1), 1);
}

class CombineCommandKillTest : public testing::CombineTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    CombineTest::SetUp();
    // Many folders: the combine rewrites each one's record in every layer it relabels.
    ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false, 150));
    ASSERT_NO_FATAL_FAILURE(captureState(2, kAlice, false, 150));
    ASSERT_NO_FATAL_FAILURE(captureState(3, kBob, false, 150));
    captured_ = folder_.at("captured.varnia");
    std::filesystem::copy(archive_, captured_, std::filesystem::copy_options::recursive);

    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "CombineCommandKillChild.DISABLED_Combine",
                                       {{kChildArchive, archive_}}, kChildReport);
  }
  void restoreCapturedArchive() {
    std::filesystem::remove_all(archive_);
    std::filesystem::copy(captured_, archive_, std::filesystem::copy_options::recursive);
  }

  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        package->close();
      }
      ASSERT_EQ(layerViews().size(), 3u);
      const auto alice = spanOf(ownerItem(kAlice));
      const auto bob = spanOf(ownerItem(kBob));
      const bool combined = alice.empty();
      if (combined) {
        EXPECT_EQ(bob, (std::set<size_t>{0, 1, 2}));
      } else {
        EXPECT_EQ(alice, (std::set<size_t>{0, 1}));
        EXPECT_EQ(bob, std::set<size_t>{2});
      }
      if (!combined) expectRecallsAs(volumeItem(kAlice, false), {1, 2});
      const auto volume = volumeItem(kBob, false);
      ASSERT_TRUE(volume);
      EXPECT_EQ(recalled(volume, 3), states_.at(3));
      if (combined) {
        expectRecallsAs(volume, {1, 2, 3});
        ASSERT_NO_FATAL_FAILURE(captureState(4, kBob, false, 150));
      } else {
        auto failure = combine({ownerItem(kAlice), ownerItem(kBob)});
        ASSERT_FALSE(failure) << failure->what();
        expectRecallsAs(volume, {1, 2, 3});
      }
      expectVerifies();
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  std::string captured_;
  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kCombined, "combine"};
};

TEST_F(CombineCommandKillTest, KilledCombineLeavesEveryLayerAsBeforeOrAsAfter) {
  kills_.run(4, [this] { restoreCapturedArchive(); }, [this](const std::string& context) { check(context); });
}

}  // namespace
}  // namespace kavrell
