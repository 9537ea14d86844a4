/*
 * Replaces or removes one stack file, with each system call made through FileCalls::current(). A
 * replacement runs the caller's write on the companion, syncs and closes it, renames it over the
 * target and then syncs the folder. Failures before the rename clean up the companion; a failed
 * folder sync is raised with the new file already in place.
 */
#include "stacks/StackFiles.h"

#include <fcntl.h>

#include <cerrno>

#include "foundation/KLException.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"

namespace kavrell {
namespace {

KLException stackFileError(int err, const std::string& reason, const std::string& path, const std::string& api) {
  KLException e(KLException::IO, reason);
  e.setPOSIXErr(err, api);
  e.setStrPath(path);
  return e;
}

}  // namespace

void replaceStackFile(const WBPathRef& path, const std::function<void(const WBFileContentRef&)>& write,
                      mode_t mode) {
  WBPathRef companion = WBPath::pathWithPath(path->cPath() + kStackFileReplacementSuffix);
  WBFileContentRef content = WBFileContent::contentOfPathObject(companion);
  try {
    FileCalls::current().unlink(companion->cPath().c_str());  // a leftover of an earlier failure
    // The mode of an open counts only when the file is created, so the unlink above also keeps a
    // leftover's permissions from passing to the new file.
    content->createAndOpen(O_RDWR | O_TRUNC, mode);
    write(content);
    FileCalls::current().point(kStackFileWrittenPoint);
    // A sync failure must stop the replacement: the old file is still the good one.
    if (FileCalls::current().fsync(content->fd()) != 0) {
      throw stackFileError(errno, "cannot sync stack file", companion->cPath(), "fsync");
    }
    content->close();
    if (FileCalls::current().rename(companion->cPath().c_str(), path->cPath().c_str()) != 0) {
      throw stackFileError(errno, "cannot replace stack file", path->cPath(), "rename");
    }
  } catch (...) {
    // The first failure is the one rethrown, so the results of this close and of the unlink are
    // dropped.
    content->closeReturningException();
    FileCalls::current().unlink(companion->cPath().c_str());
    throw;
  }
  // The rename must reach the device too.
  syncFolderOf(path->cPath(), "cannot sync stack file folder");
}

bool removeStackFile(const WBPathRef& path) { return FileCalls::current().unlink(path->cPath().c_str()) == 0; }

}  // namespace kavrell
