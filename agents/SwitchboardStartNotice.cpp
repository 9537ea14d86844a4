/*
 * Creates an empty file in an opened folder and renames it to its final name, with both steps
 * taken relative to one descriptor so that they land in the same folder. A failed step comes back
 * as its errno value.
 */
#include "agents/SwitchboardStartNotice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/OwnedDescriptor.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

using Descriptor = OwnedDescriptor;

}  // namespace

int SwitchboardStartNotice::post(const std::string& folder, const std::string& serviceName) {
  const Descriptor parent(openFolder(folder));
  if (parent.get() < 0) return errno;
  const std::string notice = serviceName + ".started";
  // Made under a name of this process, then renamed, so a watcher sees one complete move.
  const std::string temporary = "." + notice + "." + std::to_string(::getpid());
  {
    const Descriptor file(
        ::openat(parent.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return errno;
  }
  if (::renameat(parent.get(), temporary.c_str(), parent.get(), notice.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno while it removes the leftover temporary
    // file.
    const int failed = errno;
    ::unlinkat(parent.get(), temporary.c_str(), 0);
    return failed;
  }
  return 0;
}

}  // namespace kavrell
