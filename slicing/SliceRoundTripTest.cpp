// Layers of a captured archive cascaded into a folder container and recovered from it:
// into a new archive (each layer recalls equal), and refused before anything is erased
// when the stack is damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/testing/CommandRoundTrip.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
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

  using ArchiveWork = std::function<void(const std::shared_ptr<RepositoryPackage>&)>;
  // Runs the work on the archive opened with the mode, inside a command; the exception
  // the command ended with, if any.
  std::optional<KLException> onArchive(uint64_t mode, const ArchiveWork& work) {
    auto probe = testing::ProbeCommand::make();
    probe->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    probe->mode = mode;
    probe->work = [&](testing::ProbeCommand& command) { work(command.repository()); };
    return runToEnd(probe);
  }
  void withArchive(uint64_t mode, const ArchiveWork& work) {
    auto failure = onArchive(mode, work);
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

  // Every layer the slicer recommends, cascaded into the folder container (made when
  // missing); the exception it ended with, if any. `around` runs the transfers.
  std::optional<KLException> cascade(const std::function<void(const std::function<void()>&)>& around =
                                         [](const std::function<void()>& transfers) { transfers(); }) {
    if (!fs::exists(stackPath())) container()->createContainer();
    return onArchive(kCascadeMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      std::vector<SliceGroup::Ref> chosen;
      for (size_t index : slicer->recommendedUpdateSet()) chosen.push_back(slicer->groups()[index]);
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const auto& a, const auto& b) { return a->compareTransferOrder(*b) < 0; });
      SliceTransfer transfer(workOn(repository, stack, state));
      transfer.setPostVerify(true);
      around([&] {
        for (const auto& group : chosen) transfer.transferGroup(*group);
      });
      SliceCommit(workOn(repository, stack, state)).scrubScribble();
    });
  }

  // The stack's slice folders, as a new command finds them.
  size_t sliceFolderCount(bool scribble) {
    return container()->sliceFoldersPassingTest([&](uint32_t, bool s) { return s == scribble; }).size();
  }

  // The largest part file of a slice folder.
  std::string largestPart(const std::string& folder) {
    std::string largest;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() != ".data") continue;
      if (largest.empty() || entry.file_size() > fs::file_size(largest)) largest = entry.path();
    }
    return largest;
  }

  std::vector<std::string> original_;
};

TEST_F(SliceRoundTrip, ALostArchiveIsRebuiltFromItsStackAndEveryLayerRecallsEqual) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_FALSE(cascade());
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

TEST_F(SliceRoundTrip, ADamagedSliceIsRefusedBeforeTheArchiveIsTouched) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_FALSE(cascade());
  const uint32_t session = container()->readStackState()->slices()[1]->sessionNumber();
  const std::string folder = stackPath() + "/" + StackContainer::sliceFolderNameForSession(session);
  // The largest part holds data the archive still has; the second holds the folders.
  const std::string dataPart = largestPart(folder);
  const std::string folderPart = folder + "/000/01.data";
  ASSERT_FALSE(dataPart.empty());
  ASSERT_NE(dataPart, folderPart);
  testing::DataRecordCounts recordsBefore;
  int64_t unhashedBefore = 0;
  dataRecords(recordsBefore, unhashedBefore);

  auto shortened = [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); };
  auto flipped = [](std::string bytes) {
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string part;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"a data part one byte short", dataPart, shortened},
      {"a flipped byte in a data part", dataPart, flipped},
      {"a flipped byte in the folders' part", folderPart, flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string intact = ::kavrell::testing::readFile(c.part);
    std::ofstream(c.part, std::ios::binary | std::ios::trunc) << c.damage(intact);
    // A revert of the second layer over the archive's own copy of it.
    auto failure = onArchive(kRevertMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      for (const auto& group : slicer->groups()) {
        for (const auto& slice : group->downstreamSlices()) {
          if (slice->sessionNumber() == session) SliceRestoration(workOn(repository, stack, state)).restoreGroup(*group);
        }
      }
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Data) << failure->what();
    testing::DataRecordCounts recordsAfter;
    int64_t unhashedAfter = 0;
    dataRecords(recordsAfter, unhashedAfter);
    EXPECT_EQ(recordsAfter, recordsBefore);
    ASSERT_EQ(layerFacts().size(), 3u);
    for (int layer = 1; layer <= 3; ++layer) {
      expectSameTree(original_[size_t(layer - 1)], recallSource("after-" + std::to_string(layer), layers(layer, layer)),
                     "layer " + std::to_string(layer));
    }
    std::ofstream(c.part, std::ios::binary | std::ios::trunc) << intact;
  }
}

TEST_F(SliceRoundTrip, FullStorageRemovesTheSliceBeingWrittenAndTheNextCascadeStartsOver) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  for (int err : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(err);
    auto failure = cascade([&](const std::function<void()>& transfers) {
      FaultyFileCalls faulty;
      faulty.failWritesFrom(3, err);
      ScopedFileCalls installed(faulty);
      transfers();
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "container storage full") << failure->what();
    EXPECT_EQ(sliceFolderCount(true), 0u);
    EXPECT_EQ(sliceFolderCount(false), 0u);
  }
  ASSERT_FALSE(cascade());
  auto state = container()->readStackState();
  EXPECT_EQ(state->slices().size(), 3u);
  for (const auto& slice : state->slices()) container()->validateSlice(*slice);
}

}  // namespace
}  // namespace kavrell
