// Stack files: writing a small file of a stack (a configuration or a cached state) so
// that a crash or a failed write never leaves it torn: the new content goes to a
// companion file "<name>.new" in the same folder, reaches the device, and then
// replaces the file by a rename; the folder is synced so that the rename survives a
// power loss. On any failure the companion is removed and the old file stays as it was.
//
// Every call goes through FileCalls (so tests can put faults underneath). Reentrant;
// callers serialise writes of one file.
#pragma once

#include <sys/types.h>

#include <functional>

#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"

namespace kavrell {

// The companion file's suffix.
inline constexpr const char* kStackFileReplacementSuffix = ".new";
// The FileCalls point reached once the companion holds the new content, before it is
// synced and renamed: the middle of a file's replacement.
inline constexpr const char* kStackFileWrittenPoint = "stack.file.written";

// Runs write on a new, empty, open-for-updating content beside path, then puts it in
// path's place; the new file gets the mode (less the umask), so a file holding a
// secret is never readable by others, not even for a moment. Failures raise "IO" with
// the path, the call and the errno.
void replaceStackFile(const WBPathRef& path, const std::function<void(const WBFileContentRef&)>& write,
                      mode_t mode = 0664);

// Removes the file; a missing file (or any failure) is ignored. True when removed.
bool removeStackFile(const WBPathRef& path);

}  // namespace kavrell
