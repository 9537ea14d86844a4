// The name search over real archives: seeded random histories captured by the built
// `kavrell` program, searched in every mode and case over several layer ranges and
// compared with a brute-force search of the same composite; then the scanner driving a
// data model: final counts, restarts on range, navigation and criteria changes, and no
// stale hand-over after a cancel or a restart.
#include "desktop/browser/model/SearchScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchResultTables.h"
#include "desktop/browser/model/SearchWalk.h"
#include "desktop/browser/model/testing/RandomHistory.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "platform/Dispatch.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

using testing::ProgramRun;
using testing::RandomHistory;
using testing::RandomHistoryShape;

// ---- Walking a composite plainly ----

std::string nameOf(const LayerNodeRef& node) { return node->name().value_or(""); }

std::vector<LayerContainerNodeRef> subcontainersOf(const LayerContainerNodeRef& node) {
  node->resolvedDetails();  // gives a composite folder its subnodes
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

// The captured folder in a composite, found by its name breadth first.
LayerContainerNodeRef folderNamed(const LayerContainerNodeRef& root, const std::string& name) {
  std::vector<LayerContainerNodeRef> level = {root};
  while (!level.empty()) {
    std::vector<LayerContainerNodeRef> next;
    for (const auto& node : level) {
      for (const auto& sub : subcontainersOf(node)) {
        if (nameOf(sub) == name) return sub;
        next.push_back(sub);
      }
    }
    level = std::move(next);
  }
  return nullptr;
}

std::string pathOf(const LayerContainerNodeRef& node) {
  auto identifier = node->fullyQualifiedIdentifier();
  return identifier ? identifier->compositePath() : "(top)";
}

// ---- The brute-force search ----

// The search words are ASCII and hold neither "e" nor "s", so no name's non-ASCII
// letter (accented, "ß", CJK) can match them in any case folding: ASCII lowering is the
// whole of case-insensitive matching here.
const std::vector<std::string> kSearches = {"ka", "Rin", "do ma", "zu Q", "ix nu KA", "zz"};

struct BruteSearch {
  std::string text;
  int32_t mode = 0;
  bool caseSensitive = false;
  bool showInvisible = false;

  std::string folded(std::string s) const {
    if (!caseSensitive) {
      for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  }
  bool contains(const std::string& name, const std::string& word) const {
    return folded(name).find(folded(word)) != std::string::npos;
  }
  bool matches(const std::string& name) const {
    std::istringstream in(text);
    const std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    auto found = [&](const std::string& w) { return contains(name, w); };
    switch (mode) {
      case 0:
        return contains(name, text);
      case 1:
        return std::all_of(words.begin(), words.end(), found);
      default:
        return std::any_of(words.begin(), words.end(), found);
    }
  }
  bool visible(const std::string& name) const { return showInvisible || name.empty() || name[0] != '.'; }

  // Whether the container is shown and holds a match: its own name, a visible file's,
  // or a shown sub-container that holds one. (The histories hold no packages and
  // nothing excluded.)
  bool holdsMatch(const LayerContainerNodeRef& node) const {
    const std::string name = node->displayName().value_or("");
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
  // The visible matching items below a shown container, through shown folders.
  int64_t matchesBelow(const LayerContainerNodeRef& node) const {
    int64_t count = 0;
    for (const auto& file : fileNamesOf(node)) count += visible(file) && matches(file);
    for (const auto& sub : subcontainersOf(node)) {
      if (visible(nameOf(sub))) count += matches(nameOf(sub)) + matchesBelow(sub);
    }
    return count;
  }

  std::string describe() const {
    return "\"" + text + "\" mode " + std::to_string(mode) + (caseSensitive ? " case-sensitive" : "") +
           (showInvisible ? " with invisible items" : "");
  }
};

void applySearch(RepositoryViewCriteria& criteria, const BruteSearch& search) {
  criteria.setSearchMode(search.mode);
  criteria.setSearchCaseSensitive(search.caseSensitive);
  criteria.setShowInvisibleItems(search.showInvisible);
  criteria.setSearchString(search.text);
}

std::shared_ptr<RepositoryViewCriteria> criteriaFor(const BruteSearch& search) {
  auto criteria = std::make_shared<RepositoryViewCriteria>();
  applySearch(*criteria, search);
  return criteria;
}

using ExpectedResults = std::vector<std::pair<LayerContainerNodeRef, SearchResultTables::Result>>;

// What a finished walk from `node` leaves in the tables for it and everything below.
void expectedResults(const BruteSearch& search, const LayerContainerNodeRef& node, bool belowDead,
                     ExpectedResults& out) {
  const bool hot = !belowDead && search.holdsMatch(node);
  out.emplace_back(node, hot ? SearchResultTables::kHot : SearchResultTables::kDead);
  for (const auto& sub : subcontainersOf(node)) expectedResults(search, sub, !hot, out);
}

// ---- Archives ----

struct HistoryArchive {
  explicit HistoryArchive(uint32_t seed) : history(run, shape(seed)) {
    package = testing::openArchiveForBrowsing(history.archive());
  }
  ~HistoryArchive() {
    if (package && package->isOpen()) package->close();
  }
  static RandomHistoryShape shape(uint32_t seed) {
    RandomHistoryShape shape;
    shape.seed = seed;
    return shape;
  }
  std::string treeName() const { return RandomHistory::leafName(history.tree()); }
  std::shared_ptr<LayerRoot> composite(int64_t first, int64_t last, bool deleted) const {
    return package->layerSet()->compositeLayersFrom(first, last, deleted);
  }

  ProgramRun run;
  RandomHistory history;
  RepositoryPackage::Ref package;
};

struct Range {
  int64_t first, last;
  bool deleted;
};

const std::vector<uint32_t> kSeeds = {101, 202, 303};
const std::vector<Range> kRanges = {{0, 3, false}, {0, 3, true}, {1, 2, false}, {2, 2, true}, {0, 0, false}};

class SearchWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }
  static void TearDownTestSuite() { archives_.clear(); }

  // Made on first use: ctest runs each test in a process of its own.
  static const HistoryArchive& archive(uint32_t seed) {
    auto& made = archives_[seed];
    if (!made) made = std::make_unique<HistoryArchive>(seed);
    return *made;
  }

  using SearchBlock = std::function<void(const std::string& where, const LayerContainerNodeRef& tree,
                                         const BruteSearch& search)>;
  // Every search of the table over every range of every archive.
  static void forEverySearch(const SearchBlock& block) {
    for (uint32_t seed : kSeeds) {
      for (const auto& range : kRanges) {
        auto tree = folderNamed(archive(seed).composite(range.first, range.last, range.deleted),
                                archive(seed).treeName());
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

  static std::map<uint32_t, std::unique_ptr<HistoryArchive>> archives_;
};
std::map<uint32_t, std::unique_ptr<HistoryArchive>> SearchWalkTest::archives_;

// Hot and dead containers as the brute force finds them; every settled container handed
// over once, a hot one after its parent.
TEST_F(SearchWalkTest, ResultsAgreeWithABruteForceSearch) {
  uint64_t hotSeen = 0, deadSeen = 0;
  forEverySearch([&](const std::string& where, const LayerContainerNodeRef& tree, const BruteSearch& search) {
    auto criteria = criteriaFor(search);
    std::vector<uint64_t> lists;
    SearchResultTables tables([&](uint64_t number) { lists.push_back(number); });
    tables.reHash();
    const SearchWalk::Answer answer = SearchWalk(*criteria, tables).searchFromRoot(tree);

    ExpectedResults expected;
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
  // The table of searches finds plenty of both.
  EXPECT_GT(hotSeen, 1000u);
  EXPECT_GT(deadSeen, 1000u);
}

TEST_F(SearchWalkTest, AWalkCutShortKeepsOnlyTrueResults) {
  // Whatever the walk settled before it was stopped is right: nothing below the
  // container where it stopped is recorded dead by mistake.
  const HistoryArchive& archive = SearchWalkTest::archive(kSeeds[0]);
  auto tree = folderNamed(archive.composite(0, 3, true), archive.treeName());
  ASSERT_TRUE(tree);
  for (const auto& text : kSearches) {
    const BruteSearch search{text, 2, false, false};
    ExpectedResults expected;
    expectedResults(search, tree, false, expected);
    for (size_t allowed : {size_t(1), size_t(3), expected.size() / 2}) {
      auto criteria = criteriaFor(search);
      SearchResultTables tables({});
      tables.reHash();
      size_t calls = 0;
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

TEST_F(SearchWalkTest, FromTheCompositesTopThroughOwnersVolumesAndPathFolders) {
  // The owner, volume and path folders above the captured folder are searched too,
  // by the names they show.
  const HistoryArchive& archive = SearchWalkTest::archive(kSeeds[0]);
  auto top = archive.composite(0, 3, false);
  for (const auto& text : kSearches) {
    const BruteSearch search{text, 2, false, false};
    auto criteria = criteriaFor(search);
    SearchResultTables tables({});
    tables.reHash();
    SearchWalk(*criteria, tables).searchFromRoot(top);
    ExpectedResults expected;
    expectedResults(search, top, false, expected);
    for (const auto& [node, result] : expected) {
      EXPECT_EQ(tables.searchResultForNode(node), result) << search.describe() << " at " << pathOf(node);
    }
  }
}

TEST_F(SearchWalkTest, TablesWithoutTablesRecordNothing) {
  const HistoryArchive& archive = SearchWalkTest::archive(kSeeds[0]);
  auto tree = folderNamed(archive.composite(0, 3, false), archive.treeName());
  ASSERT_TRUE(tree);
  bool scheduled = false;
  SearchResultTables tables([&](uint64_t) { scheduled = true; });
  auto criteria = criteriaFor({"ka", 0, false, false});
  SearchWalk(*criteria, tables).searchFromRoot(tree);
  EXPECT_EQ(tables.searchResultForNode(tree), SearchResultTables::kUnknown);
  EXPECT_FALSE(scheduled);
  // After a pass, clearing forgets everything, and so does a fresh start.
  tables.reHash();
  SearchWalk(*criteria, tables).searchFromRoot(tree);
  EXPECT_NE(tables.searchResultForNode(tree), SearchResultTables::kUnknown);
  tables.reHash();
  EXPECT_EQ(tables.searchResultForNode(tree), SearchResultTables::kUnknown);
  SearchWalk(*criteria, tables).searchFromRoot(tree);
  tables.clearHash();
  EXPECT_EQ(tables.searchResultForNode(tree), SearchResultTables::kUnknown);
}

// ---- The scanner driving a data model ----

// A window's model over one archive, browsing the captured folder, everything below it
// loaded. The test thread is the main thread; it drains the main queue by hand.
class SearchScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    archive_ = std::make_unique<HistoryArchive>(kSeeds[1]);
  }
  static void TearDownTestSuite() { archive_.reset(); }

  void SetUp() override {
    criteria_ = std::make_shared<RepositoryViewCriteria>();
    model_ = BrowserDataModel::make(criteria_);
    // As the window does: the model hears the criteria's changes before the scanner,
    // which the model makes later.
    criteriaObserver_ = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria_.get()),
        [model = std::weak_ptr<BrowserDataModel>(model_)](const Notification& n) {
          if (auto strong = model.lock()) strong->viewCriteriaDidChangeNotification(n);
        });
    model_->didOpenRepository(archive_->package);
    searchObserver_ = model_->notificationCenter()->addObserver(
        BrowserDataModel::kSearchDidUpdateNotification, model_->notificationObject(), [this](const Notification& n) {
          for (const auto& [key, value] : n.userInfo) events_.push_back(key);
        });
    browse(archive_->treeName());
  }
  void TearDown() override {
    model_->notificationCenter()->removeObserver(searchObserver_);
    model_->willCloseRepository();
    NotificationCenter::defaultCenter().removeObserver(criteriaObserver_);
    drainMainQueue();
    model_.reset();
  }

  // Browses the folder of that name (breadth first in the model's composite) and loads
  // every container below it.
  void browse(const std::string& name) {
    auto node = folderNamed(model_->compositeNode(), name);
    ASSERT_TRUE(node) << name;
    model_->setItemBrowserRootToNodeID(node->fullyQualifiedIdentifier());
    loadEverything();
  }
  void loadEverything() {
    std::function<void(ItemBrowserContainer&)> load = [&](ItemBrowserContainer& container) {
      container.loadChildrenWaiting(std::chrono::seconds(120));
      waitFor([&] { return container.childLoadState() == ItemBrowserContainer::kLoaded; }, "children loaded");
      for (const auto& child : container.dirNodes()) {
        if (auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child)) load(*sub);
      }
    };
    if (auto root = model_->itemBrowserRoot()) load(*root);
  }

  // Drains the main queue until the condition holds; a generous limit against hangs only.
  void waitFor(const std::function<bool()>& condition, const char* what) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      drainMainQueue();
      if (condition()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "gave up waiting for " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int count(const std::string& event) const { return int(std::count(events_.begin(), events_.end(), event)); }
  // Every pass that started has been told exhausted, and no (re)start is pending.
  void waitForSearchToSettle() {
    waitFor(
        [&] {
          auto scanner = model_->searchScanner();
          const long state = scanner->state();
          drainMainQueue();
          return state == SearchScanner::kSearching && count("started") > 0 && count("started") == count("exhausted");
        },
        "the search to settle");
  }
  void search(const BruteSearch& search) {
    if (!search.text.empty()) model_->searchScanner();  // as the window asks first
    applySearch(*criteria_, search);
    settleQuietly();
  }
  // Waits, without running the main queue, until the thread has taken the latest
  // (re)start and settled every container below the browsed one; then runs the queue
  // until the search is told exhausted. The whole walk then reaches the model in one
  // hand-over, so the final counts do not depend on how the thread and the main queue
  // happened to interleave.
  void settleQuietly() {
    auto scanner = model_->searchScanner();
    std::vector<LayerContainerNodeRef> containers;
    std::function<void(const LayerContainerNodeRef&)> collect = [&](const LayerContainerNodeRef& node) {
      containers.push_back(node);
      for (const auto& sub : subcontainersOf(node)) collect(sub);
    };
    collect(root()->layerContainerNode());
    waitWithoutDraining([&] {
      if (scanner->state() != SearchScanner::kSearching) return false;
      return std::all_of(containers.begin(), containers.end(), [&](const LayerContainerNodeRef& node) {
        return scanner->searchResultForNode(node) != SearchScanner::kUnknown;
      });
    });
    waitForSearchToSettle();
  }
  void restartQuietly() {
    model_->searchScanner()->startSearch();
    settleQuietly();
  }

  // The same without running the main queue: whatever the scanner hands over waits.
  void applySearchWithoutDraining(const BruteSearch& search) {
    model_->searchScanner();
    applySearch(*criteria_, search);
  }
  void waitWithoutDraining(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "gave up waiting for the search thread";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<ItemBrowserContainer> root() const { return model_->itemBrowserRoot(); }

  // Every loaded container below the root: hot or dead as the brute force says, final
  // counts of visible matches, and the name states of the visible nodes.
  void expectResultsOf(const BruteSearch& search, const std::string& where) {
    std::function<void(ItemBrowserContainer&, bool)> check = [&](ItemBrowserContainer& container, bool belowDead) {
      auto node = container.layerContainerNode();
      const bool hot = !belowDead && search.holdsMatch(node);
      const std::string at = where + " at " + pathOf(node);
      EXPECT_EQ(container.containerSearchState(),
                hot ? ItemBrowserContainer::kHoldsMatches : ItemBrowserContainer::kHoldsNone)
          << at;
      const int64_t hits = hot ? -search.matchesBelow(node) : 0;
      EXPECT_EQ(container.searchHits(), hits) << at;
      EXPECT_EQ(container.displaySearchHits(), hits == 0 ? "none" : std::to_string(-hits)) << at;
      EXPECT_EQ(container.searchProgress(), 1.0) << at;
      // The shown children of a folder that holds matches tell theirs by name. (Below a
      // folder that holds none, every node reads "does not match" once that is known.)
      for (const auto& child : hot ? container.loadedChildNodes() : std::vector<ItemBrowserNode::Ref>()) {
        EXPECT_EQ(child->searchState(), search.matches(child->name()) ? ItemBrowserNode::kNameMatches
                                                                      : ItemBrowserNode::kNameDoesNotMatch)
            << at << "/" << child->name();
      }
      for (const auto& child : container.dirNodes()) {
        if (auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child)) check(*sub, !hot);
      }
    };
    ASSERT_TRUE(root());
    check(*root(), false);
  }
  // Every loaded node of the item root is back to "not searching".
  void expectNoSearchStates() {
    root()->performBlock([](ItemBrowserNode& node) {
      EXPECT_EQ(node.searchState(), ItemBrowserNode::kNotSearching) << node.name();
      if (auto* container = dynamic_cast<ItemBrowserContainer*>(&node)) {
        EXPECT_EQ(container->containerSearchState(), ItemBrowserContainer::kContainerNotSearching) << node.name();
      }
    });
  }

  static std::unique_ptr<HistoryArchive> archive_;
  std::shared_ptr<RepositoryViewCriteria> criteria_;
  std::shared_ptr<BrowserDataModel> model_;
  NotificationCenter::Observer criteriaObserver_ = 0;
  NotificationCenter::Observer searchObserver_ = 0;
  std::vector<std::string> events_;
};
std::unique_ptr<HistoryArchive> SearchScannerTest::archive_;

TEST_F(SearchScannerTest, FinalCountsAgreeWithABruteForceSearch) {
  // Each change of the criteria restarts the search that runs.
  for (const auto& text : kSearches) {
    for (int32_t mode : {0, 1, 2}) {
      for (bool caseSensitive : {false, true}) {
        const BruteSearch brute{text, mode, caseSensitive, false};
        search(brute);
        expectResultsOf(brute, brute.describe());
        if (HasFailure()) return;
      }
    }
  }
}

// Counts that reach the main thread out of order: a folder and a grandchild two levels
// below it are queued together, and the grandchild's new count changes the folder in
// between only once the first pass has updated the folder. The folder still ends with
// the sum of what lies below it.
TEST_F(SearchScannerTest, AFolderUpdatedBeforeItsChildStillTakesInTheChildsCount) {
  const BruteSearch brute{"ka", 2, false, false};
  search(brute);
  expectResultsOf(brute, "before");
  using Container = std::shared_ptr<ItemBrowserContainer>;
  auto hotChildOf = [](const Container& container) -> Container {
    for (const auto& child : container->dirNodes()) {
      auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child);
      if (sub && sub->searchHits() < 0) return sub;
    }
    return nullptr;
  };
  Container top, middle, bottom;
  std::function<bool(const Container&)> find = [&](const Container& container) {
    if (container->searchHits() >= 0) return false;
    for (const auto& child : container->dirNodes()) {
      auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child);
      if (!sub) continue;
      if (auto grandchild = hotChildOf(sub); grandchild && sub->searchHits() < 0) {
        top = container, middle = sub, bottom = grandchild;
        return true;
      }
      if (find(sub)) return true;
    }
    return false;
  };
  find(root());
  ASSERT_TRUE(bottom) << "the history holds no three folders deep that each hold a match";
  const int64_t topHits = top->searchHits();
  for (const auto& container : {top, middle, bottom}) container->setSearchHits(0);

  model_->queueSearchProgressForContainer(bottom);
  model_->queueSearchProgressForContainer(top);
  drainMainQueue();
  EXPECT_EQ(top->searchHits(), topHits);
  expectResultsOf(brute, "after");
}

TEST_F(SearchScannerTest, ShowingOnlyMatchesHidesWhatHoldsNone) {
  criteria_->setShowOnlyHot(true);
  const BruteSearch brute{"ka", 2, false, false};
  search(brute);
  expectResultsOf(brute, "showing only matches");
  // Each shown folder shows the items that match and the folders that hold a match.
  std::function<void(ItemBrowserContainer&)> check = [&](ItemBrowserContainer& container) {
    std::set<std::string> shown, expected;
    for (const auto& child : container.loadedChildNodes()) shown.insert(child->name());
    auto node = container.layerContainerNode();
    for (const auto& file : fileNamesOf(node)) {
      if (brute.visible(file) && brute.matches(file)) expected.insert(file);
    }
    for (const auto& sub : subcontainersOf(node)) {
      if (brute.holdsMatch(sub)) expected.insert(nameOf(sub));
    }
    EXPECT_EQ(shown, expected) << pathOf(node);
    for (const auto& child : container.loadedChildNodes()) {
      if (auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child)) check(*sub);
    }
  };
  check(*root());
  EXPECT_FALSE(root()->loadedChildNodes().empty());
}

TEST_F(SearchScannerTest, ShowingInvisibleItemsRestartsAndHidingThemDoesNot) {
  BruteSearch brute{"ka", 2, false, false};
  search(brute);
  const int started = count("started");

  criteria_->setShowInvisibleItems(true);
  settleQuietly();
  EXPECT_EQ(count("started"), started + 1);
  brute.showInvisible = true;
  expectResultsOf(brute, "with invisible items");

  // Hiding them again asks for no new walk.
  criteria_->setShowInvisibleItems(false);
  EXPECT_EQ(model_->searchScanner()->state(), SearchScanner::kSearching);
  drainMainQueue();
  EXPECT_EQ(count("started"), started + 1);
}

TEST_F(SearchScannerTest, ARangeChangeSearchesTheNewComposite) {
  const BruteSearch brute{"do ma", 2, false, false};
  search(brute);
  const int started = count("started");
  ASSERT_TRUE(model_->setFirstLayer(1, 2));
  waitForSearchToSettle();
  EXPECT_EQ(count("started"), started + 1);
  loadEverything();  // folders new to this range
  restartQuietly();
  // The composite of layers 1-2 decides now.
  auto tree = folderNamed(archive_->composite(1, 2, false), archive_->treeName());
  ASSERT_TRUE(tree);
  ASSERT_EQ(pathOf(root()->layerContainerNode()), pathOf(tree));
  expectResultsOf(brute, "layers 1-2");
}

TEST_F(SearchScannerTest, NavigatingSearchesTheNewFolder) {
  const BruteSearch brute{"ka", 2, false, false};
  search(brute);
  const int started = count("started");
  // The first sub-folder of the browsed one becomes the root.
  std::shared_ptr<ItemBrowserContainer> folder;
  for (const auto& child : root()->dirNodes()) {
    folder = std::dynamic_pointer_cast<ItemBrowserContainer>(child);
    if (folder) break;
  }
  ASSERT_TRUE(folder);
  browse(folder->name());
  waitForSearchToSettle();
  EXPECT_EQ(count("started"), started + 1);
  EXPECT_EQ(pathOf(root()->layerContainerNode()), pathOf(folder->layerContainerNode()));
  restartQuietly();
  expectResultsOf(brute, "in " + folder->name());
}

TEST_F(SearchScannerTest, ClearingTheSearchStopsItAndForgetsEveryState) {
  search({"ka", 2, false, false});
  ASSERT_EQ(root()->containerSearchState(), ItemBrowserContainer::kHoldsMatches);
  criteria_->setSearchString("");
  EXPECT_FALSE(model_->isSearching());
  waitFor([&] { return count("stopped") == 1; }, "stopped");
  waitFor([&] { return model_->searchScanner()->state() == SearchScanner::kIdle; }, "the thread to end");
  expectNoSearchStates();
  // The scanner stays for the next search, which starts a new thread.
  search({"Rin", 0, false, false});
  expectResultsOf({"Rin", 0, false, false}, "after a new search");
}

TEST_F(SearchScannerTest, ClosingOrFreeingTheModelWhileASearchRunsEndsIt) {
  // Closing waits for the search thread; a hang here is the fault (no time bound).
  for (int i = 0; i < 10; ++i) {
    applySearchWithoutDraining({i % 2 ? "ka" : "Rin", 2, false, false});
    model_->willCloseRepository();
    EXPECT_FALSE(model_->isSearching());
    drainMainQueue();
    model_->didOpenRepository(archive_->package);
    browse(archive_->treeName());
  }
  // A model freed while its search walks: the walk's hold on the model may be the last,
  // so the model (and the scanner) may go on the search thread itself.
  for (int i = 0; i < 30; ++i) {
    auto criteria = std::make_shared<RepositoryViewCriteria>();
    auto model = BrowserDataModel::make(criteria);
    model->didOpenRepository(archive_->package);
    model->searchScanner();
    criteria->setSearchString(i % 2 ? "ka" : "zz");
    model->searchScanner()->startSearch();
    model.reset();
    drainMainQueue();
  }
}

// Hand-overs still queued on the main thread when the search is cancelled or replaced
// must not touch the containers: a restarted search's results would otherwise be reset
// by its own late "started", and a cancelled search's would outlive it.
TEST_F(SearchScannerTest, QueuedHandOversOfAnEndedWalkAreDropped) {
  const auto treeNode = root()->layerContainerNode();
  auto scanner = model_->searchScanner();
  std::vector<ObservationToken> watches;
  bool staleStateSeen = false;
  root()->containersPerformBlock([&](ItemBrowserContainer& container) {
    watches.push_back(container.observe("containerSearchState", [&, c = &container](const KeyValueChange&) {
      const int32_t state = c->containerSearchState();
      if (state == ItemBrowserContainer::kHoldsMatches) staleStateSeen = true;
    }));
  });

  // A search that finds something, left to walk without the main queue running...
  applySearchWithoutDraining({"ka", 2, false, false});
  waitWithoutDraining([&] { return scanner->searchResultForNode(treeNode) == SearchScanner::kHot; });
  // ...is replaced by one that finds nothing; its walk ends with the root recorded dead.
  criteria_->setSearchString("zz");
  waitWithoutDraining([&] { return scanner->searchResultForNode(treeNode) == SearchScanner::kDead; });
  waitForSearchToSettle();
  EXPECT_FALSE(staleStateSeen) << "a hit of the replaced search reached a container";
  expectResultsOf({"zz", 2, false, false}, "after the restart");

  // Cancelled with its hand-overs still queued: nothing of it is applied.
  staleStateSeen = false;
  applySearchWithoutDraining({"Rin", 2, false, false});
  waitWithoutDraining([&] { return scanner->searchResultForNode(treeNode) == SearchScanner::kHot; });
  criteria_->setSearchString("");
  waitFor([&] { return count("stopped") == 1; }, "stopped");
  EXPECT_FALSE(staleStateSeen) << "a hit of the cancelled search reached a container";
  expectNoSearchStates();
}

}  // namespace
}  // namespace kavrell
