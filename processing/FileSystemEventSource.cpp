/*
 * Keeps the event source of the process behind one mutex. shared() makes the default source on
 * first use, and again after setShared(nullptr). It hands out a shared pointer, so a caller's
 * source stays alive even when another one is set meanwhile.
 */
#include "processing/FileSystemEventSource.h"

#include <mutex>

namespace kavrell {

namespace {

// Linux keeps no file-system event history across boots: no device has one.
class NoHistoryEventSource : public FileSystemEventSource {
 public:
  std::optional<std::string> uuidForDevice(const WBVolumeInfo&) override { return std::nullopt; }
  uint64_t currentEventId() override { return 0; }
  uint64_t lastEventIdForDeviceBeforeTime(const WBVolumeInfo&, PlistDate) override { return 0; }
  uint64_t oldestEventIdForDevice(const WBVolumeInfo&) override { return 0; }
  std::unique_ptr<FileSystemEventStream> startStream(const WBVolumeInfo&, const std::vector<std::string>&, uint64_t,
                                                     EventBlock) override {
    return nullptr;
  }
};

// A function-local static is built on first use, so the lock is ready even for a call made during
// static initialisation.
std::mutex& sharedLock() {
  static std::mutex lock;
  return lock;
}

FileSystemEventSource::Ref& sharedSource() {
  // Never destroyed: threads may still use it while the process exits.
  static FileSystemEventSource::Ref& source = *new FileSystemEventSource::Ref;
  return source;
}

}  // namespace

FileSystemEventSource::Ref FileSystemEventSource::shared() {
  std::lock_guard<std::mutex> guard(sharedLock());
  if (!sharedSource()) sharedSource() = std::make_shared<NoHistoryEventSource>();
  return sharedSource();
}

void FileSystemEventSource::setShared(Ref source) {
  std::lock_guard<std::mutex> guard(sharedLock());
  sharedSource() = std::move(source);
}

}  // namespace kavrell
