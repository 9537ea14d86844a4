// The merge and delete-layers commands on archives the capture command filled: merged
// runs recall as their newest layer did, the layers around them as before, deleted items
// stay only when deleted after the retention date, refused requests change nothing, and
// every archive verifies afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/SessionStatistics.h"
#include "commands/DeleteLayerCommand.h"
#include "commands/MergeCommand.h"
#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "processing/testing/SampleTree.h"

namespace kavrell {
namespace {

using testing::SampleTree;

// Fixture of the tests below. Each test captures a source tree state by state and keeps a copy of
// each state, then edits the archive and compares what is left with those copies or with listings
// read from the layers.
class LayerEditTest : public testing::CommandRoundTripTest {
 protected:
  // Creates the parent folders first, so a name may go through folders that do not exist yet or
  // that an earlier state removed.
  void write(const std::string& name, size_t size, uint32_t seed) {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    SampleTree::writeFile(at(name), SampleTree::patternBytes(size, seed));
  }
  // Captures the source and keeps a copy of it as "state-<n>".
  void captureState(int n) {
    // An ASSERT here leaves just this helper. The six-layer setup is therefore called inside
    // ASSERT_NO_FATAL_FAILURE, which ends the test when a capture within it failed.
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    keepCopy(source(), "state-" + std::to_string(n));
  }
  // Six layers: files changed, added and deleted between them, one folder removed, one
  // file never touched.
  void captureSixLayers() {
    // The tests count on this history: "c" exists in state 2 alone, "gone" disappears in state 3,
    // "folder/b" changes in state 2 and is deleted in state 5, and "keep/k" stays as the first
    // layer stored it.
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    write("a", 30000, 1);
    write("folder/b", 20000, 2);
    write("keep/k", 9000, 3);
    write("gone/x", 5000, 4);
    captureState(1);
    write("folder/b", 12000, 5);
    write("c", 7000, 6);
    captureState(2);
    std::filesystem::remove(at("c"));
    std::filesystem::remove_all(at("gone"));
    write("d", 4000, 7);
    write("folder2/e", 6000, 8);
    captureState(3);
    write("a", 31000, 9);
    captureState(4);
    write("d", 4500, 10);
    std::filesystem::remove(at("folder/b"));
    captureState(5);
    write("f", 3000, 11);
    captureState(6);
  }

  // Answers the failure that ended the command, or nothing when it ended well. A null picker is
  // not handed on, which leaves the command with whatever selection it has by itself.
  std::optional<KLException> merge(std::shared_ptr<LayerPicker> picker, std::optional<PlistDate> retention) {
    auto command = MergeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    if (picker) command->setLayerPicker(std::move(picker));
    command->setRetainDeletedItemsDate(retention);
    return runToEnd(command);
  }
  std::optional<KLException> deleteLayers(std::shared_ptr<LayerPicker> picker) {
    auto command = DeleteLayerCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setLayerPicker(std::move(picker));
    return runToEnd(command);
  }
  void expectVerifies() {
    auto verify = VerifyCommand::make();
    verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    // The message may dereference the failure because gtest evaluates what is streamed only when
    // the expectation does not hold, and that is when a failure is present.
    auto failure = runToEnd(verify);
    EXPECT_FALSE(failure) << failure->what();
  }
  // Layer k of the archive recalls as the state named.
  void expectLayersRecallAs(const std::vector<int>& states) {
    // Entry k of the states belongs to layer k + 1, recalled through the range 1 to k + 1. With
    // {1, 4, 5, 6}, layer 2 must equal "state-4". The number of layers in the archive is not
    // compared here; a caller that cares asserts it separately.
    for (size_t k = 0; k < states.size(); ++k) {
      expectSameTree(place_.at("state-" + std::to_string(states[k])),
                     recallSource("recalled", layers(1, int64_t(k + 1))),
                     "layer " + std::to_string(k + 1) + " as state " + std::to_string(states[k]));
    }
  }
  // Every file of the archive with its bytes and its modification time: what a request
  // that selects nothing or is refused must leave exactly as it was.
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> untouchedState() const {
    // The modification time is kept beside the bytes so that a file rewritten with the same
    // content still counts as touched.
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> state;
    for (const auto& [name, bytes] : archiveFiles())
      state[name] = {bytes, std::filesystem::last_write_time(archive() + "/" + name)};
    return state;
  }
  // Opens the archive for restoring, lends the package to the callback and closes it afterwards,
  // so the callback must copy out what it needs. An ASSERT that fails inside a callback returns
  // from the callback alone, and the package is still closed.
  void inspect(const std::function<void(const RepositoryPackage::Ref&)>& look) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    look(package);
    package->close();
  }
  uint16_t dataFlags() const {
    uint16_t flags = 0;
    inspect([&](const RepositoryPackage::Ref& package) { flags = package->packageStore()->dataFlags(); });
    return flags;
  }
  // Every item the composite of layers 1 ... k shows, for each k: files with their
  // length, folders with their size and the number of items in them.
  using Listing = std::map<std::string, std::string>;
  // Entry k is the composite of the layers with indexes 0 to k, that is, the whole tree as layer k
  // + 1 shows it. This makes listings from before and after a merge comparable although the number
  // of layers differs.
  std::vector<Listing> compositeListings() const {
    std::vector<Listing> listings;
    inspect([&](const RepositoryPackage::Ref& package) {
      auto layerSet = package->layerSet();
      for (size_t k = 0; k < layerSet->count(); ++k) {
        Listing listing;
        list(layerSet->compositeLayersFrom(0, int64_t(k), false), "", listing);
        listings.push_back(std::move(listing));
      }
    });
    return listings;
  }
  // Walks the tree depth first and fills the listing through a reference, since gtest's ASSERT
  // macros need a function that returns void. Folder keys end in a slash, so a file and a folder
  // of one name cannot overwrite each other.
  static void list(const std::shared_ptr<LayerContainerNode>& node, const std::string& path, Listing& listing) {
    auto details = node->resolvedDetails();
    uint64_t items = 0;
    // A node without details or without a file list adds no files, but its subnodes are still
    // walked below.
    if (auto files = details ? details->fileList() : nullptr) {
      for (const auto& entry : files->unorderedNodes()) {
        auto file = std::dynamic_pointer_cast<LayerFileInfo>(entry);
        ASSERT_TRUE(file);
        listing[path + "/" + file->name().value_or("?")] = "file " + std::to_string(file->totalLength());
        ++items;
      }
    }
    for (const auto& child : node->subnodes()->unorderedNodes()) {
      auto container = std::dynamic_pointer_cast<LayerContainerNode>(child);
      ASSERT_TRUE(container);
      list(container, path + "/" + child->name().value_or("?"), listing);
      ++items;
    }
    // The item count covers direct children only: two files and one subfolder give "3 items",
    // whatever the subfolder holds. The aggregate size is part of the text, so a merge that shows
    // the right names with a wrong folder size still fails the comparison.
    const bool folder = details && !details->isTransparent();
    listing[path + "/"] = (folder ? "folder of size " + std::to_string(details->aggregateSize()) : std::string("strut")) +
                          ", " + std::to_string(items) + " items";
  }
  bool recalledHas(const std::string& name, std::shared_ptr<LayerPicker> picker) {
    const std::string copy = recallSource("with-deleted", std::move(picker), true);
    // The check for an empty path matters: without it the name would be looked up at the root of
    // the file system, as "/c".
    return !copy.empty() && std::filesystem::exists(copy + "/" + name);
  }
};

TEST_F(LayerEditTest, MergedRunRecallsAsItsNewestLayerAndKeepsDeletedItemsOnlyAfterTheDate) {
  ASSERT_NO_FATAL_FAILURE(captureSixLayers());
  keepCopy(archive(), "archive-copy");
  struct Case {
    const char* name;
    std::optional<PlistDate> retention;
    bool keepsDeleted;
  };
  const auto now = std::chrono::system_clock::now();
  // The captures happen moments before the merge. A date one year back therefore precedes the
  // deletion of "c", which must be kept, while a date one day ahead follows it, and "c" must go.
  const std::vector<Case> cases = {
      {"retention date before the run", PlistDate(now - std::chrono::hours(24 * 365)), true},
      {"retention date after the run", PlistDate(now + std::chrono::hours(24)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case merged the archive, so each case starts from a fresh copy of the captured
    // one.
    std::filesystem::remove_all(archive());
    keepCopy(place_.at("archive-copy"), "archive.varnia");
    auto failure = merge(layers(2, 4), c.retention);
    ASSERT_FALSE(failure) << failure->what();
    // Three of the six layers become one, which leaves 6 - 2 = 4. Layer 2 now shows state 4, and
    // the former layers 5 and 6 move down to 3 and 4.
    ASSERT_EQ(layerFacts().size(), 4u);
    expectLayersRecallAs({1, 4, 5, 6});
    // "c" lived in layer 2 only and was deleted within the run.
    EXPECT_EQ(recalledHas("c", layers(2, 2)), c.keepsDeleted);
    // Even where the merged layer keeps "c" as a deleted item, a recall that does not ask for
    // deleted items must not bring it back.
    EXPECT_FALSE(std::filesystem::exists(recallSource("plain", layers(2, 2)) + "/c"));
    expectVerifies();
    inspect([](const RepositoryPackage::Ref& package) {
      // Indexes start at 0, so index 1 is the merged layer 2. Its statistics must be of the merged
      // kind and count the three layers it replaced.
      auto layer = package->layerSet()->layerAtIndex(1);
      auto statistics = std::dynamic_pointer_cast<const MergedStatistics>(layer->statistics());
      ASSERT_TRUE(statistics);
      EXPECT_EQ(statistics->layerCount(), 3u);
      EXPECT_TRUE(package->packageStore()->hasFlags(PackageStore::kDataFlagGarbageCollectionDue));
    });
  }
}

// Many sibling folders (past the sizes where lookups among them use sorted views), a
// deep branch, and folders that come, go and come back: after each merge every remaining
// layer shows the tree, the file lengths and the folder sizes it showed before.
TEST_F(LayerEditTest, MergedLayersShowTheSameTreesAsTheLayersTheyReplace) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  const std::string deep = "deep/a/b/c/d/e";
  auto sibling = [](int i) { return "wide/s" + std::to_string(i); };
  // Each sibling's file has its own length, 100 to 169, so a file listed under the wrong sibling
  // shows up in the comparison.
  for (int i = 0; i < 70; ++i) write(sibling(i) + "/f", 100 + size_t(i), uint32_t(i));
  write(deep + "/leaf", 5000, 100);
  write("top", 2000, 101);
  captureState(1);
  // Change n produces state n + 2. Sibling 3 and the branch below "deep/a/b" go in state 3 and
  // return in state 4, "top" is missing in states 4 and 5, and sibling 70 lives from state 2 to
  // state 4. The runs merged below thus begin and end at different points of these lives.
  const std::vector<std::function<void()>> changes = {
      [&] {
        for (int i = 0; i < 70; i += 7) write(sibling(i) + "/f", 300 + size_t(i), uint32_t(200 + i));
        write(sibling(70) + "/new", 900, 300);
      },
      [&] {
        std::filesystem::remove_all(at(sibling(3)));
        std::filesystem::remove_all(at("deep/a/b/c"));
        write("deep/a/x", 700, 301);
      },
      [&] {
        write(sibling(3) + "/back", 1200, 302);
        write(deep + "/leaf", 5100, 303);
        std::filesystem::remove(at("top"));
      },
      [&] {
        for (int i = 1; i < 70; i += 9) write(sibling(i) + "/g", 50 + size_t(i), uint32_t(400 + i));
        std::filesystem::remove_all(at(sibling(70)));
      },
      [&] { write("top", 2100, 500); },
  };
  for (size_t n = 0; n < changes.size(); ++n) {
    changes[n]();
    captureState(int(n) + 2);
  }
  keepCopy(archive(), "archive-copy");
  const std::vector<Listing> before = compositeListings();
  ASSERT_EQ(before.size(), 6u);

  struct Case {
    const char* name;
    int64_t first, last;  // 1-based
  };
  const std::vector<Case> cases = {
      {"a run in the middle", 2, 4}, {"the first layers", 1, 3}, {"the last layers", 4, 6}, {"every layer", 1, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(archive());
    keepCopy(place_.at("archive-copy"), "archive.varnia");
    auto failure = merge(layers(c.first, c.last), std::nullopt);
    ASSERT_FALSE(failure) << failure->what();
    // The listings before the run stay, those of the run shrink to its last one, and the later
    // ones follow. For layers 2 to 4 that is before[0], then before[3] to before[5]; for layers 1
    // to 6 it is before[5] alone.
    std::vector<Listing> expected(before.begin(), before.begin() + (c.first - 1));
    expected.insert(expected.end(), before.begin() + (c.last - 1), before.end());
    const std::vector<Listing> after = compositeListings();
    ASSERT_EQ(after.size(), expected.size());
    for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], expected[k]) << "layer " << k + 1;
    expectVerifies();
  }
}

TEST_F(LayerEditTest, TwoRunsMergeFromTheLastAndAMergedLayerMergesAgain) {
  ASSERT_NO_FATAL_FAILURE(captureSixLayers());
  // A range here is a first index, counted from 0, and a length: {4, 2} covers the indexes 4 and
  // 5.
  IndexSet runs;
  runs.addRange({1, 2});  // layers 2-3
  runs.addRange({4, 2});  // layers 5-6
  auto failure = merge(layerIndexes(runs), std::nullopt);
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(layerFacts().size(), 4u);
  expectLayersRecallAs({1, 3, 4, 6});
  // Layer 2 of this run is itself the product of the first merge. The run's newest layer shows
  // state 4, so that state and state 6 remain.
  failure = merge(layers(1, 3), std::nullopt);
  ASSERT_FALSE(failure) << failure->what();
  expectLayersRecallAs({4, 6});
  expectVerifies();
}

TEST_F(LayerEditTest, RefusedOrEmptyMergesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  write("a", 3000, 1);
  captureState(1);
  write("a", 3100, 2);
  captureState(2);
  // One snapshot serves all three requests, since none of them may change the archive.
  const auto before = untouchedState();

  auto failure = merge(layers(2, 2), std::nullopt);
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_TRUE(logHas("Merging layer 2 with itself; no action taken"));
  // The message for a single layer says "layer 2", so it does not match this text, which would
  // tell of a real merge.
  EXPECT_FALSE(logHas("Merging layers"));
  EXPECT_TRUE(untouchedState() == before) << "a run of one layer wrote to the archive";

  failure = merge(layerIndexes(IndexSet()), std::nullopt);
  EXPECT_FALSE(failure) << failure->what();
  EXPECT_TRUE(logHas("No layers to merge"));
  EXPECT_TRUE(untouchedState() == before) << "a selection of no layers wrote to the archive";

  // The archive has two layers, so the range reaches past the end. It must be refused as a whole,
  // not cut down to layer 2.
  failure = merge(layers(2, 5), std::nullopt);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Syntax);
  EXPECT_NE(failure->reason().find("past the last layer"), std::string::npos) << failure->reason();
  EXPECT_TRUE(untouchedState() == before) << "a refused merge wrote to the archive";

  EXPECT_EQ(layerFacts().size(), 2u);
  expectLayersRecallAs({1, 2});
}

TEST_F(LayerEditTest, DeletingTheLastTwoOfFiveLayersKeepsTheOthersWhole) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  for (int n = 1; n <= 5; ++n) {
    // Every state changes "a" and adds a file of its own, so no two states are alike and a layer
    // recalled as its neighbour would be noticed.
    write("a", 3000 + 100 * size_t(n), uint32_t(n));
    write("n" + std::to_string(n), 2000, uint32_t(10 + n));
    captureState(n);
  }
  const auto before = untouchedState();
  struct Refusal {
    std::shared_ptr<LayerPicker> picker;
    const char* reason;
  };
  IndexSet twoRuns;
  twoRuns.addRange({1, 1});
  twoRuns.addRange({3, 1});
  // In order: layers 2 and 4 with a gap between them, a range that stops short of layer 5, all
  // five layers, and no layer at all, which gets the same reason as the selection with a gap.
  const std::vector<Refusal> refusals = {
      {layerIndexes(twoRuns), DeleteLayerCommand::kSingleRangeOnly},
      {layers(3, 4), DeleteLayerCommand::kLastLayersOnly},
      {layers(1, 5), DeleteLayerCommand::kNotAllLayers},
      {layerIndexes(IndexSet()), DeleteLayerCommand::kSingleRangeOnly},
  };
  for (const auto& refusal : refusals) {
    auto failure = deleteLayers(refusal.picker);
    ASSERT_TRUE(failure) << refusal.reason;
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_EQ(failure->reason(), refusal.reason);
    EXPECT_TRUE(untouchedState() == before) << "a refused deletion wrote to the archive: " << refusal.reason;
  }

  // The refusals left the archive as captured, so the deletion that is allowed can run on it
  // without a fresh copy.
  auto failure = deleteLayers(layers(4, 5));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(logHas("Deleting layers 4 through 5"));
  ASSERT_EQ(layerFacts().size(), 3u);
  expectLayersRecallAs({1, 2, 3});
  EXPECT_TRUE(dataFlags() & PackageStore::kDataFlagGarbageCollectionDue);
  expectVerifies();
}

}  // namespace
}  // namespace kavrell
