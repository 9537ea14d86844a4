/*
 * Each way of naming a folder ends here in one fsync on it, made through the current FileCalls.
 * The form that takes an item cuts the path down to its folder and hands on to the path form,
 * which opens, syncs and closes; the descriptor form only syncs. A failed open or fsync goes to a
 * helper that does not return.
 */
#include "platform/FolderSync.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/FileCalls.h"
#include "platform/PlistValue.h"

namespace kavrell {

namespace {

[[noreturn]] void raiseSyncFailure(const std::string& reason, int err, const char* api, const std::string& path) {
  raisePlistFailure("IO", reason,
                    {{"POSIXErr", PlistValue(err)},
                     {"ErrDescription", PlistValue(std::string(strerror(err)))},
                     {"API", PlistValue(api)},
                     {"Path", PlistValue(path)}});
}

std::string folderOf(const std::string& itemPath) {
  const size_t slash = itemPath.rfind('/');
  // A bare name such as "item" lies in the working directory; "/item" gives "/", and "/a/item"
  // gives "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : itemPath.substr(0, slash);
}

}  // namespace

void syncFolder(const std::string& path, const std::string& reason) {
  FileCalls& calls = FileCalls::current();
  const int fd = calls.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) raiseSyncFailure(reason, errno, "open", path);
  const int result = calls.fsync(fd);
  // Saved before close, which may overwrite errno; it is only used when fsync failed.
  const int err = errno;
  calls.close(fd);
  if (result != 0) raiseSyncFailure(reason, err, "fsync", path);
}

void syncFolderAt(int folderFd, const std::string& path, const std::string& reason) {
  if (FileCalls::current().fsync(folderFd) != 0) raiseSyncFailure(reason, errno, "fsync", path);
}

void syncFolderOf(const std::string& itemPath, const std::string& reason) {
  syncFolder(folderOf(itemPath), reason);
}

}  // namespace kavrell
