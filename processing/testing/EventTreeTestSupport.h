// Test helpers for the event history: a temporary folder with its volume, a replayed
// history for that volume installed as the process's event source, and lookups in an
// event tree by a path relative to the folder.
#pragma once

#include <memory>
#include <string>

#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/testing/TestSupport.h"
#include "processing/EventDirectory.h"
#include "processing/FileSystemEventSource.h"
#include "processing/testing/ReplayEventSource.h"

namespace kavrell::testing {

class ReplayedVolume {
 public:
  static constexpr const char* kHistoryUUID = "6E1F0C2A-4B7D-4C55-9A31-0D2E8F6B7A10";

  ReplayedVolume()
      : volume(WBVolumeInfo::volumeInfoForPath(folder.path())),
        source(std::make_shared<ReplayEventSource>()),
        relative(volume->relativePathOfPath(*WBPath::pathWithPath(folder.path())).value_or("") + "/") {
    source->setHistory(volume->path(), kHistoryUUID);
    FileSystemEventSource::setShared(source);
  }
  ~ReplayedVolume() { FileSystemEventSource::setShared(nullptr); }
  ReplayedVolume(const ReplayedVolume&) = delete;
  ReplayedVolume& operator=(const ReplayedVolume&) = delete;

  // The event path (relative to the volume's root) of a folder inside the temporary one.
  std::string eventPath(const std::string& inside) const { return relative + inside; }
  void record(uint32_t flags, const std::string& inside, uint64_t identifier) {
    source->record(volume->path(), flags, eventPath(inside), identifier);
  }

  // The node of the folder (relative to the temporary one, "" for itself) in a tree whose
  // root is the volume's; null when missing.
  EventDirectory::Ref node(const EventDirectory::Ref& root, const std::string& inside) const {
    EventDirectory::Ref at = root;
    std::string path = relative + inside;
    size_t start = 0;
    while (at && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) at = at->subdirectoryMatchingName(path.substr(start, end - start));
      start = end + 1;
    }
    return at;
  }

  TemporaryFolder folder;
  std::shared_ptr<WBVolumeInfo> volume;
  std::shared_ptr<ReplayEventSource> source;
  std::string relative;  // the temporary folder's path relative to the volume's root, with "/"
};

}  // namespace kavrell::testing
