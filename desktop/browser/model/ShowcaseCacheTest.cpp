// The preview cache: which items are recalled and which get placards (the item limit,
// the running total against the cache limit, folders), how copies share subfolders and
// bursts, what is known again, which names get no copy, and how the ledger trims the
// oldest copies and deletes them without following links.
#include "desktop/browser/model/ShowcaseCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "desktop/browser/model/QuickLookSizeLimit.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/browser/model/ShowcaseLedger.h"
#include "desktop/browser/model/ShowcaseRoot.h"
#include "foundation/HumanReadableString.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/testing/TestSupport.h"
#include "platform/PreferencesStore.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::readFile;
using testing::writeFile;

// Shares of the free space are worked out from this number: the default cache limit, 0.05 of it,
// is 100 MB, and a stored 0.5 is 1,000 MB.
constexpr uint64_t kFreeBytes = 2'000'000'000;  // the stand-in volume's free space
// A decimal megabyte, the unit of the stored limits: a stored 250.5 means 250,500,000 bytes.
constexpr int64_t MB = 1'000'000;

// Limits over a fixed free space.
class FixedSpaceLimits : public QuickLookSizeLimits {
 public:
  using QuickLookSizeLimits::QuickLookSizeLimits;
  // Overriding this keeps limits that are a share of the free space independent of the disk the
  // test runs on.
  uint64_t freeBytes() const override { return kFreeBytes; }
};

// Resolves links, since the cache's environment asks for a temporary folder without them and the
// tests compare root paths as plain text. When realpath fails, the path comes back as it was.
std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : path;
}

// Builds the identity from two fixed leading parts and one part per path component: "Users/bob"
// gives Office, Data, Users, bob.
FullyQualifiedIdentifierRef identifierOf(const std::string& path) {
  PlistArray identifiers{PlistValue(std::string("Office")), PlistValue(std::string("Data"))};
  for (size_t start = 0; start <= path.size();) {
    // find answers npos after the last slash; min turns that into the path's length, so the last
    // component ends there and the next start, size + 1, ends the loop.
    const size_t slash = std::min(path.find('/', start), path.size());
    identifiers.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return FullyQualifiedIdentifier::makeWithIdentifierArray(identifiers);
}

// A file entry at path (folders joined by "/") captured in the layer session.
ShowcaseSubject fileAt(const std::string& path, int64_t size, uint32_t session = 1) {
  ShowcaseSubject subject;
  // For a path without a slash rfind answers npos, and npos + 1 wraps to 0, so "big" keeps its
  // whole name.
  subject.name = path.substr(path.rfind('/') + 1);
  subject.displayName = subject.name;
  subject.kind = "Document";
  subject.likeItemIdentifier = identifierOf(path);
  // The session number is appended to the path's identity, so the same path in sessions 4 and 5
  // has two data identities but one likeItemIdentifier.
  subject.dataItemIdentifier =
      subject.likeItemIdentifier->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue(static_cast<int64_t>(session)));
  subject.aggregateSize = size;
  subject.isFileEntry = true;
  subject.isFile = true;
  return subject;
}

// Starts from a file entry and takes away what makes it one. Without a data identity the folder is
// known per layer range, not across ranges.
ShowcaseSubject folderAt(const std::string& path, int64_t size) {
  ShowcaseSubject subject = fileAt(path, size);
  subject.kind = "Folder";
  subject.dataItemIdentifier = nullptr;
  subject.isFileEntry = false;
  subject.isFile = false;
  subject.isContainer = true;
  return subject;
}

// Collects display names, not the local file names, in the order of the items.
std::vector<std::string> names(const std::vector<ShowcaseItemRef>& items) {
  std::vector<std::string> result;
  for (const auto& item : items) result.push_back(item->displayName());
  return result;
}

// Makes the folder and answers its real path.
std::string madeFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  return realPathOf(path);
}

// A placard is an item whose content was generated here, as opposed to a copy that waits for a
// recall.
bool isPlacard(const ShowcaseItemRef& item) { return item->generated(); }

class ShowcaseCacheTest : public ::testing::Test {
 protected:
  // The initialisers build on each other: the temporary folder needs folder_, and the limits need
  // the preferences and the temporary folder. Members are initialised in the order they are
  // declared below, so that order has to be kept.
  ShowcaseCacheTest()
      : temporaryFolder_(madeFolder(folder_.at("tmp"))),
        preferences_(std::make_shared<WBUserPreferences>(
            std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder_.at("user"), folder_.at("local")}))),
        limits_(std::make_shared<FixedSpaceLimits>(preferences_, temporaryFolder_)),
        releaseQueue_(DispatchQueue::serial("ShowcaseTestRelease")) {
    // The ledger asks for the cache limit through a callback, so a limit changed during a test
    // counts at its next check. Its trim checks are queued here instead of being run after their
    // delay, which lets a test decide when they happen.
    ledger_ = ShowcaseLedger::make([this] { return limits_->cacheSizeLimit(); },
                                   [this](DispatchClock::duration delay, DispatchBlock block) {
                                     scheduledDelays_.push_back(delay);
                                     scheduled_.push_back(std::move(block));
                                   },
                                   releaseQueue_);
  }
  ~ShowcaseCacheTest() override {
    // Emptying the ledger first lets go of the copies it still holds while their folders exist;
    // only then are the roots removed. Both happen before the members, and with them folder_, are
    // destroyed.
    ledger_->appWillTerminate();
    ShowcaseRoot::removeRootsOfThisProcess();
  }


  // Caches made in one test share the ledger, the limits and the temporary folder; only the
  // placard templates can differ.
  std::unique_ptr<ShowcaseCache> makeCache(PlacardTemplateSource templates = ShowcasePlacards::builtInSource()) {
    ShowcaseCache::Environment environment;
    environment.temporaryFolder = temporaryFolder_;
    environment.limits = limits_;
    environment.ledger = ledger_;
    environment.templates = std::move(templates);
    return std::make_unique<ShowcaseCache>(std::move(environment));
  }
  // Takes effect without making a new cache, because the limits are read at each use.
  void setLimit(const char* key, double value) { preferences_->setDouble(value, key, QuickLookSizeLimits::kDomain); }
  // Runs the scheduled trim checks, then waits for the release of what they let go.
  void runScheduled() {
    while (!scheduled_.empty()) {
      // The block leaves the queue before it runs, so a check that schedules another one adds to a
      // consistent queue and the loop picks it up.
      auto block = std::move(scheduled_.front());
      scheduled_.pop_front();
      block();
    }
    // The queue is serial, so this empty block returns only after the releases queued before it
    // are done. Without it a test could look for a deleted file too early.
    releaseQueue_.sync([] {});
  }
  // Stands in for the recall: puts a file at the item's place and marks it recalled.
  static void recall(const ShowcaseItemRef& item, const std::string& content = "copy") {
    // The file is written before the item is marked, because a recalled item is weighed by what it
    // takes on disk.
    writeFile(item->url(), content);
    item->setRecalled(true);
  }

  testing::TemporaryFolder folder_{"showcase-test"};
  std::string temporaryFolder_;
  std::shared_ptr<WBUserPreferences> preferences_;
  std::shared_ptr<FixedSpaceLimits> limits_;
  DispatchQueue releaseQueue_;
  std::shared_ptr<ShowcaseLedger> ledger_;
  // Trim checks that wait for runScheduled, oldest first.
  std::deque<DispatchBlock> scheduled_;
  // Delays in the order they were asked for. runScheduled leaves them here, so index 0 stays the
  // first request of the test.
  std::vector<DispatchClock::duration> scheduledDelays_;
  // The visible range most requests use; tests pass another one to show what is known per range.
  const LayerRange range_{0, 3};
};

// Values below 1 are a share of the free space and values from 1 up are megabytes, for the
// fallback as well as the stored value. Exactly 1 is therefore 1 MB, not the whole volume, while
// 0.5 is half of 2,000,000,000 bytes.
TEST(QuickLookSizeLimitTest, StoredValuesCountMegabytesOrAShareOfTheFreeSpace) {
  struct Case {
    std::optional<double> stored;
    double fallback;
    int64_t expected;
  } cases[] = {
      {std::nullopt, 60, 60 * MB},   // the item limit's default
      {std::nullopt, 0.05, 100 * MB},  // the cache limit's default: 5 % of the free space
      {1, 0.05, MB},
      {0.5, 0.05, 1000 * MB},
      {250.5, 60, 250'500'000},
      {0, 60, 60 * MB},   // 0 and below mean the default
      {-4, 0.05, 100 * MB},
      {1e30, 60, INT64_MAX},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuickLookSizeLimit(c.stored, c.fallback, kFreeBytes), c.expected)
        << (c.stored ? std::to_string(*c.stored) : "none");
  }
}

// No limit may be kept from an earlier read: the same limits object has to answer differently
// after each change of the preferences.
TEST_F(ShowcaseCacheTest, LimitsAreReadFromThePreferencesAtEachUse) {
  EXPECT_EQ(limits_->itemSizeLimit(), 60 * MB);
  EXPECT_EQ(limits_->cacheSizeLimit(), 100 * MB);
  setLimit(QuickLookSizeLimits::kCacheSizeLimitKey, 0.5);
  setLimit(QuickLookSizeLimits::kItemSizeLimitKey, 1);
  EXPECT_EQ(limits_->cacheSizeLimit(), static_cast<int64_t>(kFreeBytes / 2));
  EXPECT_EQ(limits_->itemSizeLimit(), MB);
  // A value that is not a number counts as none, so the item limit returns from 1 MB to its
  // default of 60 MB.
  preferences_->setValue(PlistValue(std::string("lots")), QuickLookSizeLimits::kItemSizeLimitKey,
                         QuickLookSizeLimits::kDomain);
  EXPECT_EQ(limits_->itemSizeLimit(), 60 * MB);
}

TEST_F(ShowcaseCacheTest, TheRootIsAPrivateFolderInTheTemporaryFolder) {
  // A root a dead client left (nobody holds it locked) goes when the first cache starts.
  const std::string leftOver = temporaryFolder_ + "/KLShowcase.00c0ffee";
  // The leftover holds a subfolder with a file in it, so removing it has to work on a folder that
  // is not empty.
  std::filesystem::create_directories(leftOver + "/0");
  writeFile(leftOver + "/0/copy.txt", "old copy");
  auto cache = makeCache();
  EXPECT_FALSE(std::filesystem::exists(leftOver));
  const std::string root = cache->rootTempURL();
  EXPECT_EQ(root.substr(0, temporaryFolder_.size() + 1), temporaryFolder_ + "/");
  EXPECT_TRUE(testing::hexNamed(root.substr(temporaryFolder_.size() + 1), "KLShowcase.", ""));
  struct stat st {};
  // lstat does not follow links, so a link to a folder in the root's place would fail the check
  // below.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700 with nothing
  // added.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(cache->nextSubfolder(), root + "/0");
  // The first call took 0 and these nine take 1 to 9, so the eleventh call is number 10, written
  // "a".
  for (int i = 1; i < 10; ++i) cache->nextSubfolder();
  EXPECT_EQ(cache->nextSubfolder(), root + "/a");  // lower-case hexadecimal
  ASSERT_EQ(::lstat((root + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The item limit itself is still allowed: 60,000,000 bytes are recalled and 60,000,001 get a
// placard. Sizes of 0 and -1 count as within the limit.
TEST_F(ShowcaseCacheTest, ItemsOverTheItemLimitGetAPlacardThatShowsTheLimit) {
  auto cache = makeCache();
  struct Case {
    int64_t size;
    bool placard;
  } cases[] = {{60 * MB, false}, {60 * MB + 1, true}, {0, false}, {-1, false}};
  // Each case gets a session of its own. With one session the ledger would keep the first copy
  // alive, and the cache would answer the later cases with that known item whatever their size.
  uint32_t session = 1;
  for (const auto& c : cases) {
    auto items = cache->showcaseItemsForItems({fileAt("Users/bob/movie.mov", c.size, session++)}, range_,
                                              ShowcaseCache::kIntentPreview);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(isPlacard(items[0]), c.placard) << c.size;
    if (c.placard) {
      // A placard weighs nothing, so it does not use up the cache limit.
      EXPECT_EQ(items[0]->weight(), 0);
      // The placard's file is written with the request, so it can be previewed at once, without a
      // recall.
      EXPECT_EQ(items[0]->previewItemURL(), items[0]->url());
      const std::string html = readFile(items[0]->url());
      EXPECT_NE(html.find(stringWithReadableSize(60 * MB)), std::string::npos) << html;
      EXPECT_NE(html.find("movie.mov"), std::string::npos);
      // rfind from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(items[0]->localName().rfind("quick_look_item_too_large_", 0), 0u) << items[0]->localName();
      EXPECT_TRUE(ShowcaseCache::recallBurstsForItems(items).empty());
    } else {
      EXPECT_EQ(items[0]->localName(), "movie.mov");
      EXPECT_FALSE(items[0]->previewItemURL().has_value());  // until the recall
      EXPECT_EQ(ShowcaseCache::recallBurstsForItems(items).size(), 1u);
    }
  }
}

TEST_F(ShowcaseCacheTest, TheItemThatPassesTheCacheLimitIsRecalledAndTheOnesAfterItGetPlacards) {
  setLimit(QuickLookSizeLimits::kCacheSizeLimitKey, 1);  // 1,000,000 bytes
  auto cache = makeCache();
  // The total is compared before an item is added: 0 for one, 600,000 for two, then 1,200,000 for
  // three, which is over 1,000,000. From there on even the empty item four gets a placard.
  auto items = cache->showcaseItemsForItems({fileAt("a/one", 600'000), fileAt("a/two", 600'000),
                                             fileAt("a/three", 100), fileAt("a/four", 0)},
                                            range_, ShowcaseCache::kIntentPreview);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_FALSE(isPlacard(items[0]));
  EXPECT_FALSE(isPlacard(items[1]));  // the total was 600,000 before it
  EXPECT_TRUE(isPlacard(items[2]));
  EXPECT_TRUE(isPlacard(items[3]));
  // The placard names the limit that was passed, here the cache limit of 1 MB and not the item
  // limit.
  EXPECT_NE(readFile(items[2]->url()).find(stringWithReadableSize(MB)), std::string::npos);
  // A new request starts its own running total.
  auto again = cache->showcaseItemsForItems({fileAt("b/five", 600'000)}, range_, ShowcaseCache::kIntentPreview);
  EXPECT_FALSE(isPlacard(again[0]));
  // Opening makes no placards.
  auto opened = cache->showcaseItemsForItems({fileAt("c/big", 600 * MB), folderAt("c/folder", 10)}, range_,
                                             ShowcaseCache::kIntentOpen);
  // 600 MB is over both limits and the other item is a folder, yet opening recalls both.
  EXPECT_FALSE(isPlacard(opened[0]));
  EXPECT_FALSE(isPlacard(opened[1]));
  // An opened copy is meant to stay, so the ledger may not trim it.
  EXPECT_FALSE(opened[0]->disposable());
}

TEST_F(ShowcaseCacheTest, FoldersGetAContainerPlacardAndPackagesAreRecalled) {
  auto cache = makeCache();
  // A package is a container that is also a file. Setting isFile again is what separates it from
  // the two folders, so it is recalled instead of getting a placard.
  ShowcaseSubject package = folderAt("Apps/Tool.app", 5000);
  package.isFile = true;
  package.kind = "Application";
  auto items = cache->showcaseItemsForItems({folderAt("Users/bob", 2'500'000), folderAt("Users/empty", 0), package},
                                            range_, ShowcaseCache::kIntentPreview);
  ASSERT_EQ(items.size(), 3u);
  const std::string sized = readFile(items[0]->url());
  EXPECT_NE(sized.find("Folder, " + stringWithReadableSize(2'500'000)), std::string::npos) << sized;
  const std::string unsized = readFile(items[1]->url());
  EXPECT_NE(unsized.find("Folder"), std::string::npos);
  // For a folder of size 0 the size is left out of the text altogether: neither the placeholder
  // nor a written zero may remain.
  EXPECT_EQ(unsized.find("{SIZE}"), std::string::npos);
  EXPECT_EQ(unsized.find(stringWithReadableSize(0)), std::string::npos);
  EXPECT_FALSE(isPlacard(items[2]));
  auto bursts = ShowcaseCache::recallBurstsForItems(items);
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(names(bursts[0]), std::vector<std::string>{"Tool.app"});
}

TEST_F(ShowcaseCacheTest, SameNamesGoToNewSubfoldersAndEachSubfolderIsOneBurst) {
  auto cache = makeCache();
  const std::string root = cache->rootTempURL();
  auto items = cache->showcaseItemsForItems(
      {fileAt("Users/bob/notes.txt", 10), fileAt("Users/ann/notes.txt", 10), fileAt("Users/ann/plan.txt", 10)},
      range_, ShowcaseCache::kIntentPreview);
  ASSERT_EQ(items.size(), 3u);
  // The first notes.txt goes to 0. The second would collide there, so it opens 1, and plan.txt
  // follows into 1, the subfolder in use, although 0 has no file of that name either.
  EXPECT_EQ(items[0]->cacheFolder(), root + "/0");
  EXPECT_EQ(items[1]->cacheFolder(), root + "/1");
  EXPECT_EQ(items[2]->cacheFolder(), root + "/1");
  auto bursts = ShowcaseCache::recallBurstsForItems(items);
  ASSERT_EQ(bursts.size(), 2u);
  EXPECT_EQ(bursts[0].size(), 1u);
  EXPECT_EQ(names(bursts[1]), (std::vector<std::string>{"notes.txt", "plan.txt"}));
  // The recall asks by the item's path identity, without the session number that is part of the
  // data identity.
  EXPECT_EQ(bursts[1][0]->recallID()->compositePath(), identifierOf("Users/ann/notes.txt")->compositePath());

  // A recalled item leaves the bursts; one whose recall still runs is asked for again.
  recall(items[1]);
  bursts = ShowcaseCache::recallBurstsForItems(items);
  ASSERT_EQ(bursts.size(), 2u);
  EXPECT_EQ(names(bursts[1]), std::vector<std::string>{"plan.txt"});

  // A later request starts a subfolder of its own.
  auto later = cache->showcaseItemsForItems({fileAt("Users/cy/other.txt", 10)}, range_, ShowcaseCache::kIntentPreview);
  // The name other.txt would fit into subfolder 1, but subfolders are not shared between requests,
  // so a burst never mixes two of them.
  EXPECT_EQ(later[0]->cacheFolder(), root + "/2");
}

// Follows one captured file from preview to opening: the cache must answer with the same object,
// and opening must take it out of the ledger.
TEST_F(ShowcaseCacheTest, KnownItemsAreReusedAndOpeningKeepsACopyFromTheTrim) {
  auto cache = makeCache();
  auto previewed = cache->showcaseItemsForItems({fileAt("Users/bob/notes.txt", 10, 4)}, range_,
                                                ShowcaseCache::kIntentPreview);
  recall(previewed[0]);
  ASSERT_TRUE(previewed[0]->disposable());
  ASSERT_EQ(ledger_->disposableItems().size(), 1u);

  // The same captured version with another visible range: the same copy, nothing to recall.
  auto opened = cache->showcaseItemsForItems({fileAt("Users/bob/notes.txt", 10, 4)}, LayerRange{1, 2},
                                             ShowcaseCache::kIntentOpen);
  // Compares the pointers: it has to be the very same item, found by its data identity although
  // the range differs.
  EXPECT_EQ(opened[0], previewed[0]);
  EXPECT_TRUE(ShowcaseCache::recallBurstsForItems(opened).empty());
  // Asking to open a previewed copy turns it into a kept one, which also removes its weight from
  // the ledger.
  EXPECT_FALSE(opened[0]->disposable());
  EXPECT_TRUE(ledger_->disposableItems().empty());
  EXPECT_EQ(ledger_->totalWeight(), 0);

  // Another version of the file is another copy; folders are known per range.
  auto other = cache->showcaseItemsForItems({fileAt("Users/bob/notes.txt", 10, 5)}, range_, ShowcaseCache::kIntentOpen);
  // Session 5 gives the same path a new data identity, so the version from session 4 is not
  // reused.
  EXPECT_NE(other[0], previewed[0]);
  auto folderA = cache->showcaseItemsForItems({folderAt("Users/bob", 10)}, range_, ShowcaseCache::kIntentOpen);
  auto folderB = cache->showcaseItemsForItems({folderAt("Users/bob", 10)}, LayerRange{0, 1}, ShowcaseCache::kIntentOpen);
  EXPECT_NE(folderA[0], folderB[0]);
  // folderA still holds its item. The tables hold items weakly, so without that reference there
  // would be nothing to find again.
  EXPECT_EQ(cache->showcaseItemsForItems({folderAt("Users/bob", 10)}, range_, ShowcaseCache::kIntentOpen)[0],
            folderA[0]);

  // The kept copy stays on disk when the item goes.
  const std::string kept = previewed[0]->url();
  // Both vectors refer to the one item, so both have to be cleared before it goes. As it is no
  // longer disposable, its file remains.
  previewed.clear();
  opened.clear();
  EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(ShowcaseCacheTest, ClosingTheArchiveForgetsTheKnownItems) {
  auto cache = makeCache();
  auto first = cache->showcaseItemsForItems({fileAt("a/notes.txt", 10)}, range_, ShowcaseCache::kIntentPreview);
  recall(first[0]);
  cache->dataModelDidClose();
  // The first item is still held by the test, so the count is 0 because the tables were emptied,
  // not because the item went.
  EXPECT_EQ(cache->knownItemCount(range_), 0u);
  auto second = cache->showcaseItemsForItems({fileAt("a/notes.txt", 10)}, range_, ShowcaseCache::kIntentPreview);
  EXPECT_NE(second[0], first[0]);
  EXPECT_NE(second[0]->cacheFolder(), first[0]->cacheFolder());
  // The earlier item was already recalled, but the new one knows nothing of that and needs its own
  // recall.
  EXPECT_EQ(ShowcaseCache::recallBurstsForItems(second).size(), 1u);
  // Known items are held weakly: once nobody holds it (the ledger held the preview copy), it is forgotten.
  second.clear();
  EXPECT_EQ(cache->knownItemCount(range_), 1u);
  // The ledger's reference was the last one, so dropping it makes the weak entry expire and the
  // count fall from 1 to 0.
  ledger_->appWillTerminate();
  EXPECT_EQ(cache->knownItemCount(range_), 0u);
}

TEST_F(ShowcaseCacheTest, NamesThatCouldLeaveTheFolderGetNoCopy) {
  testing::SharedCaptureLogr log;
  auto cache = makeCache();
  const std::string outside = temporaryFolder_ + "/outside";
  writeFile(outside, "keep");
  // The name with a NUL needs its length given, or the string would end after "a" and be a usable
  // name.
  const std::string unsafeNames[] = {".", "..", "a/../../outside", std::string("a\0b", 3), ""};
  for (const auto& name : unsafeNames) {
    ShowcaseSubject subject = fileAt("Users/x", 10);
    subject.name = name;
    subject.displayName = "unsafe";
    for (auto intent : {ShowcaseCache::kIntentPreview, ShowcaseCache::kIntentOpen}) {
      // The second item shows that an unsafe name costs only its own item: the rest of the
      // selection is still answered, with either intent.
      auto items = cache->showcaseItemsForItems({subject, fileAt("Users/safe.txt", 10)}, range_, intent);
      ASSERT_EQ(items.size(), 1u) << name;
      EXPECT_EQ(items[0]->localName(), "safe.txt");
    }
  }
  // A folder with such a name still gets its placard (the placard's name is made here).
  ShowcaseSubject folder = folderAt("Users/y", 10);
  folder.name = "..";
  auto placard = cache->showcaseItemsForItems({folder}, range_, ShowcaseCache::kIntentPreview);
  ASSERT_EQ(placard.size(), 1u);
  EXPECT_TRUE(isPlacard(placard[0]));
  placard.clear();
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_TRUE(std::filesystem::exists(cache->rootTempURL()));
  EXPECT_NE(log.logger()->flushed().size(), 0u);
  EXPECT_NE(log.logger()->text().find("An item with a name no file can have is not previewed"), std::string::npos);
}

TEST_F(ShowcaseCacheTest, PlacardsEscapeTheNameAndAMissingTemplateMeansARecall) {
  auto cache = makeCache();
  // The name carries markup and the template's own placeholder. The braces have to be escaped as
  // well, or filling in the size could also replace the {SIZE} inside the name.
  ShowcaseSubject folder = folderAt("Users/<b>{SIZE}&", 1000);
  auto items = cache->showcaseItemsForItems({folder}, range_, ShowcaseCache::kIntentPreview);
  const std::string html = readFile(items[0]->url());
  EXPECT_NE(html.find("&lt;b&gt;&#123;SIZE&#125;&amp;"), std::string::npos) << html;
  EXPECT_NE(html.find(stringWithReadableSize(1000)), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);

  // This source answers no template at all. The folder and the 600 MB file would both get placards
  // otherwise; without a template they become ordinary items to recall, and their different names
  // let them share one burst.
  auto bare = makeCache([](const std::string&) { return std::optional<std::string>(); });
  auto recalled = bare->showcaseItemsForItems({folderAt("Users/bob", 1000), fileAt("big", 600 * MB)}, range_,
                                              ShowcaseCache::kIntentPreview);
  ASSERT_EQ(recalled.size(), 2u);
  EXPECT_FALSE(isPlacard(recalled[0]));
  EXPECT_FALSE(isPlacard(recalled[1]));
  EXPECT_EQ(ShowcaseCache::recallBurstsForItems(recalled).size(), 1u);
}

// A single item is named by its title, two or more are counted, and an empty list still gives a
// complete phrase.
TEST_F(ShowcaseCacheTest, DescriptionsNameOneItemOrCountThem) {
  auto cache = makeCache();
  auto items = cache->showcaseItemsForItems({fileAt("a/one.txt", 1), fileAt("a/two.txt", 1)}, range_,
                                            ShowcaseCache::kIntentOpen);
  EXPECT_EQ(ShowcaseCache::descriptionWithVerb("Quick Look at", {items[0]}), "Quick Look at one.txt");
  EXPECT_EQ(ShowcaseCache::descriptionWithVerb("Recall and Open", items), "Recall and Open 2 items");
  EXPECT_EQ(ShowcaseCache::descriptionWithVerb("Quick Look at", {}), "Quick Look at nothing");
}

TEST_F(ShowcaseCacheTest, RecalledCopiesWeighWhatTheyTakeOnDisk) {
  auto cache = makeCache();
  auto items = cache->showcaseItemsForItems({fileAt("a/one.txt", 123'456)}, range_, ShowcaseCache::kIntentPreview);
  // Until the recall there is no file to measure, so the captured size stands for the copy.
  EXPECT_EQ(items[0]->weight(), 123'456);
  EXPECT_EQ(ledger_->totalWeight(), 123'456);
  recall(items[0], std::string(10000, 'x'));
  struct stat st {};
  ASSERT_EQ(::lstat(items[0]->url().c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the volume's block size. With 4,096-byte blocks,
  // for example, 10,000 bytes would take three blocks, or 24 units, and weigh 12,288.
  EXPECT_EQ(items[0]->weight(), static_cast<int64_t>(st.st_blocks) * 512);
  // The ledger's total has to follow when an item's weight changes after it was added.
  EXPECT_EQ(ledger_->totalWeight(), items[0]->weight());
  EXPECT_EQ(items[0]->previewItemURL(), items[0]->url());
}

TEST_F(ShowcaseCacheTest, TheTrimCheckDeletesTheOldestCopiesUntilTheRestFit) {
  setLimit(QuickLookSizeLimits::kCacheSizeLimitKey, 100);  // 100 MB
  auto cache = makeCache();
  std::vector<std::string> paths;
  std::vector<std::weak_ptr<ShowcaseItem>> watched;
  for (auto [name, size] : {std::pair{"forty", 40 * MB}, {"thirty", 30 * MB}, {"fifty", 50 * MB}}) {
    // This vector ends with each pass, so from then on only the ledger keeps the copy alive.
    auto items = cache->showcaseItemsForItems({fileAt(std::string("a/") + name, size)}, range_,
                                              ShowcaseCache::kIntentPreview);
    writeFile(items[0]->url(), "copy");  // the recall's file; the weight stays the captured size
    paths.push_back(items[0]->url());
    // A weak reference lets the test see the item go without keeping it alive itself.
    watched.push_back(items[0]);
  }
  // The first copy passed the stored limit (0 until a check) and scheduled the only check.
  ASSERT_EQ(scheduled_.size(), 1u);
  EXPECT_EQ(scheduledDelays_[0], std::chrono::seconds(3));
  EXPECT_EQ(ledger_->totalWeight(), 120 * MB);
  // The total of 120 MB is over the limit of 100 MB. Letting go of the oldest copy, forty, leaves
  // 80 MB, which fits, so the trim stops there.
  runScheduled();
  EXPECT_EQ(ledger_->storedLimit(), 100 * MB);
  EXPECT_EQ(ledger_->totalWeight(), 80 * MB);
  EXPECT_TRUE(watched[0].expired());
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  EXPECT_TRUE(std::filesystem::exists(paths[1]));
  EXPECT_TRUE(std::filesystem::exists(paths[2]));

  // Passing the stored limit again schedules the next check; a held copy outlives it.
  auto held = cache->showcaseItemsForItems({fileAt("a/sixty", 60 * MB)}, range_, ShowcaseCache::kIntentPreview);
  writeFile(held[0]->url(), "copy");
  // 80 MB and the new 60 MB make 140 MB, over the stored limit of 100 MB, so one new check is
  // waiting.
  ASSERT_EQ(scheduled_.size(), 1u);
  runScheduled();
  // Dropping thirty leaves 110 MB, still too much, so fifty goes as well. The 60 MB left are the
  // newest copy.
  EXPECT_EQ(ledger_->totalWeight(), 60 * MB);  // thirty and fifty went
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  EXPECT_FALSE(std::filesystem::exists(paths[2]));
  EXPECT_TRUE(std::filesystem::exists(held[0]->url()));

  // Quitting empties the list: what nothing else holds goes.
  const std::string heldPath = held[0]->url();
  ledger_->appWillTerminate();
  EXPECT_EQ(ledger_->totalWeight(), 0);
  // The ledger no longer counts the copy, but the test's reference keeps the item and therefore
  // its file.
  EXPECT_TRUE(std::filesystem::exists(heldPath));
  held.clear();
  EXPECT_FALSE(std::filesystem::exists(heldPath));
}

TEST_F(ShowcaseCacheTest, DeletingACopyRemovesALinkPlantedInItsPlaceNotItsTarget) {
  auto cache = makeCache();
  const std::string target = temporaryFolder_ + "/target";
  std::filesystem::create_directories(target);
  writeFile(target + "/precious", "keep");
  auto items = cache->showcaseItemsForItems({fileAt("a/notes.txt", 10), folderAt("a/docs", 0)}, range_,
                                            ShowcaseCache::kIntentOpen);
  ASSERT_EQ(items.size(), 2u);
  // The recalled "file" is a link to a folder outside; the recalled folder holds one.
  ASSERT_EQ(::symlink(target.c_str(), items[0]->url().c_str()), 0);
  // This item's place is a real folder with a link inside, so deleting it has to go through its
  // content without going through the link.
  std::filesystem::create_directories(items[1]->url());
  ASSERT_EQ(::symlink(target.c_str(), (items[1]->url() + "/inner").c_str()), 0);
  for (const auto& item : items) item->setRecalled(true);
  // Items asked for to open are kept copies. Only once they are disposable does the ledger hold
  // them and do their files go with them.
  for (const auto& item : items) item->setDisposable(true);
  // The paths are copied now because the items that know them are gone when the files are checked.
  const std::string link = items[0]->url();
  const std::string folder = items[1]->url();
  ledger_->appWillTerminate();
  // The ledger has let go, so these are the last references and clearing them deletes the copies.
  items.clear();
  // symlink_status looks at the link itself. A plain exists on the path would follow a remaining
  // link to the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(readFile(target + "/precious"), "keep");
}

}  // namespace
}  // namespace kavrell
