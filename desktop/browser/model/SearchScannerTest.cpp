// The name search over real archives: seeded random trees captured twice by the built
// `kavrell` program (the second capture deletes and adds items), searched in every mode
// and case and compared with a brute-force search of the same composite.
#include "desktop/browser/model/SearchWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchResultTables.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;

// ---- A random tree on disk, captured twice ----

// Names are made of these pieces, so that searches for them hit some names and miss
// others, in both cases; a leading "." makes an item invisible.
const std::vector<std::string> kSyllables = {"ab", "Ab", "ba", "BA", "ca", "c", "b"};

class RandomTreeArchive {
 public:
  explicit RandomTreeArchive(uint32_t seed) : random_(seed) {
    registerLayerCatalog();
    const std::string tree = run_.at("tree");
    fs::create_directories(tree);
    fillFolder(tree, 0);
    capture();
    mutate(tree, 0);
    capture();
    package_ = RepositoryPackage::makeWithRepositoryPath(archive());
    package_->prepareWithMode(PreparationMode::kRestore);
  }
  ~RandomTreeArchive() {
    if (package_ && package_->isOpen()) package_->close();
  }

  std::string archive() const { return run_.at("archive.varnia"); }
  std::string treePath() const { return run_.at("tree"); }
  const RepositoryPackage::Ref& package() const { return package_; }
  std::shared_ptr<LayerRoot> composite(int64_t first, int64_t last, bool deleted) const {
    return package_->layerSet()->compositeLayersFrom(first, last, deleted);
  }

 private:
  void capture() {
    if (!created_) {
      ASSERT_TRUE(run_.run({"create", archive()}).exitedWith(0));
      created_ = true;
    }
    auto result = run_.run({"capture", archive(), treePath()});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
  }

  std::string randomName(const std::string& folder) {
    std::set<std::string>& used = usedNames_[folder];
    for (;;) {
      std::string name = chance(0.15) ? "." : "";
      const int pieces = 1 + int(random_() % 3);
      for (int i = 0; i < pieces; ++i) {
        if (i > 0 && chance(0.4)) name += " ";
        name += kSyllables[random_() % kSyllables.size()];
      }
      if (used.insert(name).second) return name;
    }
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  void addFile(const std::string& folder) {
    std::ofstream(folder + "/" + randomName(folder)) << "content";
  }
  void addFolder(const std::string& folder, int depth) {
    const std::string path = folder + "/" + randomName(folder);
    fs::create_directory(path);
    fillFolder(path, depth + 1);
  }
  void fillFolder(const std::string& folder, int depth) {
    const int files = int(random_() % 6);
    for (int i = 0; i < files; ++i) addFile(folder);
    if (depth >= 4) return;
    const int folders = depth == 0 ? 4 : int(random_() % 4);
    for (int i = 0; i < folders; ++i) addFolder(folder, depth);
  }
  // Deletes some items and adds others; a new item never takes a name used before in
  // its folder, so no item changes kind.
  void mutate(const std::string& folder, int depth) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      if (chance(0.12)) {
        fs::remove_all(entry);
      } else if (fs::is_directory(entry)) {
        mutate(entry.string(), depth + 1);
      }
    }
    if (chance(0.3)) addFile(folder);
    if (depth < 4 && chance(0.1)) addFolder(folder, depth);
  }

  std::mt19937 random_;
  std::map<std::string, std::set<std::string>> usedNames_;
  ProgramRun run_;
  bool created_ = false;
  RepositoryPackage::Ref package_;
};

// ---- Walking a composite plainly ----

std::string nameOf(const LayerNodeRef& node) { return node->name().value_or(""); }

std::vector<LayerContainerNodeRef> subcontainersOf(const LayerContainerNodeRef& node) {
  node->resolvedDetails();
  std::vector<LayerContainerNodeRef> containers;
  for (const auto& subnode : node->subnodes()->unorderedNodes()) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(subnode)) containers.push_back(container);
  }
  return containers;
}

std::vector<std::string> fileNamesOf(const LayerContainerNodeRef& node) {
  std::vector<std::string> names;
  auto details = node->resolvedDetails();
  auto files = details ? details->fileList() : nullptr;
  if (files) {
    for (const auto& file : files->unorderedNodes()) names.push_back(nameOf(file));
  }
  return names;
}

// The captured folder "tree" in a composite (found breadth first).
LayerContainerNodeRef treeNodeIn(const LayerContainerNodeRef& root) {
  std::vector<LayerContainerNodeRef> level = {root};
  while (!level.empty()) {
    std::vector<LayerContainerNodeRef> next;
    for (const auto& node : level) {
      for (const auto& sub : subcontainersOf(node)) {
        if (nameOf(sub) == "tree") return sub;
        next.push_back(sub);
      }
    }
    level = std::move(next);
  }
  return nullptr;
}

void forEachContainer(const LayerContainerNodeRef& node, const std::function<void(const LayerContainerNodeRef&)>& block) {
  block(node);
  for (const auto& sub : subcontainersOf(node)) forEachContainer(sub, block);
}

// ---- The brute-force search ----

struct BruteSearch {
  std::string text;
  int32_t mode = 0;
  bool caseSensitive = false;
  bool showInvisible = false;

  static std::string folded(std::string s, bool caseSensitive) {
    if (!caseSensitive) {
      for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  }
  bool contains(const std::string& name, const std::string& word) const {
    return folded(name, caseSensitive).find(folded(word, caseSensitive)) != std::string::npos;
  }
  bool matches(const std::string& name) const {
    std::istringstream words(text);
    std::vector<std::string> list{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    switch (mode) {
      case 0:
        return contains(name, text);
      case 1:
        return std::all_of(list.begin(), list.end(), [&](const std::string& w) { return contains(name, w); });
      default:
        return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return contains(name, w); });
    }
  }
  bool visible(const std::string& name) const { return showInvisible || name.empty() || name[0] != '.'; }

  // Whether the container is shown and holds a match: its own name, a visible file's,
  // or a shown sub-container that holds one. (The trees hold no packages and nothing
  // excluded.)
  bool holdsMatch(const LayerContainerNodeRef& node) const {
    const std::string name = nameOf(node);
    if (!visible(name)) return false;
    if (matches(name)) return true;
    for (const auto& file : fileNamesOf(node)) {
      if (visible(file) && matches(file)) return true;
    }
    for (const auto& sub : subcontainersOf(node)) {
      if (holdsMatch(sub)) return true;
    }
    return false;
  }

  std::string describe() const {
    return "\"" + text + "\" mode " + std::to_string(mode) + (caseSensitive ? " case-sensitive" : "") +
           (showInvisible ? " with invisible items" : "");
  }
};

std::shared_ptr<RepositoryViewCriteria> criteriaFor(const BruteSearch& search) {
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  criteria->setSearchString(search.text);
  criteria->setSearchMode(search.mode);
  criteria->setSearchCaseSensitive(search.caseSensitive);
  criteria->setShowInvisibleItems(search.showInvisible);
  return criteria;
}

// What a finished walk from `node` leaves in the tables for it and everything below.
void expectedResults(const BruteSearch& search, const LayerContainerNodeRef& node, bool belowDead,
                     std::vector<std::pair<LayerContainerNodeRef, SearchResultTables::Result>>& out) {
  const bool hot = !belowDead && search.holdsMatch(node);
  out.emplace_back(node, hot ? SearchResultTables::kHot : SearchResultTables::kDead);
  for (const auto& sub : subcontainersOf(node)) expectedResults(search, sub, !hot, out);
}

std::string pathOf(const LayerContainerNodeRef& node) {
  auto identifier = node->fullyQualifiedIdentifier();
  return identifier ? identifier->compositePath() : "(root)";
}

struct Range {
  int64_t first, last;
  bool deleted;
};

const std::vector<uint32_t> kSeeds = {101, 202, 303};
const std::vector<Range> kRanges = {{0, 0, false}, {1, 1, false}, {0, 1, false}, {0, 1, true}};
const std::vector<std::string> kSearches = {"ab", "a b", "BA c", "b cab", "ca .", "zz"};

class SearchWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (uint32_t seed : kSeeds) archives_[seed] = std::make_unique<RandomTreeArchive>(seed);
  }
  static void TearDownTestSuite() { archives_.clear(); }

  // Every search of the table over every range of every archive.
  static void forEverySearch(const std::function<void(const std::string& where, const LayerContainerNodeRef& tree,
                                                      const BruteSearch& search)>& block) {
    for (uint32_t seed : kSeeds) {
      for (const auto& range : kRanges) {
        auto composite = archives_[seed]->composite(range.first, range.last, range.deleted);
        auto tree = treeNodeIn(composite);
        ASSERT_TRUE(tree) << "seed " << seed;
        for (const auto& text : kSearches) {
          for (int32_t mode : {0, 1, 2}) {
            for (bool caseSensitive : {false, true}) {
              for (bool invisible : {false, true}) {
                const BruteSearch search{text, mode, caseSensitive, invisible};
                std::ostringstream where;
                where << "seed " << seed << ", layers " << range.first << "-" << range.last
                      << (range.deleted ? " with deleted items" : "") << ", " << search.describe();
                block(where.str(), tree, search);
                if (::testing::Test::HasFailure()) return;
              }
            }
          }
        }
      }
    }
  }

  static std::map<uint32_t, std::unique_ptr<RandomTreeArchive>> archives_;
};
std::map<uint32_t, std::unique_ptr<RandomTreeArchive>> SearchWalkTest::archives_;

TEST_F(SearchWalkTest, TheNewestCompositeHoldsTheTreeOnDisk) {
  for (uint32_t seed : kSeeds) {
    const RandomTreeArchive& archive = *archives_[seed];
    std::function<void(const LayerContainerNodeRef&, const fs::path&)> compare = [&](const LayerContainerNodeRef& node,
                                                                                    const fs::path& folder) {
      std::set<std::string> onDisk, inArchive;
      std::map<std::string, LayerContainerNodeRef> subfolders;
      for (const auto& entry : fs::directory_iterator(folder)) {
        onDisk.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
      }
      for (const auto& file : fileNamesOf(node)) inArchive.insert(file);
      for (const auto& sub : subcontainersOf(node)) {
        inArchive.insert(nameOf(sub) + "/");
        subfolders[nameOf(sub)] = sub;
      }
      ASSERT_EQ(inArchive, onDisk) << "seed " << seed << " at " << folder;
      for (const auto& [name, sub] : subfolders) compare(sub, folder / name);
    };
    auto tree = treeNodeIn(archive.composite(0, 1, false));
    ASSERT_TRUE(tree);
    compare(tree, archive.treePath());
  }
}

TEST_F(SearchWalkTest, HotAndDeadContainersAgreeWithABruteForceSearch) {
  uint64_t hotSeen = 0, deadSeen = 0;
  forEverySearch([&](const std::string& where, const LayerContainerNodeRef& tree, const BruteSearch& search) {
    auto criteria = criteriaFor(search);
    SearchResultTables tables({});
    tables.reHash();
    SearchWalk walk(*criteria, tables);
    const SearchWalk::Answer answer = walk.searchFromRoot(tree);

    std::vector<std::pair<LayerContainerNodeRef, SearchResultTables::Result>> expected;
    expectedResults(search, tree, false, expected);
    const bool treeHot = expected.front().second == SearchResultTables::kHot;
    EXPECT_EQ(answer, treeHot ? SearchWalk::kHoldsMatches : SearchWalk::kHoldsNone) << where;
    for (const auto& [node, result] : expected) {
      EXPECT_EQ(tables.searchResultForNode(node), result) << where << " at " << pathOf(node);
      (result == SearchResultTables::kHot ? hotSeen : deadSeen)++;
    }
    // A hit makes every container above the searched one hot, up to the composite's top.
    for (auto owner = tree->owner(); owner; owner = owner->owner()) {
      EXPECT_EQ(tables.searchResultForNode(owner), treeHot ? SearchResultTables::kHot : SearchResultTables::kUnknown)
          << where << " above the tree at " << pathOf(owner);
    }
  });
  // The table of searches finds plenty of both.
  EXPECT_GT(hotSeen, 1000u);
  EXPECT_GT(deadSeen, 1000u);
}

TEST_F(SearchWalkTest, SettledContainersAreHandedOverOnceEachParentsFirst) {
  forEverySearch([&](const std::string& where, const LayerContainerNodeRef& tree, const BruteSearch& search) {
    auto criteria = criteriaFor(search);
    std::vector<uint64_t> lists;
    SearchResultTables tables([&](uint64_t number) { lists.push_back(number); });
    tables.reHash();
    SearchWalk(*criteria, tables).searchFromRoot(tree);
    // Nothing was taken, so everything waits in the one list begun first.
    ASSERT_EQ(lists.size(), 1u) << where;
    auto posted = tables.takeProcessedNodes(lists.front());
    ASSERT_TRUE(posted) << where;
    EXPECT_FALSE(tables.takeProcessedNodes(lists.front())) << where;

    std::set<std::string> seen;
    for (const auto& node : *posted) {
      EXPECT_TRUE(seen.insert(pathOf(node)).second) << where << ": posted twice " << pathOf(node);
      auto owner = node->owner();
      if (owner && tables.searchResultForNode(node) == SearchResultTables::kHot) {
        EXPECT_TRUE(seen.count(pathOf(owner))) << where << ": " << pathOf(node) << " before its parent";
      }
    }
  });
}

TEST_F(SearchWalkTest, AWalkCutShortKeepsOnlyTrueResults) {
  // Whatever the walk settled before it was stopped is right; nothing below the
  // container where it stopped is recorded dead by mistake.
  auto tree = treeNodeIn(archives_[kSeeds[0]]->composite(0, 1, true));
  ASSERT_TRUE(tree);
  for (const auto& text : kSearches) {
    const BruteSearch search{text, 2, false, false};
    std::vector<std::pair<LayerContainerNodeRef, SearchResultTables::Result>> expected;
    expectedResults(search, tree, false, expected);
    int containers = 0;
    forEachContainer(tree, [&](const LayerContainerNodeRef&) { ++containers; });
    for (int allowed : {1, 3, containers / 2}) {
      auto criteria = criteriaFor(search);
      SearchResultTables tables({});
      tables.reHash();
      int calls = 0;
      SearchWalk walk(*criteria, tables, [&] { return ++calls <= allowed; });
      EXPECT_EQ(walk.searchFromRoot(tree), SearchWalk::kStopped) << search.describe() << " after " << allowed;
      for (const auto& [node, result] : expected) {
        const auto found = tables.searchResultForNode(node);
        if (found != SearchResultTables::kUnknown) {
          EXPECT_EQ(found, result) << search.describe() << " after " << allowed << " at " << pathOf(node);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavrell
