/*
 * Brings the stored icon files in line with the icons the client draws. refresh makes the folder,
 * then goes through each stored type and size and hands the drawn bytes to storeIconData. That
 * compares them with the file and, when they differ, writes a temporary file and renames it over
 * the target. Failures surface as exceptions, and one ends the refresh with the files already
 * replaced left in place.
 */
#include "desktop/shell/model/IconCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "catalog/metadata/IconFormat.h"
#include "catalog/metadata/SystemIconBuffer.h"
#include "desktop/shell/model/CachedSystemIconData.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "platform/FileCalls.h"

namespace kavrell {

namespace {

// The generic numbers whose icons are stored: the plain ones.
constexpr uint32_t kStoredGenericIconNumbers[] = {kGenericFolderIconNumber, kGenericDocumentIconNumber,
                                                  kComputerIconNumber, kGenericHardDiskIconNumber,
                                                  kUnknownFSObjectIconNumber};

bool holdsData(const std::string& path, const std::vector<uint8_t>& data, unsigned index) {
  try {
    auto current = SystemIconBuffer::readIconDataFile(path, index);
    return current && *current == data;
  } catch (const KLException&) {
    return false;  // unreadable or not one icon: replaced
  }
}

// A new file beside the target, made exclusively; answers its descriptor and path.
int createTemporaryBeside(const std::string& path, std::string& temporary) {
  // The process id separates processes and the atomic counter separates threads. A name left over
  // from an earlier run fails with EEXIST and the next number is tried; any other error returns at
  // once.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = FileCalls::current().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // The caller builds its exception from errno, so it must be set here.
  errno = EEXIST;
  return -1;
}

void writeAll(int fd, const std::vector<uint8_t>& data, const std::string& temporary) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = FileCalls::current().write(fd, data.data() + done, data.size() - done);
    // An interrupted write is repeated from the same offset, and a short one continues after the
    // bytes taken. A result of zero counts as failure, which keeps the loop from spinning.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw KLException::ioErrnoWithReason("cannot write icon cache file").setStrPath(temporary);
    done += size_t(wrote);
  }
  // Synced before the rename, so the final name does not come to stand for data still unwritten.
  if (FileCalls::current().fsync(fd) != 0)
    throw KLException::ioErrnoWithReason("cannot write icon cache file").setStrPath(temporary);
}

}  // namespace

std::string IconCache::workspaceFolder() {
  const std::string support = KLPath::userKLApplicationSupportPath()->path();
  if (support.empty()) throw KLException(KLException::IO, "no user library for the icon cache");
  const std::string folder = support + "/" + SystemIconBuffer::kWorkspaceFolderName;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw KLException(KLException::IO, "cannot create icon workspace folder: " + error.message()).setStrPath(folder);
  return folder;
}

unsigned IconCache::refresh() {
  // Called for its effect: the folder must exist before temporary files can be made in it.
  workspaceFolder();
  unsigned written = 0;
  for (uint32_t number : kStoredGenericIconNumbers) {
    const uint32_t type = GenericIconTypeForNumber(number);
    for (unsigned index = 0; index < kIconSizeCount; ++index) {
      const IconData data = CachedSystemIconData(type, index);
      const std::string path = SystemIconBuffer::iconDataFilePath(type, index);
      if (!storeIconData(path, *data, index)) continue;
      ++written;
      Logr::debugFormat("%s updated icon cache %s (%zu bytes)", "IconCache::refresh", path.c_str(), data->size());
    }
  }
  return written;
}

// The index serves only the comparison with the present file; the bytes are written as given.
bool IconCache::storeIconData(const std::string& path, const std::vector<uint8_t>& data, unsigned index) {
  if (holdsData(path, data, index)) return false;
  std::string temporary;
  const int fd = createTemporaryBeside(path, temporary);
  if (fd < 0) throw KLException::ioErrnoWithReason("cannot create icon cache file").setStrPath(path);
  bool closed = false;
  try {
    writeAll(fd, data, temporary);
    // Set before the call because a descriptor must not be closed twice, even when close reports
    // an error: another thread may already have been given the same number.
    closed = true;
    if (FileCalls::current().close(fd) != 0)
      throw KLException::ioErrnoWithReason("cannot write icon cache file").setStrPath(temporary);
  } catch (...) {
    if (!closed) FileCalls::current().close(fd);
    FileCalls::current().unlink(temporary.c_str());
    throw;
  }
  if (FileCalls::current().rename(temporary.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, and the exception should report why the rename failed.
    const int error = errno;
    FileCalls::current().unlink(temporary.c_str());
    errno = error;
    throw KLException::ioErrnoWithReason("cannot replace icon cache file").setStrPath(path);
  }
  return true;
}

}  // namespace kavrell
