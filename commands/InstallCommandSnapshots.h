// The install command's sweeps of what interrupted captures left: stale snapshots that
// no capture has mounted, and empty snapshot mount folders.
//
// A mount base may be shared (the temporary folder): in its ".com.kavrell.snap" folder,
// which must be the sweeper's or root's and writable by no one else, only empty
// folders that are neither links nor mount points and belong to root or the member are
// removed, by descriptor, never through a link; the ".com.kavrell.snap" folder goes too
// once nothing is left in it. Anything else stays as it is.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kavrell {

struct MountFolderOutcome {
  std::string path;
  int error = 0;  // 0: removed
};

// Sweeps the ".com.kavrell.snap" folder of one base; answers what it removed or failed to.
std::vector<MountFolderOutcome> sweepMountFolderBase(const std::string& base, uid_t member);

}  // namespace kavrell
