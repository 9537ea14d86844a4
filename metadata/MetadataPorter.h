// MetadataPorter and MetadataService: the item-information service a capture asks for
// an item's shown name, its item-information flags and its kind text.
//
// Linux has no separate session process that knows how a desktop shows an item, so the
// service answers in the calling process from the item itself: no shown name of its own
// (the file name is shown), no kind text, and the flags that describe what the item is
// (a plain file, a folder as a container, a symbolic link, invisible when the name
// begins with "."). Replies arrive before the query returns, in the order asked.
//
// Threads: the service keeps no state; any thread may perform tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "metadata/DisplayInfo.h"

namespace kavrell {

// Item-information flags the service answers (the bits the display information keeps).
enum ItemInfoFlags : uint32_t {
  kItemInfoIsPlainFile = DisplayInfo::kPlainFile,
  kItemInfoIsContainer = DisplayInfo::kContainer,
  kItemInfoIsSymlink = DisplayInfo::kSymlink,
  kItemInfoIsInvisible = DisplayInfo::kInvisible,
};

class MetadataService {
 public:
  virtual ~MetadataService() = default;
  // The name the item is shown by; none when it is shown by its file name.
  virtual void queryDisplayNameForPath(const std::string& path,
                                       const std::function<void(const std::optional<std::string>&)>& reply);
  // The item-information flags; 0 when the item cannot be looked at.
  virtual void queryLSFlagsForPath(const std::string& path, const std::function<void(uint32_t)>& reply);
  // The kind text; none on Linux.
  virtual void queryKindForPath(const std::string& path,
                                const std::function<void(const std::optional<std::string>&)>& reply);
};

class MetadataPorter {
 public:
  // Runs the block with the service of the user's session (here: in this process, on
  // the calling thread). Exceptions of the block reach the caller.
  static void performMetadataTasks(const std::function<void(MetadataService&)>& block);
};

}  // namespace kavrell
