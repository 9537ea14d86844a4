// Kills in the middle of a reindex: each round a child process reindexes an archive of two
// layers and is killed (SIGKILL) at a random moment. After each kill the archive opens,
// every layer recalls as before, and a reindex run to its end leaves the same records and
// an archive that verifies, as an uninterrupted one does.
//
// The child is this test program started afresh (a fork alone would inherit the state of
// the parent's threads), running a disabled test that reports through a pipe when it
// starts and when its reindex has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills (default 5, kept short for CI); KAVRELL_KILL_SEED replays the
// kill delays of a run whose seed a failure printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "commands/testing/ReindexFixture.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {


const char* const kChildArchive = "KAVRELL_REINDEX_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_REINDEX_KILL_FD";
constexpr char kStarted = 's', kReindexed = 'r';

// The child: reindexes the archive the environment names.
class ReindexCommandKillChild : public testing::ArchiveCommandTest {};

TEST_F(ReindexCommandKillChild, DISABLED_Reindex) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by ReindexCommandKillTest only";
  const int fd = std::atoi(report);
  auto command = ReindexCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runToEnd(command, std::chrono::seconds(120));
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kReindexed, 1), 1);
}

class ReindexCommandKillTest : public testing::ReindexTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    ReindexTest::SetUp();
    captureTwoLayers();
    records_ = assigned();
    recalled_ = recallEveryLayer();
    // One reindex run to its end by a child: how long it takes, over which the kills
    // are spread.
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun(std::chrono::seconds(120)));
    ASSERT_EQ(assigned(), records_);
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "ReindexCommandKillChild.DISABLED_Reindex",
                                       {{kChildArchive, archive_}}, kChildReport);
  }

  // After a kill: the archive opens, recalls as before and verifies; a reindex to the end
  // leaves the same records and an archive that verifies.
  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      EXPECT_EQ(recallEveryLayer(), recalled_);
      // The old index or the rebuilt one, whole: either verifies.
      auto failure = verify();
      EXPECT_FALSE(failure) << "after the kill: " << failure->description();
      failure = reindex();
      ASSERT_FALSE(failure) << failure->description();
      EXPECT_EQ(assigned(), records_);
      failure = verify();
      EXPECT_FALSE(failure) << failure->description();
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  std::map<uint32_t, uint32_t> records_;
  std::vector<std::map<std::string, std::string>> recalled_;
  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kReindexed, "reindex"};
};

TEST_F(ReindexCommandKillTest, KilledReindexLeavesAWorkingArchiveAndTheNextOneCompletes) {
  kills_.run(5, {}, [this](const std::string& context) { check(context); });
}

}  // namespace
}  // namespace kavrell
