// File-system event watcher: the tree built from events, the catch-up roads of a stream,
// the registry over the process's event source, and the choice of an earlier layer's
// bookmark for a capture (trusted, reset, gap, expired, other history, ignored paths).
#include "processing/FileSystemEventWatcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "processing/testing/EventTreeTestSupport.h"
#include "catalog/layer/FileSystemEventsBookmark.h"

namespace kavrell {
namespace {

using testing::ReplayedVolume;
using Strings = std::vector<std::string>;
using namespace std::chrono;

constexpr uint32_t kFolderEvent = 0x0;  // a plain folder-level change
constexpr uint32_t kItemCreated = 0x100;

// The watcher is built in SetUp through the process's shared event source, so `replay` has to
// exist first. It is also declared first, which means the watcher is destroyed before the volume
// whose events it receives.
class FileSystemEventWatcherTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use `watcher` without
  // a null check.
  void SetUp() override {
    watcher = FileSystemEventWatcher::make(replay.volume);
    ASSERT_TRUE(watcher);
    watcher->addWatchPath(*WBPath::pathWithPath(replay.folder.path()));
    watcher->setCatchupTimeout(milliseconds(1000));  // a loaded machine may stall that long
  }
  // The registry belongs to the class and outlives the fixture. A watcher left registered would
  // still be there for the next test.
  void TearDown() override { FileSystemEventWatcher::stopAllWatchers(); }

  // The path is relative to the replayed folder, with "" for the folder itself. The answer is null
  // when the tree has no such node.
  EventDirectory::Ref node(const std::string& inside) { return replay.node(watcher->rootDirectory(), inside); }

  ReplayedVolume replay;
  FileSystemEventWatcher::Ref watcher;
};

// Events are handed to event() directly, without a stream, so each result can be checked at once
// with no waiting for another thread.
TEST_F(FileSystemEventWatcherTest, EventsBuildTheTree) {
  ASSERT_TRUE(node(""));
  EXPECT_FALSE(node("")->event()) << "a watched folder exists without event";
  EXPECT_EQ(watcher->watchPaths(), Strings{replay.relative});

  // The extra bit has to come back unchanged from eventFlags() without reading as must-scan. The
  // folders on the way down, Users and Users/me, get nodes but no event of their own.
  watcher->event(kFolderEvent | 0x20000000, replay.eventPath("Users/me/Documents/"), 5);
  ASSERT_TRUE(node("Users/me/Documents"));
  EXPECT_FALSE(node("Users")->event());
  EXPECT_FALSE(node("Users/me")->event());
  EXPECT_EQ(node("Users/me/Documents")->eventFlags(), 0x20000000u);
  EXPECT_FALSE(node("Users/me/Documents")->mustScanSubdirectories());
  // A volume mounted at "/" already ends in the separator, and adding another would expect a path
  // starting with "//".
  EXPECT_EQ(node("Users/me/Documents")->path(), replay.volume->path() + (replay.volume->path() == "/" ? "" : "/") +
                                                    replay.eventPath("Users/me/Documents"));

  // A second event ORs its flags in; must-scan shows.
  watcher->event(EventDirectory::kMustScanSubDirs, replay.eventPath("Users/me/Documents/"), 6);
  // 0x20000000 from the first event OR 0x1 from the second gives 0x20000001.
  EXPECT_EQ(node("Users/me/Documents")->eventFlags(), 0x20000001u);
  EXPECT_TRUE(node("Users/me/Documents")->mustScanSubdirectories());
  // Registering a watched path over an event keeps the event.
  watcher->addWatchPath(*WBPath::pathWithPath(replay.folder.at("Users/me/Documents")));
  EXPECT_EQ(node("Users/me/Documents")->eventFlags(), 0x20000001u);

  // Item-level events leave the tree alone but count.
  watcher->event(kItemCreated, replay.eventPath("Users/other/"), 7);
  EXPECT_FALSE(node("Users/other"));
  // Identifiers 5, 6 and 7 make three events; the addWatchPath in between adds none. lastID moves
  // to 7 although that event left no node.
  EXPECT_EQ(watcher->eventCount(), 3u);
  EXPECT_EQ(watcher->lastID(), 7u);

  // The volume's root.
  watcher->event(EventDirectory::kRootChanged, "/", 8);
  EXPECT_EQ(watcher->rootDirectory()->eventFlags(), EventDirectory::kRootChanged);

  // Siblings are found by exact name, newest first.
  watcher->event(kFolderEvent, replay.eventPath("Users/Me/"), 9);
  EXPECT_EQ(node("Users")->first()->name(), "Me");
  EXPECT_EQ(node("Users")->first()->next()->name(), "me");
  // The list ends after "Me" and "me", which also shows that the item-level event for Users/other
  // added no sibling.
  EXPECT_FALSE(node("Users")->first()->next()->next());
  EXPECT_TRUE(node("Users/Me")->event());
  EXPECT_FALSE(node("Users/me")->event());
}

// The start identifier is exclusive: with a start at 10, the event numbered 10 is left out and 11
// is the first one delivered.
TEST_F(FileSystemEventWatcherTest, HistorySinceAnIdentifierIsCollectedUntilItsEnd) {
  replay.record(kFolderEvent, "old/", 10);
  replay.record(kFolderEvent, "a/", 11);
  replay.record(EventDirectory::kMustScanSubDirs, "b/", 12);
  // Recorded against the volume's root instead of the replayed folder, so it lies outside the
  // watch paths and must not reach the tree, although 13 is after the start.
  replay.source->record(replay.volume->path(), kFolderEvent, "elsewhere-unwatched/", 13);
  watcher->startSince(uint64_t{10});
  watcher->sleepUntilCaughtUp();
  EXPECT_FALSE(node("old")) << "events up to the start identifier are not delivered";
  EXPECT_TRUE(node("a") && node("a")->event());
  EXPECT_TRUE(node("b") && node("b")->mustScanSubdirectories());
  EXPECT_FALSE(watcher->rootDirectory()->subdirectoryMatchingName("elsewhere-unwatched"));
  // currentID is 0 once the wait is over; a nonzero value marks a wait in progress, which the next
  // test relies on.
  EXPECT_EQ(watcher->currentID(), 0u);

  // The stream stays live until stopped.
  replay.record(kFolderEvent, "late/", 20);
  // Live events arrive on the source's thread, so the node is polled for instead of being expected
  // at once.
  EXPECT_TRUE(testing::waitUntil([&] { return node("late") != nullptr; }, seconds(10)));
  watcher->stop();
  replay.record(kFolderEvent, "after-stop/", 21);
  EXPECT_FALSE(node("after-stop"));
  // Event 21 came after stop, so the bookmark stays at 20.
  EXPECT_EQ(watcher->bookmark()->lastEvent(), 20u);
}

// Each block ends the wait in a different way. The conjoined watchers share the first one's tree,
// so node() and the final root check see what any of them added.
TEST_F(FileSystemEventWatcherTest, CatchUpEndsOnEveryRoad) {
  // From now on: no history; live events still arrive.
  replay.record(kFolderEvent, "history/", 3);
  watcher->startSince(std::monostate());
  watcher->sleepUntilCaughtUp();
  EXPECT_FALSE(node("history"));
  replay.record(kFolderEvent, "live/", 4);
  EXPECT_TRUE(testing::waitUntil([&] { return node("live") != nullptr; }, seconds(10)));
  watcher->stop();

  // A history that never reports its end is given up when no event comes.
  replay.source->setWithholdEndOfHistory(true);
  auto silent = FileSystemEventWatcher::makeConjoined(*watcher);
  // A conjoined watcher starts with its own watch paths, not those of the other, so they have to
  // be set before the stream starts.
  silent->setWatchPaths({replay.relative});
  // Starting at 0 replays events 3 and 4. That brings in "history", which the first watcher
  // skipped by starting from now, and leaves lastID at 4.
  silent->startSince(uint64_t{0});
  silent->sleepUntilCaughtUp();
  EXPECT_EQ(silent->lastID(), 4u);
  EXPECT_TRUE(node("history")) << "a conjoined watcher fills the same tree";
  silent->stop();

  // A live event newer than the system's newest at the start of the wait ends it.
  auto waiting = FileSystemEventWatcher::makeConjoined(*watcher);
  waiting->setWatchPaths({replay.relative});
  // Two minutes is far longer than the helper thread needs, so the timeout is not what ends this
  // wait. The end of the history is still withheld from the block above.
  waiting->setCatchupTimeout(seconds(120));
  waiting->startSince(uint64_t{4});
  std::thread later([&] {
    // Event 30 may be recorded only after the wait has noted the system's newest identifier.
    // Recorded earlier, it would itself be that newest one and could not count as newer.
    testing::waitUntil([&] { return waiting->currentID() != 0; }, seconds(10));
    replay.record(kFolderEvent, "newer/", 30);
  });
  waiting->sleepUntilCaughtUp();
  // The thread uses `waiting` by reference, so it must finish before that watcher goes out of
  // scope.
  later.join();
  EXPECT_TRUE(node("newer"));
  waiting->stop();

  // A stream that does not start marks the whole volume.
  replay.source->setRefuseStart(true);
  auto refused = FileSystemEventWatcher::makeConjoined(*watcher);
  // No watch paths are set because no event will be delivered. The refusal itself has to mark the
  // shared root and release the wait.
  refused->startSince(uint64_t{1});
  refused->sleepUntilCaughtUp();
  EXPECT_TRUE(watcher->rootDirectory()->mustScanSubdirectories());
}

TEST_F(FileSystemEventWatcherTest, RegistryFollowsTheProcessSource) {
  const WBPathRef inside = WBPath::pathWithPath(replay.folder.at("sub"));
  std::filesystem::create_directories(inside->path());
  // The fixture's watcher came from make, which does not register it, so this call creates a
  // separate one for the same volume.
  FileSystemEventWatcher::Ref registered = FileSystemEventWatcher::registerWatchPath(*inside);
  ASSERT_TRUE(registered);
  EXPECT_EQ(FileSystemEventWatcher::registerWatchPath(*WBPath::pathWithPath(replay.folder.path())), registered);
  EXPECT_EQ(FileSystemEventWatcher::watcherForVolume(*replay.volume), registered);
  EXPECT_EQ(registered->deviceUUID(), ReplayedVolume::kHistoryUUID);
  // Paths stand in the order they were registered, and the inner one is kept even though the
  // second path contains it.
  EXPECT_EQ(registered->watchPaths(), (Strings{replay.eventPath("sub/"), replay.relative}));
  FileSystemEventWatcher::stopAllWatchers();
  EXPECT_FALSE(FileSystemEventWatcher::watcherForVolume(*replay.volume));

  // Linux keeps no history: the default source gives no watcher, so captures scan fully.
  FileSystemEventSource::setShared(nullptr);
  EXPECT_FALSE(FileSystemEventWatcher::registerWatchPath(*inside));
  EXPECT_FALSE(FileSystemEventWatcher::make(replay.volume));
  EXPECT_FALSE(FileSystemEventWatcher::watcherForVolume(*replay.volume));
}

// Earlier layers' bookmarks, newest first, for bookmarkForCapture.
struct Layer {
  std::string uuid;  // empty: the layer has no bookmark
  uint64_t lastEvent = 0;
  // The whole volume by default, so a layer covers the watched folder unless a case narrows it.
  Strings paths{"/"};
  // 24 hours lies well inside the seven-day trust interval the tests pass.
  hours age{24};  // of the dependent date
};

// The list is captured by value, so the function stays valid after the argument is gone. With two
// layers, 0 and 1 answer true, even for a null bookmark, and 2 answers false, which ends the
// search.
FileSystemEventWatcher::LayerBookmarks layersOf(std::vector<std::shared_ptr<const FileSystemEventsBookmark>> layers) {
  return [layers](size_t layer, std::shared_ptr<const FileSystemEventsBookmark>& bookmark) {
    if (layer >= layers.size()) return false;
    bookmark = layers[layer];
    return true;
  };
}

std::shared_ptr<FileSystemEventsBookmark> bookmarkOf(const Layer& layer) {
  if (layer.uuid.empty()) return nullptr;
  // The time passed here is fixed at one hour ago, so `age` affects nothing but the dependent date
  // set below, the one the trust interval is measured against.
  auto bookmark = std::make_shared<FileSystemEventsBookmark>(layer.uuid, layer.lastEvent, layer.paths,
                                                             system_clock::now() - hours(1));
  bookmark->setDependentDate(system_clock::now() - layer.age);
  return bookmark;
}

TEST_F(FileSystemEventWatcherTest, CaptureUsesOnlyATrustedHistory) {
  const std::string same = ReplayedVolume::kHistoryUUID;
  struct Case {
    const char* what;
    std::vector<Layer> layers;
    bool historyIgnored;
    // The oldest identifier the history still holds. With 45 and a bookmark at 40, events in
    // between may be lost, so the bookmark cannot be used.
    uint64_t oldest;
    bool dependent;
    // The identifiers streams were started from; empty means that no stream was opened for a full
    // scan.
    std::vector<uint64_t> starts;
  };
  // The newest identifier is 100, so a bookmark at 900 belongs to a reset history, and the search
  // stops there instead of falling back to the layer at 30. A missing bookmark or one for other
  // paths is merely passed over. In the expired case, 24 * 8 = 192 hours exceeds the limit of 168.
  const std::vector<Case> cases = {
      {"no earlier layer", {}, false, 0, false, {}},
      {"the newest layer's bookmark", {{same, 40}}, false, 0, true, {40}},
      {"a layer without bookmark is passed over", {{""}, {same, 30}}, false, 0, true, {30}},
      {"the history was reset (new UUID)", {{"OTHER-HISTORY", 40}}, false, 0, false, {}},
      {"identifiers beyond the newest (reset)", {{same, 900}, {same, 30}}, false, 0, false, {}},
      {"the history lost events since (gap)", {{same, 40}}, false, 45, false, {}},
      {"the chain is older than the trust interval", {{same, 40, {"/"}, hours(24 * 8)}}, false, 0, false, {}},
      {"the layer asked for no history", {{same, 40}}, true, 0, false, {}},
      {"an older layer covers the paths", {{same, 40, {"elsewhere/"}}, {same, 30}}, false, 0, true, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayedVolume volume;
    volume.source->setCurrentEventId(100);
    volume.source->setHistory(volume.volume->path(), ReplayedVolume::kHistoryUUID, c.oldest);
    // 50 is after both usable starts, 30 and 40, so the event is replayed in each dependent case.
    volume.record(kFolderEvent, "changed/", 50);
    auto captureWatcher = FileSystemEventWatcher::make(volume.volume);
    captureWatcher->addWatchPath(*WBPath::pathWithPath(volume.folder.path()));
    std::vector<std::shared_ptr<const FileSystemEventsBookmark>> layers;
    for (const Layer& layer : c.layers) layers.push_back(bookmarkOf(layer));

    auto fresh = captureWatcher->bookmarkForCapture(layersOf(layers), c.historyIgnored, hours(24 * 7));
    EXPECT_EQ(fresh->isDependent(), c.dependent);
    EXPECT_EQ(volume.source->startIdentifiers(), c.starts);
    EXPECT_EQ(fresh->volumeUUID(), ReplayedVolume::kHistoryUUID);
    EXPECT_EQ(fresh->paths(), Strings{volume.relative});
    if (c.dependent) {
      // In the dependent cases the bookmark used is the last in the list. Its date is carried over
      // unchanged, so a chain of histories keeps ageing instead of starting afresh with each
      // capture.
      EXPECT_EQ(fresh->dependentDate(), layers.back()->dependentDate());
      EXPECT_TRUE(volume.node(captureWatcher->rootDirectory(), "changed"));
      EXPECT_FALSE(captureWatcher->rootDirectory()->mustScanSubdirectories());
      EXPECT_EQ(fresh->lastEvent(), 100u) << "the end of the history";
    } else {
      EXPECT_TRUE(captureWatcher->rootDirectory()->mustScanSubdirectories());
      EXPECT_EQ(fresh->lastEvent(), 100u) << "the system's newest event";
    }
  }
}

// Both events come before the newest bookmark at 40, so its stream delivers neither. The older
// layer starts at 10 and covers only kept/, which lets in event 15 but not event 16 for other/.
TEST_F(FileSystemEventWatcherTest, IgnoredPathsTakeAnOlderHistoryOrAFullScan) {
  replay.source->setCurrentEventId(100);
  replay.record(kFolderEvent, "kept/changed/", 15);
  replay.record(kFolderEvent, "other/", 16);
  auto newest = bookmarkOf({ReplayedVolume::kHistoryUUID, 40});
  newest->setIgnoredPaths({replay.eventPath("kept/"), replay.eventPath("lost/")});
  auto older = bookmarkOf({ReplayedVolume::kHistoryUUID, 10, {replay.eventPath("kept/")}, hours(48)});

  auto fresh = watcher->bookmarkForCapture(layersOf({newest, older}), false, hours(24 * 7));
  EXPECT_TRUE(fresh->isDependent());
  // The ignored folder covered by the older layer gets that layer's history, only for
  // itself; the other is scanned in full.
  EXPECT_EQ(replay.source->startIdentifiers(), (std::vector<uint64_t>{10, 40}));
  ASSERT_TRUE(node("kept/changed"));
  EXPECT_TRUE(node("kept/changed")->event());
  EXPECT_FALSE(node("other")) << "before the newest bookmark and outside the ignored folders";
  ASSERT_TRUE(node("lost"));
  // No older layer covers lost/, so nothing is known about it and its node asks for a full scan.
  EXPECT_TRUE(node("lost")->mustScanSubdirectories());
  EXPECT_FALSE(node("kept")->mustScanSubdirectories());
}

}  // namespace
}  // namespace kavrell
