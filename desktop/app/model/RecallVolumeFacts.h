// RecallVolumeFacts: what recall and restore ask of a mounted volume before they start
// a command (where it is mounted, its names, whether it keeps ownership and can be
// written), taken once from the volume so that the checks read one consistent picture.
// The volume itself travels with them: a restore names it to the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kavrell {

class WBVolumeInfo;

struct RecallVolumeFacts {
  std::shared_ptr<WBVolumeInfo> info;  // none only in tests
  std::string path;                    // the mount point
  std::string name;
  std::string displayName;
  bool usesOwnership = true;
  bool writable = true;

  // The facts of a volume; none without one.
  static std::optional<RecallVolumeFacts> of(const std::shared_ptr<WBVolumeInfo>& volume);
  // The facts of the volume that holds the path; none when it cannot be read.
  static std::optional<RecallVolumeFacts> ofPath(const std::string& path);
};

}  // namespace kavrell
