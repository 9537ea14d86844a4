// Data stored without a look-up in the data hash (de-duplication deferred) and the pass
// that works it off later: one copy of each block is left, and every file still comes
// back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/testing/CommandRoundTrip.h"

namespace kavrell {
namespace {

using testing::CaptureSetup;
using testing::DataRecordCounts;
using testing::SampleTree;

class DeDuplicationRoundTripTest : public testing::CommandRoundTripTest {
 protected:
  // Runs the garbage collection, and with it the de-duplication pass, in a command of
  // its own on the archive.
  void collectGarbage() {
    auto command = testing::ProbeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->work = [](testing::ProbeCommand& probe) { probe.collectGarbage(); };
    auto failure = runToEnd(command);
    ASSERT_FALSE(failure) << failure->what();
  }
};

TEST_F(DeDuplicationRoundTripTest, TwoEqualFilesCapturedWithDeferredDeDupKeepOneCopyOfEachBlockAfterThePass) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  const std::string bytes = SampleTree::patternBytes(size_t(1) << 20, 42);
  std::filesystem::create_directories(at("sub"));
  SampleTree::writeFile(at("first"), bytes);
  SampleTree::writeFile(at("sub/second"), bytes);
  CaptureSetup deferred;
  deferred.deferDeDup = true;
  auto failure = capture({}, deferred);
  ASSERT_FALSE(failure) << failure->what();

  // Before the pass both files are stored in full: every block twice.
  DataRecordCounts before;
  int64_t unhashedBefore = 0;
  dataRecords(before, unhashedBefore);
  EXPECT_GT(unhashedBefore, 0);
  uint64_t twiceStored = 0;
  for (const auto& [content, count] : before)
    if (count >= 2) twiceStored += content.size();
  EXPECT_GE(twiceStored, bytes.size() / 2) << "the deferred capture already shared the blocks";

  ASSERT_NO_FATAL_FAILURE(collectGarbage());

  DataRecordCounts after;
  int64_t unhashedAfter = -1;
  dataRecords(after, unhashedAfter);
  EXPECT_EQ(unhashedAfter, 0);
  for (const auto& [content, count] : after) EXPECT_EQ(count, 1) << "a block of " << content.size() << " bytes";
  // No block was lost: the same contents, each once.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [content, count] : before) EXPECT_EQ(after.count(content), 1u);

  const std::string recalled = recallSource("recalled");
  ASSERT_FALSE(recalled.empty());
  EXPECT_TRUE(testing::readFile(recalled + "/first") == bytes);
  EXPECT_TRUE(testing::readFile(recalled + "/sub/second") == bytes);
  expectSameTree(source(), recalled, "the recalled folder");

  // A capture after the pass stores nothing again for the unchanged files and leaves the
  // archive's blocks single.
  failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  DataRecordCounts later;
  int64_t unhashedLater = -1;
  dataRecords(later, unhashedLater);
  for (const auto& [content, count] : later) EXPECT_EQ(count, 1) << "a block of " << content.size() << " bytes";
}

}  // namespace
}  // namespace kavrell
