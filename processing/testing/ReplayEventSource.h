// ReplayEventSource: a file-system event source with recorded histories, for tests of
// the history road. Each device (known by its volume's mount path) gets a history UUID
// and recorded events; a stream delivers, on a thread of its own, the recorded events
// after its start identifier that lie within its paths, then the end-of-history event,
// then the events recorded while it runs, until stopped.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/WBVolumeInfo.h"
#include "processing/EventDirectory.h"
#include "processing/FileSystemEventSource.h"

namespace kavrell::testing {

class ReplayEventSource : public FileSystemEventSource, public std::enable_shared_from_this<ReplayEventSource> {
 public:
  // Gives the device a history under the UUID (replacing any); `oldest` is the first
  // identifier it still holds (0: all).
  void setHistory(const std::string& volumePath, std::string uuid, uint64_t oldest = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    Device& device = devices_[volumePath];
    device.uuid = std::move(uuid);
    device.oldest = oldest;
    device.events.clear();
  }
  // Records an event (identifiers must grow); running streams deliver it live.
  void record(const std::string& volumePath, uint32_t flags, const std::string& path, uint64_t identifier) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      devices_[volumePath].events.push_back(FileSystemEvent{flags, path, identifier});
      current_ = std::max(current_, identifier);
    }
    changed_.notify_all();
  }
  void setCurrentEventId(uint64_t identifier) {
    std::lock_guard<std::mutex> guard(lock_);
    current_ = identifier;
  }
  // Streams that never report the end of their history (the catch-up must time out).
  void setWithholdEndOfHistory(bool withhold) { withholdEnd_ = withhold; }
  // Streams that do not start.
  void setRefuseStart(bool refuse) { refuseStart_ = refuse; }
  int streamsStarted() const { return streamsStarted_; }
  // The start identifiers of the streams, in order.
  std::vector<uint64_t> startIdentifiers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return startIdentifiers_;
  }

  std::optional<std::string> uuidForDevice(const WBVolumeInfo& volume) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = devices_.find(volume.path());
    if (found == devices_.end()) return std::nullopt;
    return found->second.uuid;
  }
  uint64_t currentEventId() override {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
  }
  uint64_t lastEventIdForDeviceBeforeTime(const WBVolumeInfo&, PlistDate) override { return currentEventId(); }
  uint64_t oldestEventIdForDevice(const WBVolumeInfo& volume) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = devices_.find(volume.path());
    return found == devices_.end() ? 0 : found->second.oldest;
  }

  std::unique_ptr<FileSystemEventStream> startStream(const WBVolumeInfo& volume, const std::vector<std::string>& paths,
                                                     uint64_t sinceId, EventBlock block) override {
    if (refuseStart_) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    ++streamsStarted_;
    startIdentifiers_.push_back(sinceId);
    auto stream = std::make_unique<Stream>(shared_from_this(), volume.path(), paths, std::move(block));
    // Historic events are those recorded before the start; later ones come live.
    const std::vector<FileSystemEvent>& recorded = devices_[volume.path()].events;
    stream->liveFrom = recorded.size();
    if (sinceId != kSinceNow) {
      for (const FileSystemEvent& one : recorded) {
        if (one.identifier > sinceId) stream->history.push_back(one);
      }
      if (!withholdEnd_) stream->history.push_back(FileSystemEvent{EventDirectory::kHistoryDone, "", current_});
    }
    stream->start();
    return stream;
  }

 private:
  struct Device {
    std::string uuid;
    uint64_t oldest = 0;
    std::vector<FileSystemEvent> events;
  };

  class Stream : public FileSystemEventStream {
   public:
    Stream(std::shared_ptr<ReplayEventSource> source, std::string device, std::vector<std::string> paths,
           EventBlock block)
        : source_(std::move(source)), device_(std::move(device)), paths_(std::move(paths)), block_(std::move(block)) {}
    ~Stream() override { stop(); }
    void start() {
      thread_ = std::thread([this] { run(); });
    }
    void stop() override {
      {
        std::lock_guard<std::mutex> guard(source_->lock_);
        stopped_ = true;
      }
      source_->changed_.notify_all();
      if (thread_.joinable()) thread_.join();
    }

    std::vector<FileSystemEvent> history;
    size_t liveFrom = 0;

   private:
    bool watched(const std::string& path) const {
      for (const std::string& within : paths_) {
        if (within == "/" || path.compare(0, within.size(), within) == 0) return true;
      }
      return false;
    }
    void deliver(const std::vector<FileSystemEvent>& batch) {
      std::vector<FileSystemEvent> selected;
      for (const FileSystemEvent& one : batch) {
        if ((one.flags & EventDirectory::kHistoryDone) != 0 || watched(one.path)) selected.push_back(one);
      }
      if (!selected.empty()) block_(selected);
    }
    void run() {
      deliver(history);
      std::unique_lock<std::mutex> guard(source_->lock_);
      for (;;) {
        source_->changed_.wait(guard, [this] {
          return stopped_ || source_->devices_[device_].events.size() > liveFrom;
        });
        if (stopped_) return;
        const std::vector<FileSystemEvent>& recorded = source_->devices_[device_].events;
        std::vector<FileSystemEvent> live(recorded.begin() + static_cast<std::ptrdiff_t>(liveFrom), recorded.end());
        liveFrom = recorded.size();
        guard.unlock();
        deliver(live);
        guard.lock();
      }
    }

    std::shared_ptr<ReplayEventSource> source_;
    std::string device_;
    std::vector<std::string> paths_;
    EventBlock block_;
    std::thread thread_;
    bool stopped_ = false;
  };

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Device> devices_;
  uint64_t current_ = 0;
  std::atomic<bool> withholdEnd_{false};
  std::atomic<bool> refuseStart_{false};
  std::atomic<int> streamsStarted_{0};
  std::vector<uint64_t> startIdentifiers_;
};

}  // namespace kavrell::testing
