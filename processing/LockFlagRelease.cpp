#include "processing/LockFlagRelease.h"

#include "foundation/Process.h"
#include "platform/FileFlags.h"

namespace kavrell {

namespace {

// Immutable and append-only, user and system bits.
constexpr uint32_t kLockFlags = kUFImmutable | kUFAppend | kSFImmutable | kSFAppend;

}  // namespace

bool releaseLockFlags(const std::string& path) {
  uint32_t flags = 0;
  return readFileFlags(path, flags) == 0 && releaseLockFlags(path, flags);
}

bool releaseLockFlags(const std::string& path, uint32_t flags) {
  if ((flags & kLockFlags) == 0 || !Process::isPrivileged()) return false;
  return writeFileFlags(path, flags & ~kLockFlags) == 0;
}

}  // namespace kavrell
