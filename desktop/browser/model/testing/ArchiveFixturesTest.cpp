// The shared archives are what they claim: the sample history's items in each layer as
// the program lists them, and a random history whose captures saw every state the
// generator wrote, so that oracles built from its states can be trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/browser/model/testing/ArchiveListing.h"
#include "desktop/browser/model/testing/RandomHistory.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// The items of the captured folder in a listing, found by the folder's last name.
const std::vector<ListedItem>* treeFolder(const ArchiveListing& listing, const std::string& tree,
                                          const std::string& below = "") {
  for (const auto& [path, items] : listing.folders()) {
    // With below "/docs" the path must end in the tree's name and "/docs"; the first match in the
    // listing's order wins. The answer points into the listing's data, so callers keep the listing
    // in a named variable while they use it.
    if (path.size() >= tree.size() + below.size() && path.ends_with(tree + below)) return &items;
  }
  return nullptr;
}

const ListedItem* find(const std::vector<ListedItem>& items, const std::string& kind, const std::string& name) {
  for (const auto& item : items) {
    // The kind is part of the match because one name can change kind between layers, as "turn"
    // does in the sample.
    if (item.kind == kind && item.name == name) return &item;
  }
  return nullptr;
}

// Each case lists the layers first to last and looks for one item by kind and name. edit.txt is
// followed through its life: 3 bytes in layer 1, 15 once layer 2 is included, and gone with layer
// 3 unless deleted items are asked for, when it shows with its last size and marked.
TEST(ArchiveFixturesTest, SampleHistoryHoldsTheEditTheTurnAndTheDeletion) {
  ProgramRun run;
  SampleHistoryArchive sample(run);
  const std::string tree = std::filesystem::path(sample.tree()).filename().string();
  struct Case {
    int first, last;
    bool deleted;
    const char* kind;
    const char* folder;
    const char* name;
    int64_t size;  // -1: absent
    bool markedDeleted;
  };
  // "turn" is a folder in layer 1 and a 10-byte file by layer 2, so the folder must be missing
  // from 1-2 and may show again, marked, only with deleted items.
  const Case cases[] = {
      {1, 1, false, "file", "/docs", "edit.txt", 3, false},
      {1, 2, false, "file", "/docs", "edit.txt", 15, false},
      {1, 3, false, "file", "/docs", "edit.txt", -1, false},
      {1, 3, true, "file", "/docs", "edit.txt", 15, true},
      {1, 1, false, "directory", "", "turn", 6, false},
      {1, 2, false, "file", "", "turn", 10, false},
      {1, 2, false, "directory", "", "turn", -1, false},
      {1, 3, true, "directory", "", "turn", 6, true},
      {1, 3, false, "directory", "", "Thing.pkg", 7, false},
      {1, 3, false, "file", "", ".dotfile", 3, false},
      {1, 3, false, "directory", "", "skip", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last) + " " + c.folder + "/" + c.name);
    const ArchiveListing listing = ArchiveListing::ofArchive(run, sample.archive(), c.first, c.last, c.deleted, false);
    const auto* items = treeFolder(listing, tree, c.folder);
    ASSERT_NE(items, nullptr);
    const ListedItem* item = find(*items, c.kind, c.name);
    if (c.size < 0) {
      EXPECT_EQ(item, nullptr);
      continue;
    }
    // This has to stop the test on null, since the lines below read through the pointer.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->size, c.size);
    EXPECT_EQ(item->deleted, c.markedDeleted);
  }
  // The excluded folder shows only when asked for, marked.
  const ArchiveListing excluded = ArchiveListing::ofArchive(run, sample.archive(), 1, 3, false, true);
  const ListedItem* skip = find(*treeFolder(excluded, tree), "directory", "skip");
  ASSERT_NE(skip, nullptr);
  EXPECT_TRUE(skip->excluded);
}

// The state as the program lists it: relative path to (folder, size).
std::map<std::string, std::pair<bool, int64_t>> listedState(const ArchiveListing& listing, const std::string& tree) {
  std::map<std::string, std::pair<bool, int64_t>> state;
  std::string top;
  // Finds the captured folder itself as the shortest path ending in the tree's name; a folder of
  // the same name nested inside it has a longer path and cannot win.
  for (const auto& [path, items] : listing.folders()) {
    if (path.ends_with("/" + tree) && (top.empty() || path.size() < top.size())) top = path;
  }
  for (const auto& [path, items] : listing.folders()) {
    // The added slash keeps out a sibling whose name merely begins with the tree's, such as
    // "state2" beside "state".
    if (path != top && !path.starts_with(top + "/")) continue;
    // With top "/a/t", the path "/a/t/x" gives "x", and an item "f" listed there is keyed "x/f".
    // Items directly in top are keyed by their bare name.
    const std::string relative = path == top ? "" : path.substr(top.size() + 1);
    for (const auto& item : items) {
      const std::string at = relative.empty() ? item.name : relative + "/" + item.name;
      // Folders get size 0, as they do in the expected map. A file listed without a size becomes
      // -1, which no content length equals, so it shows up as a mismatch.
      state[at] = {item.kind != "file", item.kind == "file" ? item.size.value_or(-1) : 0};
    }
  }
  return state;
}

// Compares the generator's own state after each layer with what the program lists, so a missed
// change, a deleted item still listed or a wrong size fails.
TEST(ArchiveFixturesTest, RandomHistoryCapturesEveryStateItWrote) {
  ProgramRun run;
  const RandomHistoryShape shape{.seed = 7, .layers = 3, .items = 40, .changesPerLayer = 12};
  RandomHistory history(run, shape);
  ASSERT_EQ(history.states().size(), 3u);
  const std::string tree = std::filesystem::path(history.tree()).filename().string();
  for (size_t layer = 0; layer < history.states().size(); ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer + 1));
    std::map<std::string, std::pair<bool, int64_t>> expected;
    // Only the kind and the content's length are compared; an edit that keeps the length is not
    // told apart here.
    for (const auto& [path, item] : history.states()[layer]) expected[path] = {item.folder, item.folder ? 0 : int64_t(item.content.size())};
    // Layers count from 1 and states from 0, hence the + 1. The range starts at layer 1 each time,
    // because a state holds the whole tree and not just what one layer changed.
    const ArchiveListing listing = ArchiveListing::ofArchive(run, history.archive(), 1, int64_t(layer) + 1, false, false);
    EXPECT_EQ(listedState(listing, tree), expected);
  }
}

TEST(ArchiveFixturesTest, TheGeneratorRepeatsItselfForOneSeedAndChangesEachLayer) {
  const RandomHistoryShape shape{.seed = 3, .items = 60};
  // first and second start alike and must be advanced by the same calls in the same order;
  // otherwise the comparison of the changed states below would no longer test repeatability.
  std::mt19937 first(shape.seed), second(shape.seed), other(shape.seed + 1);
  const auto a = RandomHistory::initialState(first, shape);
  EXPECT_EQ(a, RandomHistory::initialState(second, shape));
  EXPECT_NE(a, RandomHistory::initialState(other, shape));
  EXPECT_GE(a.size(), 60u);
  const auto changed = RandomHistory::changedState(a, first, shape);
  EXPECT_NE(changed, a);
  EXPECT_EQ(changed, RandomHistory::changedState(a, second, shape));
  // A changed state must still be a tree: "a/b" needs an entry "a" that is a folder, so deleting a
  // folder or turning it into a file has to take its contents along.
  for (const auto& [path, item] : changed) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const auto parent = changed.find(path.substr(0, slash));
    ASSERT_NE(parent, changed.end()) << path;
    EXPECT_TRUE(parent->second.folder) << path;
    EXPECT_FALSE(RandomHistory::leafName(path).ends_with(" ")) << path;
  }
}

// The first writeState starts from an empty state and the second is told what the first left on
// disk. Reading the whole tree back catches items that should have gone as well as missing ones.
TEST(ArchiveFixturesTest, WritingAStateOverAnotherLeavesExactlyThatTree) {
  ProgramRun scratch;  // only for its folder
  const std::string root = scratch.at("state");
  std::filesystem::create_directories(root);
  const RandomHistoryShape shape{.seed = 11, .items = 50, .changesPerLayer = 30};
  std::mt19937 random(shape.seed);
  const auto before = RandomHistory::initialState(random, shape);
  const auto after = RandomHistory::changedState(before, random, shape);
  RandomHistory::writeState(root, {}, before, 0);
  RandomHistory::writeState(root, before, after, 1);
  RandomHistory::State onDisk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().string().substr(root.size() + 1);
    if (entry.is_directory()) {
      onDisk[relative] = {true, "", 0};
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      onDisk[relative] = {false, content.str(), 0};
    }
  }
  RandomHistory::State expected = after;
  // The files on disk carry no version number, so it is set to 0 on both sides, leaving kind and
  // content to be compared.
  for (auto& [path, item] : expected) item.version = 0;
  EXPECT_EQ(onDisk, expected);
}

}  // namespace
}  // namespace kavrell::testing
