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
#include "processing/testing/KilledChild.h"

namespace kavrell {
namespace {

using Clock = std::chrono::steady_clock;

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
    auto child = startChild();
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    const auto start = Clock::now();
    ASSERT_TRUE(child.waitFor(kReindexed, std::chrono::seconds(120))) << "the child did not reindex";
    cycle_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    const int status = child.reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(assigned(), records_);

    const char* seed = std::getenv("KAVRELL_KILL_SEED");
    seed_ = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device()();
    random_.seed(seed_);
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "ReindexCommandKillChild.DISABLED_Reindex",
                                       {{kChildArchive, archive_}}, kChildReport);
  }

  bool killChild() {
    auto child = startChild();
    EXPECT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    return child.killAfterRandomDelay(cycle_, random_, kReindexed);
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
  std::chrono::microseconds cycle_{0};
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

TEST_F(ReindexCommandKillTest, KilledReindexLeavesAWorkingArchiveAndTheNextOneCompletes) {
  const char* loops = std::getenv("KAVRELL_KILL_LOOPS");
  const int rounds = loops && *loops ? std::max(1, std::atoi(loops)) : 5;
  int finishedBeforeKill = 0;
  for (int kill = 1; kill <= rounds && !HasFailure(); ++kill) {
    if (killChild()) ++finishedBeforeKill;
    check("KAVRELL_KILL_SEED=" + std::to_string(seed_) + ", kill " + std::to_string(kill));
  }
  std::cout << rounds << " kills (reindex " << cycle_.count() / 1000 << " ms; " << finishedBeforeKill
            << " ended before the kill) (KAVRELL_KILL_SEED=" << seed_ << ")\n";
}

}  // namespace
}  // namespace kavrell
