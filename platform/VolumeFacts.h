// VolumeFacts: the facts of the mounted volumes that cost the most to find, kept per
// mount: the mount table (/proc/self/mountinfo, parsed) and the identity of each mounted
// device (its superblock probed through libblkid), keyed by the device number. Both are
// dropped as soon as the mount table changes: the kernel marks an open mountinfo with
// POLLPRI on every mount and unmount, which a poll without waiting reads on each look-up.
// So a walk that asks for the volume of every item probes each device once, and a volume
// unmounted and replaced at the same point is seen afresh.
//
// Where mountinfo cannot be kept open, every look-up reads it again (nothing is kept). A
// forked child, and a process that moved to a mount namespace of its own, open it anew.
//
// Threads: shared() is process-wide; every operation may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Volumes.h"

namespace kavrell {

class VolumeFacts {
 public:
  static VolumeFacts& shared();

  VolumeFacts();
  ~VolumeFacts();
  VolumeFacts(const VolumeFacts&) = delete;
  VolumeFacts& operator=(const VolumeFacts&) = delete;

  // The mount that holds an existing path (links followed, as statfs follows them); false
  // with errno set when the path cannot be looked up, mountinfo cannot be read or no
  // mount holds it (ENOENT).
  bool mountHolding(const std::string& path, MountEntry& mount);

  // The identity of the device the mount is mounted from, probed once per device while
  // the mount table stays as it is.
  VolumeIdentity identityOf(const MountEntry& mount);

  // How many devices were probed so far (tests follow the cache through it).
  uint64_t probeCount() const;

 private:
  using DeviceKey = std::tuple<unsigned, unsigned, std::string>;

  // Brings the kept table up to date when mountinfo reports a change (lock held); false
  // with errno set when the table cannot be read.
  bool refreshIfChanged();
  // Opens mountinfo afresh (lock held): in a forked child, or in a new mount namespace.
  void reopen();
  bool readTable();
  const MountEntry* entryWithId(uint64_t mountId) const;

  mutable std::mutex lock_;
  int mountInfoFd_ = -1;
  pid_t openedBy_ = 0;
  bool tableValid_ = false;
  uint64_t generation_ = 0;  // counts the readings of the table
  std::vector<MountEntry> table_;
  std::map<DeviceKey, VolumeIdentity> identities_;
  uint64_t probes_ = 0;
};

}  // namespace kavrell
