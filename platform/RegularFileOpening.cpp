/*
 * Opens a path without waiting, then asks fstat about the descriptor rather than the path, so the
 * check holds for the very item opened even if the path is replaced meanwhile.
 */
#include "platform/RegularFileOpening.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/FileCalls.h"

namespace kavrell {

RegularFileOpening RegularFileOpening::open(const std::string& path, int extraFlags) {
  FileCalls& calls = FileCalls::current();
  RegularFileOpening result;
  const int fd = calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags, 0);
  if (fd < 0) {
    result.error = errno;
    result.call = "open";
    return result;
  }
  struct stat info {};
  const bool examined = ::fstat(fd, &info) == 0;
  if (!examined || !S_ISREG(info.st_mode)) {
    // Read before close, which may change errno.
    result.error = examined ? EINVAL : errno;
    result.notRegular = examined;
    result.call = "fstat";
    calls.close(fd);
    return result;
  }
  result.fd = fd;
  return result;
}

}  // namespace kavrell
