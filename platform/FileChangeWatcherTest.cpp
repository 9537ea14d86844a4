/*
 * Runs real streams over temporary folders and compares what arrives with the file operations
 * made. The fixture starts each stream on a serial queue, and its handler appends every batch to
 * events_, which the tests poll from their own thread. Because reading and delivery are
 * asynchronous, a test first waits for an event that must come and only then checks counts or the
 * absence of others. The cases cover naming, moved folders, lost roots, both kinds of overflow and
 * stopping.
 */
#include "platform/FileChangeWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
namespace fs = std::filesystem;

constexpr auto kHangLimit = std::chrono::seconds(20);
constexpr uint32_t kKernelDrop = FileChangeWatcher::kMustScanSubDirs | FileChangeWatcher::kKernelDropped;
constexpr uint32_t kUserDrop = FileChangeWatcher::kMustScanSubDirs | FileChangeWatcher::kUserDropped;

// received() runs on the queue while the test body reads, so lock_ guards events_ and batches_.
// The handler captures the fixture; each test keeps its stream in a local variable, which is gone
// before the fixture's members are.
class FileChangeWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileChangeStream> start(FileChangeStreamSettings settings) {
    settings.queue = queue_;
    // The default latency of the settings is taken to mean that the test chose none, and 20 ms
    // keeps the waits short. A test that asked for exactly 30000 ms would get 20 ms as well.
    if (settings.latency == std::chrono::milliseconds(30000)) settings.latency = std::chrono::milliseconds(20);
    // FileChangeWatcher::start() appends to the list, so entries of an earlier stream would
    // otherwise remain.
    unwatched_.clear();
    return FileChangeWatcher::start(std::move(settings), [this](const auto& batch) { received(batch); }, unwatched_);
  }
  std::unique_ptr<FileChangeStream> startOver(std::vector<std::string> roots, bool fileEvents = false) {
    FileChangeStreamSettings settings;
    settings.roots = std::move(roots);
    settings.fileEvents = fileEvents;
    return start(std::move(settings));
  }
  void received(const std::vector<FileChangeEvent>& batch) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.insert(events_.end(), batch.begin(), batch.end());
    ++batches_;
  }
  // Flags are compared as a whole, not bit by bit: the default 0 matches an ordinary change and no
  // drop or root change.
  bool hasEvent(const std::string& path, uint32_t flags = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(events_.begin(), events_.end(),
                       [&](const FileChangeEvent& e) { return e.path == path && e.flags == flags; });
  }
  // Waits for the event; every later test of "no such event" is ordered after it.
  bool waitFor(const std::string& path, uint32_t flags = 0) {
    return testing::waitUntil([&] { return hasEvent(path, flags); }, kHangLimit);
  }
  // Answers a copy, so callers can go through it without holding lock_ while deliveries continue.
  std::vector<FileChangeEvent> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  std::set<std::string> paths() {
    std::set<std::string> all;
    for (const auto& event : events()) all.insert(event.path);
    return all;
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  TemporaryFolder folder_{"file-changes"};
  DispatchQueue queue_ = DispatchQueue::serial("test.changes");
  std::vector<std::string> unwatched_;
  std::mutex lock_;
  std::vector<FileChangeEvent> events_;
  size_t batches_ = 0;
};

TEST_F(FileChangeWatcherTest, EntryChangesNameTheFolderOrWithFileEventsTheItem) {
  for (bool fileEvents : {false, true}) {
    SCOPED_TRACE(fileEvents ? "file events" : "folder events");
    TemporaryFolder root{"changes-root", folder_.path()};
    fs::create_directories(root.at("sub"));
    auto stream = startOver({root.path()}, fileEvents);
    ASSERT_TRUE(stream);
    const std::string sub = root.at("sub");
    touch(sub + "/a");                               // create, modify
    fs::rename(sub + "/a", sub + "/b");              // move
    fs::remove(sub + "/b");                          // delete
    ::chmod(root.at("sub").c_str(), 0750);           // the folder's own attributes, seen from its parent
    touch(root.at("marker"));
    ASSERT_TRUE(waitFor(fileEvents ? root.at("marker") : root.path()));
    ASSERT_TRUE(waitFor(fileEvents ? sub + "/b" : sub));
    // With folder events, sub stands for the changes to a and b, and the root for the chmod of sub
    // and for the marker. With file events, sub is there because of its own chmod.
    std::set<std::string> expected = fileEvents ? std::set<std::string>{sub + "/a", sub + "/b", sub, root.at("marker")}
                                                : std::set<std::string>{sub, root.path()};
    EXPECT_EQ(paths(), expected);
    // Identifiers start at 1, so 0 lets the first comparison pass. They must rise across batches
    // too, since events_ joins them in order of delivery.
    uint64_t last = 0;
    for (const auto& event : events()) {
      EXPECT_GT(event.identifier, last);
      last = event.identifier;
    }
    // The stream has to end before events_ is cleared, or a late delivery could leak into the next
    // pass.
    stream.reset();
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
  }
}

TEST_F(FileChangeWatcherTest, FoldersAreWatchedAsTheyAppearAndFollowedWhenMoved) {
  const std::string root = folder_.at("root");
  const std::string outside = folder_.at("outside");
  fs::create_directories(root);
  fs::create_directories(outside + "/brought/in");
  auto stream = startOver({root}, true);
  ASSERT_TRUE(stream);
  auto* watcher = static_cast<FileChangeWatcher*>(stream.get());
  EXPECT_EQ(watcher->watchCount(), 1u);

  // All three folders are made in one go, so n2 and n3 may exist before n1 is watched. The event
  // for the file in n3 shows that they were found all the same.
  fs::create_directories(root + "/n1/n2/n3");
  ASSERT_TRUE(waitFor(root + "/n1"));
  touch(root + "/n1/n2/n3/deep");
  ASSERT_TRUE(waitFor(root + "/n1/n2/n3/deep"));

  // The folder arrives with "in" already inside it, and the kernel reports only the move of the
  // top folder. The watcher has to look below it by itself.
  fs::rename(outside + "/brought", root + "/brought");
  ASSERT_TRUE(waitFor(root + "/brought"));
  touch(root + "/brought/in/file");
  ASSERT_TRUE(waitFor(root + "/brought/in/file"));

  // Moved inside the tree: what lies below it is reported under its new path.
  fs::rename(root + "/n1", root + "/m1");
  touch(root + "/m1/n2/n3/again");
  ASSERT_TRUE(waitFor(root + "/m1/n2/n3/again"));
  EXPECT_FALSE(hasEvent(root + "/n1/n2/n3/again"));

  // Moved out of the tree: no longer watched.
  fs::rename(root + "/m1", outside + "/m1");
  ASSERT_TRUE(waitFor(root + "/m1"));
  // The earlier move may already have reported m1, so the watch count is what shows that this one
  // was handled: of six folders, m1, n2 and n3 go and three stay.
  EXPECT_TRUE(testing::waitUntil([&] { return watcher->watchCount() == 3u; }, kHangLimit));  // root, brought, in
  touch(outside + "/m1/n2/n3/gone");
  touch(root + "/marker");
  ASSERT_TRUE(waitFor(root + "/marker"));
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  for (const std::string& path : paths()) EXPECT_EQ(path.rfind(root, 0), 0u) << path;
}

TEST_F(FileChangeWatcherTest, ARootRemovedOrMovedIsARootChangeAndEndsItsWatches) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> ends = {
      {"removed", [](const std::string& root) { fs::remove_all(root); }},
      {"moved", [this](const std::string& root) { fs::rename(root, folder_.at("elsewhere")); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    const std::string root = folder_.at("root");
    const std::string other = folder_.at("other");
    // Made anew in each pass, because the previous pass removed the root or moved it away.
    fs::create_directories(root + "/inner");
    fs::create_directories(other);
    auto stream = startOver({root, other});
    ASSERT_TRUE(stream);
    auto* watcher = static_cast<FileChangeWatcher*>(stream.get());
    // The root, its inner folder and the other root. Once the first root has ended, only the other
    // one is left, hence the 1 below.
    EXPECT_EQ(watcher->watchCount(), 3u);
    end(root);
    ASSERT_TRUE(waitFor(root, FileChangeWatcher::kRootChanged));
    EXPECT_TRUE(testing::waitUntil([&] { return watcher->watchCount() == 1u; }, kHangLimit));
    // Losing one root must not end the stream for the others.
    touch(other + "/still");
    ASSERT_TRUE(waitFor(other));
    stream.reset();
    // In the "removed" pass this folder does not exist, which remove_all() accepts without an
    // error.
    fs::remove_all(folder_.at("elsewhere"));
    fs::remove_all(other);
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
  }
}

TEST_F(FileChangeWatcherTest, AStreamStartsWhenAtLeastOneRootCanBeWatched) {
  fs::create_directories(folder_.at("present"));
  touch(folder_.at("file"));
  fs::create_directory_symlink(folder_.at("present"), folder_.at("link"));
  // A root must itself be a folder: a symbolic link is refused even though it leads to one. With
  // no root left to watch, start() answers null.
  EXPECT_FALSE(startOver({folder_.at("missing"), folder_.at("file"), folder_.at("link")}));
  EXPECT_EQ(unwatched_, (std::vector<std::string>{folder_.at("missing"), folder_.at("file"), folder_.at("link")}));
  auto stream = startOver({folder_.at("missing"), folder_.at("present")});
  ASSERT_TRUE(stream);
  EXPECT_EQ(unwatched_, std::vector<std::string>{folder_.at("missing")});
}

TEST_F(FileChangeWatcherTest, MoreEventsThanTheBatchKeepsDropEveryRoot) {
  const std::string a = folder_.at("a");
  const std::string b = folder_.at("b");
  fs::create_directories(a);
  fs::create_directories(b);
  FileChangeStreamSettings settings;
  settings.roots = {a, b};
  settings.fileEvents = true;
  settings.pendingLimit = 4;
  settings.latency = std::chrono::milliseconds(300);
  auto stream = start(settings);
  ASSERT_TRUE(stream);
  // If all ten files are read within one latency, f0 to f3 fill the batch, and f4 replaces them
  // with two drop events and itself. f6 and f8 do the same again, which leaves a, b, f8 and f9:
  // four events.
  for (int i = 0; i < 10; ++i) touch(a + "/f" + std::to_string(i));
  ASSERT_TRUE(waitFor(a, kUserDrop));
  // No wait is needed: the drop events of all roots are put in together, so b's comes in the same
  // batch as a's.
  EXPECT_TRUE(hasEvent(b, kUserDrop));
  EXPECT_LE(events().size(), 4u);
}

TEST_F(FileChangeWatcherTest, AKernelQueueOverflowDropsEveryRootAndWatchesWhatWasMadeMeanwhile) {
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // The count stays 0 when the limit cannot be read, and a very large queue would take too long to
  // fill.
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "the kernel's event queue holds " << queued << " events";
  const std::string root = folder_.at("root");
  fs::create_directories(root);
  touch(root + "/one");
  touch(root + "/two");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FileChangeStreamSettings settings;
  settings.roots = {root};
  // Holds the reader before its first read, so the kernel's queue fills without being drained.
  // Once released, the shared future lets every later read pass at once.
  settings.beforeEachRead = [released] { released.wait(); };
  auto stream = start(settings);
  ASSERT_TRUE(stream);
  // Alternate two files: the kernel merges only repeats of the last event.
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // The loop includes i == queued, so it makes one change more than the queue holds: 16385 for a
  // limit of 16384.
  for (long i = 0; i <= queued; ++i) ::utimensat(AT_FDCWD, (root + (i % 2 ? "/one" : "/two")).c_str(), now, 0);
  // Made while the queue is full, so its own creation event is lost. The event awaited at the end
  // can come only if the overflow made the watcher look through the tree again.
  fs::create_directories(root + "/late");
  release.set_value();
  ASSERT_TRUE(waitFor(root, kKernelDrop));
  touch(root + "/late/file");
  EXPECT_TRUE(waitFor(root + "/late"));
}

TEST_F(FileChangeWatcherTest, StopAnswersWhatWasNotDeliveredAndNothingFollows) {
  const std::string root = folder_.at("root");
  fs::create_directories(root);
  std::atomic<int> reads{0};
  FileChangeStreamSettings settings;
  settings.roots = {root};
  settings.fileEvents = true;
  // Far longer than the test runs, so whatever is gathered stays undelivered until stop().
  settings.latency = std::chrono::hours(1);
  settings.beforeEachRead = [&] { ++reads; };
  auto stream = start(settings);
  ASSERT_TRUE(stream);
  touch(root + "/first");
  ASSERT_TRUE(testing::waitUntil([&] { return reads >= 1; }, kHangLimit));
  // A second read begins only after the first one's events were gathered.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        // Touched again on each try so that there is something for a second read; repeats of the
        // same path add nothing to the batch.
        touch(root + "/second");
        return reads >= 2;
      },
      kHangLimit, std::chrono::milliseconds(10)));
  std::vector<FileChangeEvent> undelivered = stream->stop();
  ASSERT_FALSE(undelivered.empty());
  EXPECT_EQ(undelivered.front().path, root + "/first");
  touch(root + "/third");
  // The first stop() took the gathered events out, and a stopped batch accepts no more, so the
  // third file is not there either.
  EXPECT_TRUE(stream->stop().empty());
  // The queue is serial, so once this empty block has run, any delivery queued before it has
  // finished.
  queue_.sync([] {});
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_EQ(batches_, 0u);
}

}  // namespace
}  // namespace kavrell
