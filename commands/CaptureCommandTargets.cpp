// CaptureCommand: targets, the volumes that hold them, snapshots and path translation.
#include "commands/CaptureCommand.h"

namespace kavrell {

void CaptureCommand::resolveTargetPaths() {}

void CaptureCommand::snapshotCleanupForVolumes(const std::vector<WBVolumeInfoRef>& /*volumes*/) {}

WBPathRef CaptureCommand::translatePath(const WBPathRef& /*path*/) { return nullptr; }

WBVolumeInfoRef CaptureCommand::translateVolume(const WBVolumeInfoRef& /*volume*/) { return nullptr; }

}  // namespace kavrell
