#include "platform/VolumeFacts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavrell {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

bool resolved(const std::string& path, std::string& real) {
  char* text = ::realpath(path.c_str(), nullptr);
  if (!text) return false;
  real = text;
  ::free(text);
  return true;
}

// The mount of a path found by its resolved name in a table.
bool mountByName(const std::vector<MountEntry>& table, const std::string& path, MountEntry& mount) {
  std::string real;
  if (!resolved(path, real)) return false;
  const MountEntry* found = mountForPath(table, real);
  if (!found) {
    errno = ENOENT;
    return false;
  }
  mount = *found;
  return true;
}

}  // namespace

VolumeFacts& VolumeFacts::shared() {
  // Never destroyed: command threads may still look volumes up while the exit
  // destructors run.
  static VolumeFacts* facts = new VolumeFacts();
  return *facts;
}

VolumeFacts::VolumeFacts() { reopen(); }

VolumeFacts::~VolumeFacts() {
  if (mountInfoFd_ >= 0) ::close(mountInfoFd_);
}

bool VolumeFacts::mountHolding(const std::string& path, MountEntry& mount) {
  // The path is looked up before the poll: when the poll finds the table unchanged, the
  // mount identifier the look-up gave names a mount of the kept table (identifiers of
  // unmounted volumes are given out again). A change in between takes another round.
  for (int round = 0;; ++round) {
    struct statx info;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) return false;
    std::unique_lock guard(lock_);
    const uint64_t before = generation_;
    if (!refreshIfChanged()) break;
    if (generation_ != before && round < 3) continue;
    if (info.stx_mask & STATX_MNT_ID) {
      if (const MountEntry* entry = entryWithId(info.stx_mnt_id)) {
        mount = *entry;
        return true;
      }
      // A mount namespace of its own (unshare) lists other mounts than the one the
      // descriptor was opened in.
      if (round < 3) {
        reopen();
        continue;
      }
    }
    // No mount identifiers (older kernels), or a mount the table does not list.
    std::vector<MountEntry> table = table_;
    guard.unlock();
    return mountByName(table, path, mount);
  }
  // Nothing kept: mountinfo read for this look-up alone.
  std::vector<MountEntry> table;
  return readMountInfo(table) && mountByName(table, path, mount);
}

VolumeIdentity VolumeFacts::identityOf(const MountEntry& mount) {
  const DeviceKey key{mount.major, mount.minor, mount.source};
  uint64_t generation = 0;
  bool kept = false;
  {
    std::lock_guard guard(lock_);
    kept = refreshIfChanged();
    if (kept) {
      auto found = identities_.find(key);
      if (found != identities_.end()) return found->second;
    }
    generation = generation_;
    ++probes_;
  }
  // Probed unlocked: a slow device must not hold up the look-ups of other volumes.
  VolumeIdentity identity = volumeIdentity(mount.source);
  std::lock_guard guard(lock_);
  if (kept && generation == generation_) identities_[key] = identity;
  return identity;
}

uint64_t VolumeFacts::probeCount() const {
  std::lock_guard guard(lock_);
  return probes_;
}

bool VolumeFacts::refreshIfChanged() {
  // A forked child shares the parent's descriptor, and with it the change mark: it opens
  // its own.
  if (openedBy_ != ::getpid()) reopen();
  if (mountInfoFd_ < 0) return false;
  // The kernel marks the descriptor once per change and clears the mark as it reports it;
  // the table is read after the poll, so a change that comes between the two is in the
  // table and is merely reported once more.
  struct pollfd watch = {mountInfoFd_, POLLPRI, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  const bool changed = ready < 0 || (watch.revents & (POLLPRI | POLLERR)) != 0;
  if (tableValid_ && !changed) return true;
  identities_.clear();
  ++generation_;
  tableValid_ = readTable();
  return tableValid_;
}

void VolumeFacts::reopen() {
  if (mountInfoFd_ >= 0) ::close(mountInfoFd_);
  mountInfoFd_ = ::open(kMountInfo, O_RDONLY | O_CLOEXEC);
  openedBy_ = ::getpid();
  tableValid_ = false;
}

bool VolumeFacts::readTable() {
  std::string text;
  if (!readWholeFile(mountInfoFd_, text)) return false;
  table_ = parseMountInfo(text);
  return true;
}

const MountEntry* VolumeFacts::entryWithId(uint64_t mountId) const {
  for (const MountEntry& entry : table_)
    if (static_cast<uint64_t>(entry.mountId) == mountId) return &entry;
  return nullptr;
}

}  // namespace kavrell
