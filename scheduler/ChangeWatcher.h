// ChangeWatcher: watches the capture items of the actions that run when their items
// change, and tells its delegate which of them changed. One file-change stream serves
// every item (over each watched folder and the folder of each watched file); dropped
// events count as a change of everything below the folder they were dropped for. A
// change can be replayed at a later date.
//
// A watched folder changes when a reported path is the folder or lies inside it; a
// watched file (or link) when a reported path is the file itself. Any item changes
// when it lies in a folder whose events were dropped.
//
// Ownership and threads: owned by the scheduler, which it references weakly as its
// delegate. Used on the thread of its queue (the main queue), where the stream's
// batches and the replays arrive and the delegate is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/StochasticIntervalTimer.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"
#include "platform/FileChangeWatcher.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ChangeWatcherDelegate {
 public:
  virtual ~ChangeWatcherDelegate() = default;
  // Watched items that changed, each once.
  virtual void contentChangedInWatchedPaths(const std::vector<WBPathRef>& paths) = 0;
  // A watched folder (or the folder of a watched file) itself was moved or deleted.
  virtual void watchPathChanged(const WBPathRef& path) = 0;
};

class ChangeWatcher {
 public:
  static constexpr double kDefaultLatency = 30;
  static constexpr double kMinimumLatency = 2;
  static constexpr double kRepeatInterval = 60;
  // A replay farther away than this moves the replay timer to it.
  static constexpr double kRescheduleDistance = 30;
  static constexpr const char* kUnableToMonitorMessage =
      "Unable to monitor filesystem changes; item change event schedules will not run";
  static constexpr const char* kPartlyUnableToMonitorMessage =
      "Unable to monitor some folders for changes; item change event schedules will miss changes in them";

  using StreamStarter = std::function<std::unique_ptr<FileChangeStream>(
      FileChangeStreamSettings settings, FileChangeStream::Handler handler, std::vector<std::string>& unwatched)>;

  // The stream starter and the replay timer (whose clock is the watcher's) may be
  // replaced by tests; the queue is where streams deliver.
  explicit ChangeWatcher(StreamStarter startStream = FileChangeWatcher::start,
                         std::unique_ptr<IntervalTimerSource> repeatTimer = std::make_unique<DispatchIntervalTimerSource>(),
                         DispatchQueue queue = DispatchQueue::main());
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  std::shared_ptr<ChangeWatcherDelegate> delegate() const { return delegate_.lock(); }
  // With a delegate and roots the stream runs; otherwise it stops.
  void setDelegate(const std::weak_ptr<ChangeWatcherDelegate>& delegate);
  const std::vector<WBPathRef>& watching() const { return watchList_; }
  // The items to watch; those that do not exist now are not watched until set again.
  void setWatching(const std::vector<WBPathRef>& items);
  double latency() const { return latency_; }
  // Seconds, at least the minimum; applies from the next stream start.
  void setLatency(double seconds);
  uint64_t lastID() const { return lastID_; }
  void setLastID(uint64_t identifier) { lastID_ = identifier; }

  // Reports the items as changed again at the date (a date not in the future: a minute
  // from now), at the replay timer's next firing from then.
  void repeatPaths(const std::vector<WBPathRef>& items, PlistDate date);

  // What the stream is given.
  const std::vector<std::string>& rootList() const { return rootList_; }
  bool watchFiles() const { return watchFiles_; }
  bool streaming() const { return stream_ != nullptr; }
  bool repeating() const { return repeating_; }

 private:
  void startStream();
  void stopStream();
  void logUnwatched(const char* message, const std::vector<std::string>& paths) const;
  void streamEvents(const std::vector<FileChangeEvent>& events);
  std::vector<WBPathRef> changedItems(const std::vector<std::string>& changed,
                                      const std::vector<std::string>& dropped) const;
  void repeatTime();

  const StreamStarter startStream_;
  const std::unique_ptr<IntervalTimerSource> repeatTimer_;
  const DispatchQueue queue_;
  std::weak_ptr<ChangeWatcherDelegate> delegate_;
  std::unique_ptr<FileChangeStream> stream_;
  // Events a stopped stream had not delivered: the next stream delivers them.
  std::vector<FileChangeEvent> undelivered_;
  std::vector<WBPathRef> watchList_;
  std::vector<bool> watchListIsFile_;  // a file or link when set
  std::vector<std::string> rootList_;
  bool watchFiles_ = false;
  bool scanFiles_ = false;
  bool repeating_ = false;
  std::map<PlistDate, std::map<std::string, WBPathRef>> repeatEvents_;
  double latency_ = kDefaultLatency;
  uint64_t lastID_ = 0;
  // Blocks queued by the watcher run only while it lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kavrell
