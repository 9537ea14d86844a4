#include "processing/FileSystemEventWatcher.h"

#include "repository/layer/FileSystemEventsBookmark.h"

namespace kavrell {

FileSystemEventWatcher::Ref FileSystemEventWatcher::watcherForVolume(const WBVolumeInfo&) { return nullptr; }
FileSystemEventWatcher::Ref FileSystemEventWatcher::registerWatchPath(const WBPath&) { return nullptr; }
void FileSystemEventWatcher::stopAllWatchers() {}
bool FileSystemEventWatcher::logFSEvents() { return false; }

}  // namespace kavrell
