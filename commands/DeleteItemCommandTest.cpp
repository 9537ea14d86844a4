// The erase command on archives the capture command filled: erased items are gone from
// every layer while everything else recalls as before, the folders above them count
// only what they still hold, layers left empty go, refused requests change nothing, and
// a later compaction takes the erased data out of the data file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "commands/CompactCommand.h"
#include "commands/testing/EraseFixture.h"

namespace kavrell {
namespace {

using testing::SampleTree;

constexpr const char* kContentMarker = "KAVRELL-ERASED-CONTENT-4X";

class DeleteItemCommandTest : public testing::EraseTest {
 protected:
  // Three layers: "a" changed in the second, "folder" gains a file in the second, "f"
  // added in the third; "folder/b" (which holds the marker) and "keep" never change.
  void captureThreeLayers() {
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    std::string marked = SampleTree::patternBytes(200000, 2);
    for (size_t at = 500; at + 64 < marked.size(); at += 30000) marked.replace(at, strlen(kContentMarker), kContentMarker);
    write("a", 30000, 1);
    std::filesystem::create_directories(at("folder/sub"));
    SampleTree::writeFile(at("folder/b"), marked);
    write("folder/sub/c", 9000, 3);
    write("keep/k", 7000, 4);
    captureState(1);
    write("a", 31000, 5);
    write("folder/e", 6000, 6);
    captureState(2);
    write("f", 3000, 7);
    captureState(3);
    keepCopy(archive(), "captured");
  }
  void restoreCaptured() {
    std::filesystem::remove_all(archive());
    keepCopy(place_.at("captured"), "archive.varnia");
  }
  bool markerInDataFile() const {
    return archiveFiles()["repository.data"].find(kContentMarker) != std::string::npos;
  }
  // Every file of the archive with its bytes and its modification time: what a refused
  // request must leave exactly as it was.
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> untouchedState() const {
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
    for (const auto& [name, bytes] : archiveFiles())
      state[name] = {bytes, std::filesystem::last_write_time(archive() + "/" + name)};
    return state;
  }
  uint32_t generationOfLayer(size_t index) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    const uint32_t generation = package->layerSet()->layerAtIndex(index)->sessionID().generation();
    package->close();
    return generation;
  }
};

// Each row: erased from every layer that held it, the rest of each layer as captured,
// sizes true all the way up, the garbage mark set.
TEST_F(DeleteItemCommandTest, ErasedItemsLeaveEveryLayerAndTheFoldersAboveCountTheRest) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  struct Case {
    const char* name;
    std::vector<std::string> items;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a file inherited by later layers", {"folder/b"}, "Deleted b from layer 1"},
      {"a file changed in a later layer", {"a"}, "Deleted a from layer 2"},
      {"a folder", {"folder"}, "Deleted folder from layer 2"},
      {"a deep folder", {"folder/sub"}, "Deleted sub from layer 1"},
      {"a folder and a file inside it", {"folder/b", "folder"}, "Delete 2 items"},
      {"two files of different folders", {"folder/sub/c", "keep/k"}, "Deleted 2 items from layer 1"},
  };
  const uint32_t captured = generationOfLayer(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restoreCaptured();
    const size_t from = log_.logger()->text().size();
    auto failure = erasePaths(c.items);
    ASSERT_FALSE(failure) << failure->what();
    EXPECT_NE(log_.logger()->text().find(c.logged, from), std::string::npos) << log_.logger()->text().substr(from);
    ASSERT_NO_FATAL_FAILURE(
        expectLayersRecallAs({stateWithout(1, c.items), stateWithout(2, c.items), stateWithout(3, c.items)}, c.name));
    // Every row erases something the first layer holds: its session is renewed.
    EXPECT_GT(generationOfLayer(0), captured);
    expectVerifiesWithTrueSizes(c.name);
  }
}

TEST_F(DeleteItemCommandTest, CompactionAfterTheEraseTakesTheItemsDataOut) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_TRUE(markerInDataFile());
  auto failure = erasePaths({"folder/b"});
  ASSERT_FALSE(failure) << failure->what();
  auto compact = CompactCommand::make();
  compact->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  failure = runToEnd(compact);
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_FALSE(markerInDataFile());
  ASSERT_NO_FATAL_FAILURE(expectLayersRecallAs(
      {stateWithout(1, {"folder/b"}), stateWithout(2, {"folder/b"}), stateWithout(3, {"folder/b"})}, "compacted"));
  expectVerifiesWithTrueSizes("compacted");
}

// A layer whose only item is erased goes; the layer after it gets a new generation of
// its session even though nothing was erased from it. Erasing the owner empties all.
TEST_F(DeleteItemCommandTest, EmptiedLayersAreDroppedAndTheNextLayerIsRenewed) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  write("one/x", 4000, 1);
  write("two/y", 5000, 2);
  ASSERT_FALSE(capture({at("one")}));
  write("two/y", 5100, 3);
  ASSERT_FALSE(capture({at("two")}));
  keepCopy(source(), "state-2");
  ASSERT_EQ(layerFacts().size(), 2u);
  const uint32_t before = generationOfLayer(1);

  auto failure = erasePaths({"one"});
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(logHas("Deleted layer 1"));
  ASSERT_EQ(layerFacts().size(), 1u);
  EXPECT_GT(generationOfLayer(0), before);
  const std::string recalled = place_.at("recalled-two");
  std::filesystem::create_directories(recalled);
  ASSERT_FALSE(recall(recalled, {at("two")}));
  expectSameTree(place_.at("state-2") + "/two", recalled + "/two", "the layer kept");
  expectVerifiesWithTrueSizes("after the first layer went");

  failure = erase(archive(), {item("")});
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(layerFacts().size(), 0u);
  expectVerifiesWithTrueSizes("without layers");
}

TEST_F(DeleteItemCommandTest, AnItemNoLayerHoldsIsRefusedBeforeAnythingChanges) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  const auto before = untouchedState();
  const std::vector<std::vector<std::string>> requests = {{"nothing-here"}, {"folder/b", "folder/nothing-here"}};
  for (const auto& request : requests) {
    auto failure = erasePaths(request);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_NE(failure->reason().find(DeleteItemCommand::kItemNotInArchive), std::string::npos) << failure->reason();
    EXPECT_NE(failure->reason().find("nothing-here"), std::string::npos) << failure->reason();
  }
  const auto after = untouchedState();
  EXPECT_TRUE(before == after);
  ASSERT_NO_FATAL_FAILURE(expectLayersRecallAs({place_.at("state-1"), place_.at("state-2"), place_.at("state-3")}, "refused"));
}

}  // namespace
}  // namespace kavrell
