// The combine command on archives whose layers were captured for several owners and
// volumes: earlier items take the identity of the one that comes last in time, a layer
// both share is split, every layer recalls its items as before under the new identity,
// refused requests change nothing, and every archive verifies afterwards.
//
// Two volumes come from two file systems: the temporary folder's and the memory file
// system at /dev/shm (the tests that need both are skipped where it is missing).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalog/layer/IndexSet.h"
#include "catalog/layer/RepairedStatistics.h"
#include "commands/CombineCommand.h"
#include "commands/testing/CombineFixture.h"

namespace kavrell {
namespace {

using testing::kAlice;
using testing::kBob;

class CombineCommandTest : public testing::CombineTest {};

// Two volumes of one owner whose spans share a (merged) layer: the shared layer is split,
// the earlier volume's part going into a new layer just before it, and the later volume
// runs through every layer. Before the first merge the split has no session number free.
TEST_F(CombineCommandTest, VolumesSharingALayerAreCombinedBySplittingIt) {
  if (!hasOtherVolume_) GTEST_SKIP() << "no second file system at /dev/shm";
  for (uint32_t seed = 1; seed <= 4; ++seed) ASSERT_NO_FATAL_FAILURE(captureState(seed, kAlice, false));
  for (uint32_t seed = 5; seed <= 6; ++seed) ASSERT_NO_FATAL_FAILURE(captureState(seed, kAlice, true));
  IndexSet lastRun;
  lastRun.addRange({3, 2});  // layers 4-5: the last capture of the old volume, the first of the new
  auto failure = merge(lastRun);
  ASSERT_FALSE(failure) << failure->what();

  const auto oldDisk = volumeItem(kAlice, false);
  const auto newDisk = volumeItem(kAlice, true);
  ASSERT_TRUE(oldDisk && newDisk);
  const auto before = indexFiles();
  failure = combine({newDisk, oldDisk});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Syntax);
  EXPECT_EQ(failure->reason(), CombineCommand::kNoSessionsReason);
  EXPECT_TRUE(before == indexFiles());

  IndexSet firstRun;
  firstRun.addRange({0, 3});  // layers 1-3, the old volume only: the layer before the shared one gets a low number
  failure = merge(firstRun);
  ASSERT_FALSE(failure) << failure->what();
  const auto merged = layerViews();
  ASSERT_EQ(merged.size(), 3u);

  failure = combine({newDisk, oldDisk});  // the target is the later one, not the last given
  ASSERT_FALSE(failure) << failure->what();
  const auto combined = layerViews();
  ASSERT_EQ(combined.size(), 4u);

  // The split layer sits between its neighbours with room on both sides.
  EXPECT_EQ(combined[0].session, merged[0].session);
  EXPECT_EQ(combined[2].session, merged[1].session);
  EXPECT_EQ(combined[3].session, merged[2].session);
  EXPECT_LE(combined[1].session + 2, combined[2].session);
  EXPECT_GE(combined[1].session, combined[0].session + 2);

  // The new layer's statistics are the earlier volume's figures, taken from the shared layer.
  auto split = std::dynamic_pointer_cast<const RepairedStatistics>(combined[1].statistics);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->repairDate());
  EXPECT_GT(split->itemCount(), 0u);
  EXPECT_GT(split->directoryPackageCount(), 0u);
  EXPECT_EQ(combined[2].statistics->itemCount() + split->itemCount(), merged[1].statistics->itemCount());
  // A merged layer counts no records: what the split takes away stops at 0.
  EXPECT_EQ(merged[1].statistics->directoryPackageCount(), 0u);
  EXPECT_EQ(combined[2].statistics->directoryPackageCount(), 0u);
  EXPECT_EQ(combined[2].statistics->logicalData() + split->logicalData(), merged[1].statistics->logicalData());

  // Every rewritten or new session record is marked; the untouched newest layer is not.
  EXPECT_TRUE(combined[0].reorganised && combined[1].reorganised && combined[2].reorganised);
  EXPECT_FALSE(combined[3].reorganised);
  EXPECT_GT(combined[0].generation, merged[0].generation);
  EXPECT_GT(combined[2].generation, merged[1].generation);

  EXPECT_EQ(spanOf(newDisk), (std::set<size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(spanOf(oldDisk).empty());
  expectRecallsAs(volumeItem(kAlice, true), {3, 4, 5, 6});
  EXPECT_FALSE(volumeItem(kAlice, false));
  expectVerifies();
}

// Owners that follow one another: the earlier owner's layers show the later owner, whose
// identity their session records list; no layer is split.
TEST_F(CombineCommandTest, OwnersFollowingOneAnotherBecomeTheLaterOwner) {
  ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(2, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(3, kBob, false));
  const auto before = layerViews();
  ASSERT_EQ(before.size(), 3u);

  auto failure = combine({ownerItem(kBob), ownerItem(kAlice)});
  ASSERT_FALSE(failure) << failure->what();
  const auto after = layerViews();
  ASSERT_EQ(after.size(), 3u);
  for (size_t k = 0; k < after.size(); ++k) {
    SCOPED_TRACE("layer " + std::to_string(k + 1));
    EXPECT_EQ(after[k].session, before[k].session);
    EXPECT_EQ(after[k].owners, std::set<uint32_t>{2});
    EXPECT_EQ(after[k].reorganised, k < 2);
  }
  EXPECT_EQ(spanOf(ownerItem(kBob)), (std::set<size_t>{0, 1, 2}));
  EXPECT_TRUE(spanOf(ownerItem(kAlice)).empty());
  const auto volume = volumeItem(kBob, false);
  ASSERT_TRUE(volume);
  EXPECT_EQ(spanOf(volume), (std::set<size_t>{0, 1, 2}));
  expectRecallsAs(volume, {1, 2, 3});
  expectVerifies();
}

// Requests the checks refuse: nothing changes, down to the bytes of the index files.
TEST_F(CombineCommandTest, RefusedRequestsChangeNothing) {
  if (!hasOtherVolume_) GTEST_SKIP() << "no second file system at /dev/shm";
  ASSERT_NO_FATAL_FAILURE(captureState(1, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(2, kAlice, true));
  ASSERT_NO_FATAL_FAILURE(captureState(3, kAlice, false));
  ASSERT_NO_FATAL_FAILURE(captureState(4, kBob, true));
  const auto oldDisk = volumeItem(kAlice, false);
  const auto newDisk = volumeItem(kAlice, true);
  const auto bobDisk = volumeItem(kBob, true);
  ASSERT_TRUE(oldDisk && newDisk && bobDisk);
  const auto before = indexFiles();

  struct Refusal {
    const char* name;
    std::vector<FullyQualifiedIdentifierRef> items;
    std::string reason;
  };
  const std::vector<Refusal> refusals = {
      {"one item", {oldDisk}, CombineCommand::reasonForCheckCode(1)},
      {"a folder", {oldDisk->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue("sub")), newDisk},
       CombineCommand::reasonForCheckCode(2)},
      {"an owner and a volume", {ownerItem(kAlice), newDisk}, CombineCommand::reasonForCheckCode(3)},
      {"volumes of two owners", {oldDisk, bobDisk}, CombineCommand::reasonForCheckCode(4)},
      {"overlapping volumes", {oldDisk, newDisk}, CombineCommand::kOverlapReason},
      {"a volume no layer holds", {newDisk, ownersVolume(kAlice, "Ghost")}, "No layer holds "},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto failure = combine(refusal.items);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_EQ(failure->reason().substr(0, refusal.reason.size()), refusal.reason) << failure->reason();
    EXPECT_TRUE(before == indexFiles());
  }
  expectRecallsAs(oldDisk, {1, 1, 3});
  EXPECT_EQ(recalled(newDisk, 2), states_.at(2));
  expectVerifies();
}

}  // namespace
}  // namespace kavrell
