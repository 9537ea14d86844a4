/*
 * Takes a snapshot of a mounted volume's facts, from the volume itself or from a path on it. The
 * path variant finds the volume and hands it on, so the choice of the data sibling holds for both.
 */
#include "desktop/app/model/RecallVolumeFacts.h"

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

std::optional<RecallVolumeFacts> RecallVolumeFacts::of(const std::shared_ptr<WBVolumeInfo>& volume) {
  if (!volume) return std::nullopt;
  // A volume with a separate data sibling takes its items there.
  std::shared_ptr<WBVolumeInfo> target = volume->dataVolumeInfo();
  // From here on all facts describe the chosen target, so path and writability belong to the same
  // volume.
  if (!target) target = volume;
  RecallVolumeFacts facts;
  facts.info = target;
  facts.path = target->path();
  facts.name = target->name();
  facts.displayName = target->displayName();
  facts.usesOwnership = target->usesOwnership();
  facts.writable = target->isWritable();
  return facts;
}

std::optional<RecallVolumeFacts> RecallVolumeFacts::ofPath(const std::string& path) {
  try {
    return of(WBVolumeInfo::volumeInfoForPath(path));
  } catch (const KLException& e) {
    Logr::log(kLogDebug, e);
    return std::nullopt;
  }
}

}  // namespace kavrell
