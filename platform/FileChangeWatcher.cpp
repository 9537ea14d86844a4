/*
 * Turns changes read from a watched folder tree into batches handed to a handler on a queue.
 * start() sets up the tree and then the reader thread, whose readEvents() passes each change to
 * the shared Batch; the first change of a batch schedules its delivery. treeLock_ guards the tree
 * and the batch's lock_ the gathered events; the handler runs with neither held, so a slow one
 * does not block the reader. Stopping goes the same way, reader first, then batch.
 */
#include "platform/FileChangeWatcher.h"

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/DescriptorReadThread.h"
#include "platform/WatchedFolderTree.h"

namespace kavrell {

namespace {

std::atomic<uint64_t> lastIdentifier{0};

}  // namespace

// The events gathered for one latency, and their delivery on the queue. Shared with
// the delivery blocks, which may run after the stream is gone.
class FileChangeWatcher::Batch : public std::enable_shared_from_this<Batch> {
 public:
  Batch(const FileChangeStreamSettings& settings, Handler handler)
      : queue_(settings.queue),
        latency_(settings.latency),
        pendingLimit_(settings.pendingLimit),
        roots_(settings.roots),
        handler_(std::move(handler)) {}

  void add(WatchedFolderTree::Change change) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_ || seen_.contains({change.path, change.flags})) return;
    // With a limit of 4 and two roots, the fifth distinct change clears the four gathered, puts in
    // a drop event for each root and is then appended itself, which leaves three. The second check
    // covers roots that fill the limit by themselves.
    if (events_.size() >= pendingLimit_) {
      dropAll();
      if (events_.size() >= pendingLimit_ || seen_.contains({change.path, change.flags})) return;
    }
    append(std::move(change.path), change.flags);
    // The latency runs from the first change of a batch, so steady changes cannot keep putting the
    // delivery off.
    if (scheduled_) return;
    scheduled_ = true;
    queue_.after(latency_, [weak = weak_from_this()] {
      if (auto batch = weak.lock()) batch->deliver();
    });
  }

  std::vector<FileChangeEvent> stop() {
    std::vector<FileChangeEvent> undelivered;
    {
      // lock_ must be released before the wait below: deliver() takes deliveryLock_ first and
      // lock_ second, so waiting with lock_ held would deadlock.
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
      undelivered.swap(events_);
    }
    // Wait out a delivery running on another thread; one on this thread is the caller.
    if (!queue_.isCurrent()) {
      std::lock_guard<std::mutex> wait(deliveryLock_);
    }
    return undelivered;
  }

 private:
  void append(std::string path, uint32_t flags) {
    seen_.emplace(path, flags);
    events_.push_back({std::move(path), flags, ++lastIdentifier});
  }

  // Too many events for one batch: what they said is given up for a rescan of every root.
  void dropAll() {
    events_.clear();
    seen_.clear();
    for (const std::string& root : roots_) append(root, kMustScanSubDirs | kUserDropped);
  }

  void deliver() {
    std::lock_guard<std::mutex> delivering(deliveryLock_);
    std::vector<FileChangeEvent> batch;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Cleared before the handler runs, so that a change added meanwhile schedules a delivery of
      // its own.
      scheduled_ = false;
      if (stopped_) return;
      batch.swap(events_);
      seen_.clear();
    }
    if (!batch.empty()) handler_(batch);
  }

  const DispatchQueue queue_;
  const std::chrono::milliseconds latency_;
  const size_t pendingLimit_;
  const std::vector<std::string> roots_;
  const Handler handler_;
  std::mutex lock_;
  std::vector<FileChangeEvent> events_;
  std::set<std::pair<std::string, uint32_t>> seen_;
  bool scheduled_ = false;
  bool stopped_ = false;
  std::mutex deliveryLock_;
};

std::unique_ptr<FileChangeStream> FileChangeWatcher::start(FileChangeStreamSettings settings, Handler handler,
                                                           std::vector<std::string>& unwatched) {
  auto watcher = std::make_unique<FileChangeWatcher>(Private{}, std::move(settings), std::move(handler));
  if (!watcher->watchRoots(unwatched)) return nullptr;
  watcher->reader_ = std::make_unique<DescriptorReadThread>(watcher->tree_->descriptor(), "file.changes",
                                                            [watcher = watcher.get()] { watcher->readEvents(); });
  return watcher;
}

// The batch is built from settings_, not from the moved-from parameter, so settings_ must stay
// declared before batch_.
FileChangeWatcher::FileChangeWatcher(Private, FileChangeStreamSettings settings, Handler handler)
    : settings_(std::move(settings)), batch_(std::make_shared<Batch>(settings_, std::move(handler))) {}

FileChangeWatcher::~FileChangeWatcher() { stop(); }

bool FileChangeWatcher::watchRoots(std::vector<std::string>& unwatched) {
  try {
    tree_ = std::make_unique<WatchedFolderTree>(settings_.fileEvents);
  } catch (const std::system_error&) {
    unwatched.insert(unwatched.end(), settings_.roots.begin(), settings_.roots.end());
    return false;
  }
  bool anyRoot = false;
  // watchRoot() stands left of the || so that every root is tried; the other way round, the first
  // success would skip the rest.
  for (const std::string& root : settings_.roots) anyRoot = tree_->watchRoot(root, unwatched) || anyRoot;
  return anyRoot;
}

std::vector<FileChangeEvent> FileChangeWatcher::stop() {
  // There is no reader yet when start() gives up after watchRoots() and the destructor comes here.
  if (reader_) reader_->stop();
  return batch_->stop();
}

size_t FileChangeWatcher::watchCount() const {
  std::lock_guard<std::mutex> guard(treeLock_);
  return tree_ ? tree_->watchCount() : 0;
}

void FileChangeWatcher::readEvents() {
  // Called before treeLock_ is taken, so a hook that blocks does not block watchCount().
  if (settings_.beforeEachRead) settings_.beforeEachRead();
  std::lock_guard<std::mutex> guard(treeLock_);
  tree_->readEvents([this](WatchedFolderTree::Change change) { batch_->add(std::move(change)); });
}

}  // namespace kavrell
