// The delete-slices command on a folder stack and on an S3 stack of the local test
// server: the selections it refuses (the stack unchanged), the last slices deleted with
// the archive's cached state following the container, a cancel between the renames, a
// stack with an unreadable slice folder refused, and a stack that after all that takes a
// new cascade and rebuilds a lost archive whose every layer recalls equal.
#include "slicing/DeleteSliceCommand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "slicing/SliceCommit.h"
#include "slicing/VerifyStackCommand.h"
#include "slicing/testing/StackRecoveryFixture.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"
#include "slicing/testing/S3StackTestSupport.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::kStack;

enum class Kind { Folder, S3 };

class DeleteSliceTest : public testing::StackRecoveryFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::S3) {
      KAVRELL_SKIP_WITHOUT_S3RVER();
      server_ = std::make_unique<S3TestServer>();
    }
    StackRecoveryFixture::SetUp();
  }

  StackConfiguration::Ref makeConfiguration() {
    if (GetParam() == Kind::Folder) return defineStack();
    auto reference = RepositoryPathReference::referenceToPath(archive());
    archiveID_ = reference->repositoryUUID().value_or("");
    return testing::s3TestStackConfiguration(reference, kStack, "Layers", server_->endpoint());
  }

  // Four captured layers cascaded into a new stack: four slices.
  void makeStackOfFourLayers() {
    ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
    std::ofstream(at("fourth.txt")) << "fourth layer";
    ASSERT_NO_FATAL_FAILURE(captureWithPassword());
    original_.push_back(recallFrom(archive(), "original-4", 4));
    config_ = makeConfiguration();
    auto create = StackUtilityCommand::make();
    create->setConfiguration(config_);
    create->setSubCommand(StackUtilityCommand::kCreate);
    ASSERT_EQ(runToEnd(create), std::nullopt);
    connect(*config_, archive());
    ASSERT_NO_FATAL_FAILURE(cascade());
    ASSERT_EQ(sessions(*containerState()).size(), 4u);
  }

  void cascade() {
    auto command = cascadeOf(archive(), CascadeCommand::kToStack);
    auto failure = runToEnd(command);
    ASSERT_FALSE(failure) << failure->what();
  }

  std::shared_ptr<DeleteSliceCommand> deleteCommand(std::shared_ptr<LayerPicker> picker) {
    auto command = DeleteSliceCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setStack(std::string(kStack));
    if (picker) command->setLayerPicker(std::move(picker));
    return command;
  }

  static std::shared_ptr<LayerPicker> slices(std::initializer_list<uint64_t> positions) {
    IndexSet indexes;
    for (uint64_t position : positions) indexes.addIndex(position - 1);
    return layerIndexes(indexes);
  }

  StackState::Ref containerState() { return config_->makeContainer()->readStackState(); }
  StackState::Ref cachedState() {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRead);
    auto state = package->readStackStateForIdentifier(kStack);
    package->close();
    return state;
  }
  // Complete sessions, then each incomplete one negated.
  static std::vector<int64_t> sessions(const StackState& state) {
    std::vector<int64_t> numbers;
    for (const auto& slice : state.slices()) numbers.push_back(slice->sessionNumber());
    for (const auto& slice : state.incompleteSlices()) numbers.push_back(-int64_t(slice->sessionNumber()));
    return numbers;
  }
  // Every slice folder of the container by name.
  std::set<std::string> sliceFolders() {
    std::set<std::string> names;
    for (const auto& folder : config_->makeContainer()->sliceFoldersPassingTest([](uint32_t, bool) { return true; }))
      names.insert(folder->name());
    return names;
  }
  void expectCacheFollowsContainer() {
    auto cached = cachedState();
    ASSERT_TRUE(cached);
    auto container = containerState();
    EXPECT_EQ(sessions(*cached), sessions(*container));
    for (const auto& slice : container->slices()) {
      auto same = cached->sliceForSessionNumber(slice->sessionNumber());
      EXPECT_TRUE(same && same->isEqual(*slice)) << slice->sessionNumber();
    }
  }

  // The audit of the stack against the archive, records included.
  void expectAuditPasses() {
    auto audit = VerifyStackCommand::make();
    audit->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    audit->setStack(std::string(kStack));
    audit->setVerificationLevel(VerifyStackCommand::kVerifyData);
    auto failure = runToEnd(audit);
    EXPECT_FALSE(failure) << "audit: " << failure->what();
  }

  StackConfiguration::Ref config_;
  std::unique_ptr<S3TestServer> server_;
};

TEST_P(DeleteSliceTest, OnlyTheLastSlicesAreDeletedAndTheStackTakesTheNextCascade) {
  ASSERT_NO_FATAL_FAILURE(makeStackOfFourLayers());
  const std::set<std::string> before = sliceFolders();

  struct Refusal {
    const char* name;
    std::shared_ptr<LayerPicker> picker;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"no selection", nullptr, DeleteSliceCommand::kNothingSelected},
      {"2 and 4 of four", slices({2, 4}), DeleteSliceCommand::kNotContiguous},
      {"the first", slices({1}), DeleteSliceCommand::kNotLastSlices},
      {"the first two", slices({1, 2}), DeleteSliceCommand::kNotLastSlices},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto failure = runToEnd(deleteCommand(refusal.picker));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_STREQ(failure->reason().c_str(), refusal.reason);
    EXPECT_EQ(sliceFolders(), before);
  }

  // The single last slice, then the last two of three.
  ASSERT_EQ(runToEnd(deleteCommand(slices({4}))), std::nullopt);
  EXPECT_EQ(sessions(*containerState()).size(), 3u);
  expectCacheFollowsContainer();
  ASSERT_EQ(runToEnd(deleteCommand(slices({2, 3}))), std::nullopt);
  EXPECT_EQ(sliceFolders().size(), 1u);
  expectCacheFollowsContainer();
  // Only the first of two is refused as well.
  ASSERT_NO_FATAL_FAILURE(cascade());
  ASSERT_EQ(sessions(*containerState()).size(), 4u);
  auto lastTwo = runToEnd(deleteCommand(slices({3, 4})));
  ASSERT_FALSE(lastTwo) << lastTwo->description();
  auto first = runToEnd(deleteCommand(slices({1})));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason(), DeleteSliceCommand::kNotLastSlices);

  // The stack takes the next cascade whole, and rebuilds the lost archive.
  ASSERT_NO_FATAL_FAILURE(cascade());
  EXPECT_EQ(sessions(*containerState()).size(), 4u);
  expectCacheFollowsContainer();
  for (const auto& slice : containerState()->slices()) EXPECT_NO_THROW(config_->makeContainer()->validateSlice(*slice));
  recoverAndExpectEqualRecalls(*config_);
}

// A slice folder without its index cannot be read: nothing is deleted, nothing renamed.
TEST_P(DeleteSliceTest, AStackWithAnUnreadableSliceFolderIsRefusedUntouched) {
  if (GetParam() != Kind::Folder) GTEST_SKIP() << "damage is made in the folder";
  ASSERT_NO_FATAL_FAILURE(makeStackOfFourLayers());
  const std::string second = *std::next(sliceFolders().begin());
  fs::remove(stackPath() + "/" + second + "/slice.index");
  const std::set<std::string> before = sliceFolders();
  auto failure = runToEnd(deleteCommand(slices({4})));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), SliceCommit::kUnreadableSlices);
  EXPECT_NE(failure->description().find(second), std::string::npos) << failure->description();
  EXPECT_EQ(sliceFolders(), before);
}

// A cancel after two of three folders were staged leaves those two as scribble folders,
// the third untouched, and the record of the deletion; the cache says so. The next
// cascade finishes the deletion before it reads the stack and copies the three layers
// again: the stack audits whole and rebuilds the lost archive, every layer recalling
// equal.
TEST_P(DeleteSliceTest, ACancelAfterStagingTwoOfThreeIsFinishedByTheNextCascade) {
  if (GetParam() != Kind::Folder) GTEST_SKIP() << "an S3 stack stages nothing";
  ASSERT_NO_FATAL_FAILURE(makeStackOfFourLayers());
  auto command = deleteCommand(slices({2, 3, 4}));
  std::weak_ptr<DeleteSliceCommand> weak = command;
  command->setStagedHook([weak](size_t staged) {
    if (auto running = weak.lock(); running && staged == 2) running->cancelFrom(1);
  });
  auto failure = runToEnd(command);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  int scribble = 0;
  for (const std::string& name : sliceFolders()) scribble += name.find("_scribble") != std::string::npos;
  EXPECT_EQ(scribble, 2);
  EXPECT_TRUE(fs::exists(stackPath() + "/" + StackContainer::kDeletionFileName));
  EXPECT_EQ(sessions(*containerState()).size(), 4u);  // two complete, two incomplete
  expectCacheFollowsContainer();

  ASSERT_NO_FATAL_FAILURE(cascade());
  EXPECT_EQ(sessions(*containerState()).size(), 4u);
  for (const std::string& name : sliceFolders()) EXPECT_EQ(name.find("_scribble"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(stackPath() + "/" + StackContainer::kDeletionFileName));
  expectCacheFollowsContainer();
  expectAuditPasses();
  recoverAndExpectEqualRecalls(*config_);
}

// Slices renamed to their scribble names without a record of the deletion (as a deletion
// of an earlier version leaves them when cut short) pass for slices half written: the
// next cascade takes them up oldest first, so each names the one before it as its
// antecedent, and the stack audits whole.
TEST_P(DeleteSliceTest, StagedSlicesWithoutARecordAreTakenUpOldestFirst) {
  if (GetParam() != Kind::Folder) GTEST_SKIP() << "an S3 stack stages nothing";
  ASSERT_NO_FATAL_FAILURE(makeStackOfFourLayers());
  const std::vector<int64_t> before = sessions(*containerState());
  for (size_t slice : {3u, 2u}) {
    const std::string name = StackContainer::sliceFolderNameForSession(uint32_t(before[slice]));
    fs::rename(stackPath() + "/" + name, stackPath() + "/" + StackContainerItem::scribbleNameFromName(name));
  }
  ASSERT_NO_FATAL_FAILURE(cascade());
  EXPECT_EQ(sessions(*containerState()), before);
  for (const auto& slice : containerState()->slices()) EXPECT_FALSE(slice->sliceBroken()) << slice->sessionNumber();
  expectAuditPasses();
  recoverAndExpectEqualRecalls(*config_);
}

INSTANTIATE_TEST_SUITE_P(Stacks, DeleteSliceTest, ::testing::Values(Kind::Folder, Kind::S3),
                         [](const auto& info) { return info.param == Kind::Folder ? "Folder" : "S3"; });

}  // namespace
}  // namespace kavrell
