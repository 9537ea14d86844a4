// Kills in the middle of a compaction: each round starts from the same archive half in
// holes, a child process compacts it and is killed (SIGKILL) at a random moment. After
// each kill the archive opens and every layer recalls as before; the next compaction (the
// next writer) runs to its end, the records are the same and verify passes. Without
// correction codes and at 1:8.
//
// The child is this test program started afresh (a fork alone would inherit the state of
// the parent's threads), running a disabled test that reports through a pipe when it
// starts and when its compaction has ended well.
//
// KAVRELL_KILL_LOOPS sets the number of kills of each case (default 3, kept short for CI);
// KAVRELL_KILL_SEED replays the kill delays of a run whose seed a failure printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "commands/testing/CompactFixture.h"
#include "processing/testing/KillCampaign.h"

namespace kavrell {
namespace {


const char* const kChildArchive = "KAVRELL_COMPACT_KILL_ARCHIVE";
const char* const kChildReport = "KAVRELL_COMPACT_KILL_FD";
constexpr char kStarted = 's', kCompacted = 'c';

// The child: compacts the archive the environment names.
class CompactCommandKillChild : public testing::ArchiveCommandTest {};

TEST_F(CompactCommandKillChild, DISABLED_Compact) {
  const char* archive = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  if (!archive || !report) GTEST_SKIP() << "run by CompactCommandKillTest only";
  const int fd = std::atoi(report);
  auto command = CompactCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = runToEnd(command, std::chrono::seconds(240));
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kCompacted, 1), 1);
}

class CompactCommandKillTest : public testing::CompactTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "kill tests start and kill children";
#endif
    CompactTest::SetUp();
  }

  // The archive every round starts from, and one compaction of it run to its end by a
  // child: how long it takes, over which the kills are spread.
  void prepare(int64_t codeLevel) {
    freshArchive(codeLevel);
    captureLayersAndDropEveryOther(8);
    setCompactCompressionLevel(3);
    auto failure = collectGarbage();
    ASSERT_FALSE(failure) << failure->description();
    records_ = assigned();
    recalled_ = recallEveryLayer();
    snapshotArchive();
    ASSERT_NO_FATAL_FAILURE(kills_.timeOneRun());
  }

  testing::KilledChild startChild() {
    return testing::KilledChild::start("commands_tests", "CompactCommandKillChild.DISABLED_Compact",
                                       {{kChildArchive, archive_}}, kChildReport);
  }

  // After a kill: the archive opens and recalls as before; the next compaction ends well,
  // with the same records, and the archive verifies.
  void check(const std::string& context) {
    SCOPED_TRACE(context);
    try {
      EXPECT_EQ(recallEveryLayer(), recalled_);
      auto failure = compact();
      ASSERT_FALSE(failure) << failure->description();
      EXPECT_EQ(assigned(), records_);
      EXPECT_EQ(recallEveryLayer(), recalled_);
      failure = verify();
      EXPECT_FALSE(failure) << failure->description();
    } catch (const KLException& e) {
      ADD_FAILURE() << e.what();
    }
  }

  void killRounds(const std::string& name) {
    kills_.run(3, [this] { restoreSnapshot({}); }, [this](const std::string& context) { check(context); }, name);
  }

  std::map<uint32_t, uint32_t> records_;
  std::vector<std::map<std::string, std::string>> recalled_;
  testing::KillCampaign kills_{[this] { return startChild(); }, kStarted, kCompacted, "compact"};
};

TEST_F(CompactCommandKillTest, KilledCompactionLeavesAWorkingArchiveWithoutCodes) {
  prepare(0);
  killRounds("without codes");
}

TEST_F(CompactCommandKillTest, KilledCompactionLeavesAWorkingArchiveAtOneToEight) {
  prepare(4);
  killRounds("1:8");
}

}  // namespace
}  // namespace kavrell
