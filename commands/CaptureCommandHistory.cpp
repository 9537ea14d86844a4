// CaptureCommand: the change history of each captured volume.
#include "commands/CaptureCommand.h"

namespace kavrell {

void CaptureCommand::addIgnoredDirectory(const std::shared_ptr<WBDirectory>& /*directory*/) {}

bool CaptureCommand::logCaptureDecisions() const { return logCaptureDecisions_; }

FileSystemEventWatcher::Ref CaptureCommand::configuredWatcherForVolume(const WBVolumeInfoRef& /*volume*/) {
  return nullptr;
}

FileSystemEventsBookmark::ConstRef CaptureCommand::bookmarkForConfiguredWatcher(
    const FileSystemEventWatcher& /*watcher*/) {
  return nullptr;
}

}  // namespace kavrell
