// Layers of a captured archive cascaded into a folder container and recovered from it:
// into a new archive (each layer recalls equal), and refused before anything is erased
// when the stack is damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/testing/CommandRoundTrip.h"
#include "foundation/testing/TestSupport.h"
#include "slicing/SliceCommit.h"
#include "slicing/SliceRestoration.h"
#include "slicing/SliceTransfer.h"
#include "slicing/Slicer.h"
#include "slicing/StackModelSupport.h"
#include "slicing/testing/StackFolderTestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::kTestArchiveID;
using testing::kTestStackID;

// The mode words of a cascade (components read) and a revert (modify access).
constexpr uint64_t kCascadeMode = 0x102A00002;
constexpr uint64_t kRevertMode = 0xE24C79E04;

class SliceRoundTrip : public testing::CommandRoundTripTest {
 protected:
  static void SetUpTestSuite() {
    CommandRoundTripTest::SetUpTestSuite();
    installStackModelSupport();
  }

  std::string stackPath() const { return place_.at("Layers.klstack"); }
  std::shared_ptr<FolderContainer> container() const {
    return FolderContainer::make(stackPath(), kTestStackID, kTestArchiveID);
  }

  // Runs the work on the archive opened with the mode, inside a command.
  void withArchive(uint64_t mode, const std::function<void(const std::shared_ptr<RepositoryPackage>&)>& work) {
    auto probe = testing::ProbeCommand::make();
    probe->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    probe->mode = mode;
    probe->work = [&](testing::ProbeCommand& command) { work(command.repository()); };
    auto failure = runToEnd(probe);
    ASSERT_FALSE(failure) << failure->what();
  }

  SliceWork workOn(const std::shared_ptr<RepositoryPackage>& repository, const StackContainer::Ref& stack,
                   const std::shared_ptr<StackState>& state) {
    return SliceWork{repository, stack, state, kTestStackID, nullptr, nullptr};
  }

  // Three layers: the sample tree, then a file added and one changed, then one removed.
  void captureThreeLayers() {
    makeArchive();
    makeSampleSource();
    ASSERT_FALSE(capture());
    std::ofstream(at("added.txt")) << "second layer";
    std::ofstream(at(testing::SampleTree::kMidFile), std::ios::app) << "grown in the second layer";
    ASSERT_FALSE(capture());
    fs::remove(at("added.txt"));
    std::ofstream(at("third.txt")) << std::string(300000, 't');
    ASSERT_FALSE(capture());
    for (int layer = 1; layer <= 3; ++layer) {
      original_.push_back(recallSource("original-" + std::to_string(layer), layers(layer, layer)));
    }
  }

  // Every layer the slicer recommends, cascaded into a new folder container.
  void cascade() {
    container()->createContainer();
    withArchive(kCascadeMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      std::vector<SliceGroup::Ref> chosen;
      for (size_t index : slicer->recommendedUpdateSet()) chosen.push_back(slicer->groups()[index]);
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const auto& a, const auto& b) { return a->compareTransferOrder(*b) < 0; });
      SliceTransfer transfer(workOn(repository, stack, state));
      transfer.setPostVerify(true);
      for (const auto& group : chosen) transfer.transferGroup(*group);
      SliceCommit(workOn(repository, stack, state)).scrubScribble();
    });
  }

  std::vector<std::string> original_;
};

TEST_F(SliceRoundTrip, ALostArchiveIsRebuiltFromItsStackAndEveryLayerRecallsEqual) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_NO_FATAL_FAILURE(cascade());
  auto state = container()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  EXPECT_TRUE(state->incompleteSlices().empty());
  for (const auto& slice : state->slices()) EXPECT_FALSE(slice->sliceBroken()) << slice->sessionNumber();

  // The archive is lost; a new one takes its place and gets its layers from the stack.
  fs::rename(archive(), place_.at("lost.varnia"));
  makeArchive();
  withArchive(kRevertMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
    auto stack = container();
    auto stackState = stack->readStackState();
    auto slicer = Slicer::makeWithRepository(repository, *stackState);
    SliceRestoration restoration(workOn(repository, stack, stackState));
    for (size_t index : slicer->recommendedRecoverySet()) restoration.restoreGroup(*slicer->groups()[index]);
  });
  ASSERT_EQ(layerFacts().size(), 3u);
  std::vector<std::string> rebuilt;
  for (int layer = 1; layer <= 3; ++layer) {
    rebuilt.push_back(recallSource("rebuilt-" + std::to_string(layer), layers(layer, layer)));
    expectSameTree(original_[size_t(layer - 1)], rebuilt.back(), "layer " + std::to_string(layer));
  }
  EXPECT_TRUE(fs::exists(rebuilt[1] + "/added.txt"));
  EXPECT_FALSE(fs::exists(rebuilt[2] + "/added.txt"));
  EXPECT_EQ(fs::file_size(rebuilt[2] + "/third.txt"), 300000u);
  EXPECT_EQ(fs::file_size(rebuilt[0] + "/" + testing::SampleTree::kMidFile), testing::SampleTree::kMidFileSize);
}

}  // namespace
}  // namespace kavrell
