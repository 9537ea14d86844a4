// FileSystemEventSource: where the file-system event history of a device comes from.
// A history is identified per device by a UUID (it changes when the history is reset)
// and made of folder-level events, each with a 64-bit identifier that only grows.
//
// Linux keeps no event history across boots, so the default source answers "no history"
// for every device: no watcher is made, and every capture walks every folder. Tests set
// a recorded history (testing/ReplayEventSource.h) to drive the history road.
//
// Threads: any thread may call a source. A stream delivers its events on a thread of the
// source's choosing, one batch at a time and in identifier order; stop() returns only
// after the last delivery has finished, and no delivery follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class WBVolumeInfo;

// One folder-level event: its flags, the folder's path relative to the volume's root
// (folders end with "/"), and its identifier.
struct FileSystemEvent {
  uint32_t flags = 0;
  std::string path;
  uint64_t identifier = 0;
};

// A running event stream; stopped when released.
class FileSystemEventStream {
 public:
  virtual ~FileSystemEventStream() = default;
  virtual void stop() = 0;
};

class FileSystemEventSource {
 public:
  using Ref = std::shared_ptr<FileSystemEventSource>;
  using EventBlock = std::function<void(const std::vector<FileSystemEvent>& batch)>;

  // Identifier meaning "from now on": a stream started with it delivers no history.
  static constexpr uint64_t kSinceNow = UINT64_MAX;

  virtual ~FileSystemEventSource() = default;

  // The UUID of the device's event history in canonical text form; none when the
  // device keeps no history.
  virtual std::optional<std::string> uuidForDevice(const WBVolumeInfo& volume) = 0;
  // The identifier of the newest event in the system.
  virtual uint64_t currentEventId() = 0;
  // The last identifier of the device's history before the time.
  virtual uint64_t lastEventIdForDeviceBeforeTime(const WBVolumeInfo& volume, PlistDate time) = 0;
  // The oldest identifier the device's history still holds; 0 when it holds all.
  // A bookmark older than that cannot be trusted: the history has a gap.
  virtual uint64_t oldestEventIdForDevice(const WBVolumeInfo& volume) = 0;
  // Starts a stream over the paths (relative to the volume's root, ending with "/")
  // delivering, to `block`, the events after `sinceId` (none for kSinceNow), then one
  // event flagged 0x10 marking the end of the history, then live events until stopped.
  // Null when the stream did not start.
  virtual std::unique_ptr<FileSystemEventStream> startStream(const WBVolumeInfo& volume,
                                                             const std::vector<std::string>& paths,
                                                             uint64_t sinceId, EventBlock block) = 0;

  // The source of the process (the default one unless set).
  static Ref shared();
  // Replaces the source of the process; null restores the default. For tests.
  static void setShared(Ref source);
};

}  // namespace kavrell
