#include "platform/Openat2.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kavrell::openat2 {

namespace {
// 1 when the kernel serves openat2, 0 when not, -1 before the first look.
std::atomic<int> support{-1};
}  // namespace

long call(int dirfd, const char* name, uint64_t flags, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  return syscall(SYS_openat2, dirfd, name, &how, sizeof how);
}

bool kernelHasIt() {
  int known = support.load(std::memory_order_relaxed);
  if (known < 0) {
    long fd = call(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH);
    // A kernel without the call answers ENOSYS; a seccomp filter may answer EPERM.
    known = (fd >= 0 || (errno != ENOSYS && errno != EPERM)) ? 1 : 0;
    if (fd >= 0) close(static_cast<int>(fd));
    support.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

}  // namespace kavrell::openat2
