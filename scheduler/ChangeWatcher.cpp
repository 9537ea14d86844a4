/*
 * Turns batches of file-system events into delegate calls that list the watched items they touch.
 * setWatching derives the stream's roots from the items and restarts the stream when the roots or
 * the need for file events change; streamEvents sorts each batch, and changedItems maps its paths
 * back to items. Replays take a separate route, filed by date in repeatPaths and released by the
 * timer in repeatTime. The stream handler and the timer callback hold a bare pointer to the
 * watcher, so its destructor must end both.
 */
#include "scheduler/ChangeWatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "foundation/Logr.h"
#include "processing/MinimalItemArray.h"

namespace kavrell {

namespace {

enum class ItemKind { Missing, Folder, File };

// stat follows links, so a link without a target is missing. lstat then judges the link itself, so
// a link to a folder counts as a file and is watched through its parent.
ItemKind kindOf(const WBPath& item) {
  struct stat st;
  if (::stat(item.path().c_str(), &st) != 0) return ItemKind::Missing;
  if (::lstat(item.path().c_str(), &st) != 0) return ItemKind::Missing;
  if (S_ISDIR(st.st_mode)) return ItemKind::Folder;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? ItemKind::File : ItemKind::Missing;
}

// Containment by the path texts alone: a stream never crosses into another volume, and
// an item deleted since it was reported has no volume left to compare.
bool liesWithin(const std::string& folder, const std::string& path) {
  if (path == folder || folder == "/") return path.starts_with("/");
  // The separator after the prefix is required: /x/AB starts with /x/A but does not lie in it.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool anyWithin(const std::string& folder, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return liesWithin(folder, path); });
}

PlistDate::duration seconds(double value) {
  return std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(value));
}

}  // namespace

ChangeWatcher::ChangeWatcher(StreamStarter startStream, std::unique_ptr<IntervalTimerSource> repeatTimer,
                             DispatchQueue queue)
    : startStream_(std::move(startStream)), repeatTimer_(std::move(repeatTimer)), queue_(std::move(queue)) {}

ChangeWatcher::~ChangeWatcher() {
  stopStream();
  repeatTimer_->invalidate();
}

void ChangeWatcher::setDelegate(const std::weak_ptr<ChangeWatcherDelegate>& delegate) {
  // When neither pointer orders before the other they share one owner, expired or not, or are both
  // empty, and nothing changes. Swapping one live delegate for another keeps a running stream,
  // because startStream returns early.
  if (!delegate_.owner_before(delegate) && !delegate.owner_before(delegate_)) return;
  delegate_ = delegate;
  if (!delegate_.expired() && !rootList_.empty()) {
    startStream();
  } else {
    stopStream();
  }
}

void ChangeWatcher::setWatching(const std::vector<WBPathRef>& items) {
  std::vector<WBPathRef> list;
  for (const WBPathRef& item : items) {
    // Only neighbours are compared, so A, B, A keeps both A's; changedItems reports such an item
    // once.
    if (!list.empty() && list.back()->isEqual(*item)) continue;
    list.push_back(item);
  }
  MinimalItemArray roots;
  std::vector<bool> isFile;
  bool files = false;
  for (const WBPathRef& item : list) {
    ItemKind kind = kindOf(*item);
    isFile.push_back(kind == ItemKind::File);
    if (kind == ItemKind::Folder) roots.addPath(item);
    if (kind == ItemKind::File) {
      roots.addPath(item->parent());
      files = true;
    }
  }
  std::vector<std::string> rootList = roots.stringPaths();
  // Exchanging one file for another in the same folder leaves roots and flag equal, so the stream
  // runs on and only the lists below change.
  if (rootList != rootList_ || files != watchFiles_) {
    stopStream();
    rootList_ = std::move(rootList);
    watchFiles_ = scanFiles_ = files;
    if (!rootList_.empty() && !delegate_.expired()) startStream();
  }
  watchList_ = std::move(list);
  watchListIsFile_ = std::move(isFile);
}

void ChangeWatcher::setLatency(double seconds) { latency_ = std::max(seconds, kMinimumLatency); }

void ChangeWatcher::startStream() {
  if (stream_) return;
  FileChangeStreamSettings settings;
  settings.roots = rootList_;
  settings.latency = std::chrono::milliseconds(std::llround(latency_ * 1000));
  settings.fileEvents = watchFiles_;
  settings.queue = queue_;
  std::vector<std::string> unwatched;
  stream_ = startStream_(std::move(settings), [this](const std::vector<FileChangeEvent>& batch) { streamEvents(batch); },
                         unwatched);
  // A failed start leaves undelivered_ as it is, for the next stream that does start.
  if (!stream_) {
    logUnwatched(kUnableToMonitorMessage, rootList_);
    return;
  }
  if (!unwatched.empty()) logUnwatched(kPartlyUnableToMonitorMessage, unwatched);
  if (undelivered_.empty()) return;
  // What the last stream gathered is delivered as this one's first batch.
  queue_.async([this, alive = std::weak_ptr<bool>(alive_), events = std::exchange(undelivered_, {})] {
    if (alive.lock() && stream_) streamEvents(events);
  });
}

void ChangeWatcher::stopStream() {
  if (!stream_) return;
  std::vector<FileChangeEvent> events = stream_->stop();
  undelivered_.insert(undelivered_.end(), events.begin(), events.end());
  stream_.reset();
}

void ChangeWatcher::logUnwatched(const char* message, const std::vector<std::string>& paths) const {
  PlistArray list;
  for (const std::string& path : paths) list.emplace_back(path);
  LogLine line = Logr::log(kLogCaution, LogLine(), message);
  Logr::log(kLogDetails, line, "paths", PlistValue(std::move(list)));
}

void ChangeWatcher::streamEvents(const std::vector<FileChangeEvent>& events) {
  std::vector<std::string> changed;
  std::vector<std::string> dropped;
  for (const FileChangeEvent& event : events) {
    // The order of these tests matters: a wrap only resets the identifier, and a drop counts as a
    // drop whatever other flags it carries, without moving lastID_.
    if (event.flags & FileChangeWatcher::kEventIdsWrapped) {
      lastID_ = 0;
    } else if (event.flags & FileChangeWatcher::kMustScanSubDirs) {
      Logr::debugFormat("%s dropped FS change events; assume anything in %s changed",
                        (event.flags & FileChangeWatcher::kUserDropped) ? "scheduler" : "kernel", event.path.c_str());
      dropped.push_back(event.path);
    } else {
      if (event.flags & FileChangeWatcher::kRootChanged) {
        if (auto delegate = delegate_.lock()) delegate->watchPathChanged(WBPath::pathWithPath(event.path));
      } else {
        changed.push_back(event.path);
      }
      lastID_ = event.identifier;
    }
  }
  std::vector<WBPathRef> items = changedItems(changed, dropped);
  if (items.empty()) return;
  if (auto delegate = delegate_.lock()) delegate->contentChangedInWatchedPaths(items);
}

std::vector<WBPathRef> ChangeWatcher::changedItems(const std::vector<std::string>& changed,
                                                   const std::vector<std::string>& dropped) const {
  std::vector<WBPathRef> items;
  for (size_t i = 0; i < watchList_.size(); ++i) {
    const std::string& item = watchList_[i]->path();
    // A file needs its exact path in the batch. Folders, and items missing when the list was set,
    // match a path at or below their own.
    bool fileRule = scanFiles_ && watchListIsFile_[i];
    bool hit = fileRule ? std::find(changed.begin(), changed.end(), item) != changed.end() : anyWithin(item, changed);
    hit = hit || std::any_of(dropped.begin(), dropped.end(),
                             [&](const std::string& root) { return liesWithin(root, item); });
    bool listed = std::any_of(items.begin(), items.end(), [&](const WBPathRef& p) { return p->isEqual(item); });
    if (hit && !listed) items.push_back(watchList_[i]);
  }
  return items;
}

void ChangeWatcher::repeatPaths(const std::vector<WBPathRef>& items, PlistDate date) {
  PlistDate now = repeatTimer_->now();
  if (date <= now) date = now + seconds(kRepeatInterval);
  // The timer must be running before its next fire date is compared below. That date is only moved
  // earlier: with a tick due at 120 s, a replay for 180 s leaves it alone.
  if (!repeating_) {
    repeatTimer_->start(kRepeatInterval, 0, [this] { repeatTime(); });
    repeating_ = true;
  }
  auto& waiting = repeatEvents_[date];
  for (const WBPathRef& item : items) waiting.emplace(item->path(), item);
  if (repeatTimer_->nextFireDate() > date) repeatTimer_->setNextFireDate(date);
}

void ChangeWatcher::repeatTime() {
  const PlistDate now = repeatTimer_->now();
  std::optional<PlistDate> next;
  std::map<std::string, WBPathRef> due;
  for (auto entry = repeatEvents_.begin(); entry != repeatEvents_.end();) {
    if (entry->first > now) {
      next = next ? std::min(*next, entry->first) : entry->first;
      ++entry;
      continue;
    }
    // Merging by path reports an item that waited under two due dates once.
    due.insert(entry->second.begin(), entry->second.end());
    entry = repeatEvents_.erase(entry);
  }
  // The timer is settled before the delegate is called, so a delegate may call repeatPaths from
  // there. A date 60 seconds off moves the timer; one 20 seconds off is left to the ordinary tick.
  if (!next) {
    repeatTimer_->invalidate();
    repeating_ = false;
  } else if (*next - now > seconds(kRescheduleDistance)) {
    Logr::debugFormat("%s reschedule to fire at %s", "-[ChangeWatcher repeatTime:]",
                      Logr::formatLogDate(*next).c_str());
    repeatTimer_->setNextFireDate(*next);
  }
  if (due.empty()) return;
  std::vector<WBPathRef> items;
  for (auto& [path, item] : due) items.push_back(item);
  if (auto delegate = delegate_.lock()) delegate->contentChangedInWatchedPaths(items);
}

}  // namespace kavrell
