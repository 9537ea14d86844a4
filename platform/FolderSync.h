// FolderSync: makes a folder's entries (names created, renamed or removed in it) reach
// the device, through FileCalls. Every writer that needs a name to be durable syncs its
// folder here, so all share one policy: a failed sync raises "IO" (POSIXErr, API, Path)
// through the platform's failure routine (a KLException wherever the foundation is
// linked). After a failed sync the page cache cannot be trusted, so the caller's commit
// must fail rather than go on as if the name were on the device.
#pragma once

#include <string>

namespace kavrell {

inline constexpr const char* kFolderSyncReason = "cannot sync folder";

// Syncs the folder at `path`.
void syncFolder(const std::string& path, const std::string& reason = kFolderSyncReason);
// Syncs the folder open as `folderFd` (not closed); `path` names it in the failure.
void syncFolderAt(int folderFd, const std::string& path, const std::string& reason = kFolderSyncReason);
// Syncs the folder that holds the item at `itemPath` (after its creation or a rename).
void syncFolderOf(const std::string& itemPath, const std::string& reason = kFolderSyncReason);

}  // namespace kavrell
