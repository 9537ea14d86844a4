/*
 * Checks how the watcher picks stream roots, maps events to items, carries events over a restart
 * and replays changes. Most tests use two doubles: StreamRecord replaces the stream starter and
 * lets a test deliver batches by a direct call, and a manual timer supplies the clock, so time
 * passes only through advance(). RecordingDelegate keeps what was reported. The last test runs the
 * real stream on a temporary folder and drains the main queue to receive its batches.
 */
#include "scheduler/ChangeWatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "actions/testing/ManualTimerSource.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::ManualTimerSource;
using testing::TemporaryFolder;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Keeps each content call as a list of its own, so a test can check how changes were grouped into
// calls and in which order.
class RecordingDelegate : public ChangeWatcherDelegate {
 public:
  void contentChangedInWatchedPaths(const std::vector<WBPathRef>& paths) override {
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path->path());
    contents.push_back(texts);
  }
  void watchPathChanged(const WBPathRef& path) override { rootChanges.push_back(path->path()); }

  std::vector<std::vector<std::string>> contents;
  std::vector<std::string> rootChanges;
};

// Stands in for the file-change stream: records what each start was given and hands
// the test the batch handler.
struct StreamRecord {
  // Writes to the record because the watcher destroys its stream on each stop, while the counts
  // must last. The record has to outlive the watcher, whose destructor stops a running stream.
  struct Stream : FileChangeStream {
    explicit Stream(StreamRecord& record) : record(record) {}
    std::vector<FileChangeEvent> stop() override {
      ++record.stops;
      // Hands the events over once; a later stop returns none unless the test sets more.
      return std::exchange(record.undelivered, {});
    }
    StreamRecord& record;
  };

  // The returned function captures this, so the record must stay at its address while a watcher
  // holds it.
  ChangeWatcher::StreamStarter starter() {
    return [this](FileChangeStreamSettings settings, FileChangeStream::Handler handler,
                  std::vector<std::string>& unwatched) -> std::unique_ptr<FileChangeStream> {
      // Recorded before the failure test, so a refused start is counted too.
      starts.push_back(settings);
      this->handler = handler;
      unwatched = unwatchedOnStart;
      if (failStart) return nullptr;
      return std::make_unique<Stream>(*this);
    };
  }
  // Calls the latest handler directly, so its effects can be checked on the next line. A start
  // must have come first: calling an empty std::function throws.
  void deliver(std::vector<FileChangeEvent> batch) { handler(batch); }

  std::vector<FileChangeStreamSettings> starts;
  FileChangeStream::Handler handler;
  std::vector<FileChangeEvent> undelivered;
  std::vector<std::string> unwatchedOnStart;
  bool failStart = false;
  int stops = 0;
};

class ChangeWatcherTest : public ::testing::Test {
 protected:
  // A and AB share a prefix, which would catch containment judged without the separator. C/other
  // is the sibling that must not count as a change of C/file.
  ChangeWatcherTest() {
    fs::create_directories(folderA_);
    fs::create_directories(home_.at("AB"));
    fs::create_directories(home_.at("C"));
    std::ofstream(fileC_) << "x";
    std::ofstream(home_.at("C/other")) << "x";
  }
  std::unique_ptr<ChangeWatcher> makeWatcher() {
    auto timer = std::make_unique<ManualTimerSource>(start_);
    // Taken before the move. The watcher owns the timer, so timer_ is valid only while that
    // watcher lives.
    timer_ = timer.get();
    return std::make_unique<ChangeWatcher>(streams_.starter(), std::move(timer));
  }
  static std::vector<WBPathRef> pathsOf(const std::vector<std::string>& texts) {
    std::vector<WBPathRef> paths;
    for (const auto& text : texts) paths.push_back(WBPath::pathWithPath(text));
    return paths;
  }
  static FileChangeEvent event(std::string path, uint32_t flags = 0, uint64_t identifier = 1) {
    return {std::move(path), flags, identifier};
  }
  PlistDate at(int secondsFromStart) const { return start_ + seconds(secondsFromStart); }

  // Declared before folderA_ and fileC_, which are built from it, because members are initialised
  // in declaration order.
  TemporaryFolder home_{"change-watcher"};
  const std::string folderA_ = home_.at("A");
  const std::string fileC_ = home_.at("C/file");
  StreamRecord streams_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  const PlistDate start_ = PlistDate(seconds(1'800'000'000));
  ManualTimerSource* timer_ = nullptr;
};

TEST_F(ChangeWatcherTest, TheWatchListGivesTheStreamFoldersAndTheFoldersOfFiles) {
  auto watcher = makeWatcher();
  watcher->setWatching(pathsOf({folderA_, folderA_, home_.at("AB"), fileC_, home_.at("missing"), folderA_ + "/sub"}));
  EXPECT_EQ(watcher->watching().size(), 5u);  // the adjacent duplicate dropped, the missing item kept
  // Three roots come from five items: the file adds its folder C, and the two paths that do not
  // exist add nothing.
  EXPECT_EQ(watcher->rootList(), (std::vector<std::string>{folderA_, home_.at("AB"), home_.at("C")}));
  EXPECT_TRUE(watcher->watchFiles());
  EXPECT_FALSE(watcher->streaming()) << "no delegate yet";

  watcher->setDelegate(delegate_);
  ASSERT_EQ(streams_.starts.size(), 1u);
  EXPECT_EQ(streams_.starts[0].roots, watcher->rootList());
  EXPECT_TRUE(streams_.starts[0].fileEvents);
  EXPECT_EQ(streams_.starts[0].latency, std::chrono::milliseconds(30000));

  watcher->setLatency(0.5);
  EXPECT_EQ(watcher->latency(), ChangeWatcher::kMinimumLatency);
  // Only the missing items leave the list, so roots and file flag stay equal and the new latency
  // has no start to apply to yet.
  watcher->setWatching(pathsOf({folderA_, home_.at("AB"), fileC_}));
  EXPECT_EQ(streams_.starts.size(), 1u) << "the same roots do not restart the stream";

  // Without the file, C leaves the roots and file events are no longer needed. The restart picks
  // up the latency, with 0.5 raised to 2 seconds.
  watcher->setWatching(pathsOf({folderA_, home_.at("AB")}));
  ASSERT_EQ(streams_.starts.size(), 2u);
  EXPECT_EQ(streams_.stops, 1);
  EXPECT_FALSE(streams_.starts[1].fileEvents);
  EXPECT_EQ(streams_.starts[1].latency, std::chrono::milliseconds(2000));

  watcher->setDelegate({});
  EXPECT_FALSE(watcher->streaming());
  watcher->setDelegate(delegate_);
  // The empty root list stops the stream that setDelegate has just started again.
  watcher->setWatching(pathsOf({home_.at("missing")}));
  EXPECT_FALSE(watcher->streaming()) << "nothing that exists: no stream";
}

TEST_F(ChangeWatcherTest, ReportedPathsAreMappedBackToTheWatchedItems) {
  auto watcher = makeWatcher();
  watcher->setDelegate(delegate_);
  watcher->setWatching(pathsOf({folderA_, fileC_, home_.at("AB")}));
  const uint32_t kernelDrop = FileChangeWatcher::kMustScanSubDirs | FileChangeWatcher::kKernelDropped;
  // The expected items stand in watch-list order, the order in which they are reported. Folder C
  // shows the two rules side by side: an ordinary event for it does not touch C/file, a dropped
  // one does.
  const struct {
    const char* name;
    std::vector<FileChangeEvent> batch;
    std::vector<std::string> changed;
  } cases[] = {
      {"inside a folder", {event(folderA_ + "/sub/x"), event(folderA_ + "/y")}, {folderA_}},
      {"the folder itself", {event(folderA_)}, {folderA_}},
      {"a name sharing the prefix", {event(home_.at("AB/z"))}, {home_.at("AB")}},
      {"the watched file", {event(fileC_)}, {fileC_}},
      {"the file's folder alone", {event(home_.at("C"))}, {}},
      {"a sibling of the file", {event(home_.at("C/other"))}, {}},
      {"dropped for the file's folder", {event(home_.at("C"), kernelDrop)}, {fileC_}},
      {"dropped for everything", {event("/", kernelDrop)}, {folderA_, fileC_, home_.at("AB")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_->contents.clear();
    streams_.deliver(c.batch);
    if (c.changed.empty()) {
      // When no item changed, the delegate is not called at all, not even with an empty list.
      EXPECT_TRUE(delegate_->contents.empty());
    } else {
      EXPECT_EQ(delegate_->contents, std::vector<std::vector<std::string>>{c.changed});
    }
  }
  delegate_->contents.clear();
  // A root change reaches watchPathChanged alone, although its path is that of a watched folder.
  streams_.deliver({event(folderA_, FileChangeWatcher::kRootChanged)});
  EXPECT_EQ(delegate_->rootChanges, std::vector<std::string>{folderA_});
  EXPECT_TRUE(delegate_->contents.empty());
}

TEST_F(ChangeWatcherTest, LastIdFollowsTheEventsTakenIntoAccount) {
  auto watcher = makeWatcher();
  watcher->setDelegate(delegate_);
  watcher->setWatching(pathsOf({folderA_}));
  streams_.deliver({event(folderA_, 0, 7), event("/", FileChangeWatcher::kMustScanSubDirs, 9)});
  EXPECT_EQ(watcher->lastID(), 7u) << "dropped events do not move it";
  streams_.deliver({event(folderA_, FileChangeWatcher::kRootChanged, 11)});
  EXPECT_EQ(watcher->lastID(), 11u);
  // The wrap sets the identifier to 0 and ignores the event's own 12.
  streams_.deliver({event("", FileChangeWatcher::kEventIdsWrapped, 12)});
  EXPECT_EQ(watcher->lastID(), 0u);
}

TEST_F(ChangeWatcherTest, DroppedEventsAndStreamsThatCannotStartAreLogged) {
  testing::SharedCaptureLogr log;
  auto watcher = makeWatcher();
  watcher->setDelegate(delegate_);
  // Setting the delegate started nothing, as there were no roots yet, so the refused start happens
  // in setWatching.
  streams_.failStart = true;
  streams_.unwatchedOnStart = {folderA_};
  watcher->setWatching(pathsOf({folderA_}));
  EXPECT_FALSE(watcher->streaming());
  streams_.failStart = false;
  // This start succeeds but names a folder it cannot cover, which gives the other message. AB
  // joins the list so that the roots differ and a start is tried again.
  streams_.unwatchedOnStart = {home_.at("AB/deep")};
  watcher->setWatching(pathsOf({folderA_, home_.at("AB")}));
  EXPECT_TRUE(watcher->streaming());
  streams_.deliver({event(folderA_, FileChangeWatcher::kMustScanSubDirs | FileChangeWatcher::kUserDropped),
                    event(home_.at("AB"), FileChangeWatcher::kMustScanSubDirs | FileChangeWatcher::kKernelDropped)});
  std::string text = log.logger()->flushed().empty() ? "" : log.logger()->text();
  EXPECT_NE(text.find(ChangeWatcher::kUnableToMonitorMessage), std::string::npos) << text;
  EXPECT_NE(text.find(folderA_), std::string::npos);
  EXPECT_NE(text.find(ChangeWatcher::kPartlyUnableToMonitorMessage), std::string::npos);
  EXPECT_NE(text.find(home_.at("AB/deep")), std::string::npos);
  EXPECT_NE(text.find("scheduler dropped FS change events; assume anything in " + folderA_ + " changed"),
            std::string::npos);
  EXPECT_NE(text.find("kernel dropped FS change events; assume anything in " + home_.at("AB") + " changed"),
            std::string::npos);
}

TEST_F(ChangeWatcherTest, WhatAStoppedStreamHadNotDeliveredComesWithTheNextOne) {
  auto watcher = std::make_unique<ChangeWatcher>(streams_.starter(), std::make_unique<ManualTimerSource>(start_));
  watcher->setDelegate(delegate_);
  watcher->setWatching(pathsOf({folderA_}));
  // Set while the first stream runs; the stop caused by the new root list collects it.
  streams_.undelivered = {event(folderA_ + "/x", 0, 5)};
  watcher->setWatching(pathsOf({folderA_, home_.at("AB")}));
  EXPECT_TRUE(delegate_->contents.empty()) << "delivered later, on the queue";
  drainMainQueue();
  EXPECT_EQ(delegate_->contents, std::vector<std::vector<std::string>>{{folderA_}});
  EXPECT_EQ(watcher->lastID(), 5u);
}

TEST_F(ChangeWatcherTest, ReplaysComeAtTheTimersFiringsAndMoveItToFarDates) {
  testing::SharedCaptureLogr log;
  auto watcher = makeWatcher();
  watcher->setDelegate(delegate_);
  // A date in the past becomes one interval from now, 60 s, which is also the timer's first tick.
  watcher->repeatPaths(pathsOf({folderA_}), at(-5));
  EXPECT_TRUE(watcher->repeating());
  timer_->advance(seconds(59));
  EXPECT_TRUE(delegate_->contents.empty());
  timer_->advance(seconds(1));
  EXPECT_EQ(delegate_->contents, std::vector<std::vector<std::string>>{{folderA_}});
  EXPECT_FALSE(watcher->repeating()) << "nothing left to replay";

  // Two replays five minutes apart, asked at 60 s.
  delegate_->contents.clear();
  watcher->repeatPaths(pathsOf({folderA_, fileC_}), at(180));
  watcher->repeatPaths(pathsOf({fileC_}), at(480));
  timer_->advance(seconds(600));
  EXPECT_EQ(delegate_->contents, (std::vector<std::vector<std::string>>{{folderA_, fileC_}, {fileC_}}));
  // Started again at 60, the timer ticks at 120, finds the next replay 60 s away and moves to 180,
  // then from there to 480. The minutes between bring no firings.
  EXPECT_EQ(timer_->firings, (std::vector<PlistDate>{at(60), at(120), at(180), at(480)}));
  EXPECT_NE(log.logger()->text().find("-[ChangeWatcher repeatTime:] reschedule to fire at " +
                                      Logr::formatLogDate(at(480))),
            std::string::npos);

  // A nearer date moves the next firing forward.
  watcher->repeatPaths(pathsOf({folderA_}), at(700));
  watcher->repeatPaths(pathsOf({folderA_}), at(670));
  // The clock stands at 660 s, so the timer would first tick at 720. The first request pulls it to
  // 700 and the second to 670.
  EXPECT_EQ(timer_->nextFireDate(), at(670));
}

TEST_F(ChangeWatcherTest, ChangesOnDiskReachTheDelegateOnTheMainQueue) {
  ChangeWatcher watcher;
  watcher.setLatency(ChangeWatcher::kMinimumLatency);
  watcher.setDelegate(delegate_);
  watcher.setWatching(pathsOf({folderA_, fileC_}));
  ASSERT_TRUE(watcher.streaming());
  std::ofstream(home_.at("C/other")) << "changed";
  std::ofstream(folderA_ + "/new") << "made";
  std::ofstream(fileC_) << "changed";
  // The changes may come in one batch or two.
  std::set<std::string> changed;
  // Each poll adds the new batches to a set and clears them, so split or repeated reports do not
  // matter. Two distinct items end the wait.
  auto allReceived = [&] {
    drainMainQueue();
    for (const auto& batch : delegate_->contents) changed.insert(batch.begin(), batch.end());
    delegate_->contents.clear();
    return changed.size() >= 2;
  };
  ASSERT_TRUE(testing::waitUntil(allReceived, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  EXPECT_EQ(changed, (std::set<std::string>{folderA_, fileC_}));

  // Moving the root itself must be reported under its old path, the one the stream was given.
  fs::rename(folderA_, home_.at("A2"));
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        drainMainQueue();
        return !delegate_->rootChanges.empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)));
  EXPECT_EQ(delegate_->rootChanges, std::vector<std::string>{folderA_});
}

}  // namespace
}  // namespace kavrell
