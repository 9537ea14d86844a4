// Volumes: the mounted file systems of the process's mount namespace, read from
// /proc/self/mountinfo; the identity (UUID, label) of the device a volume is mounted
// from, through libblkid; the capability words the system keeps for a volume, worked
// out from the file-system type; and MountWatcher, which reports mounts that appear
// and disappear by polling mountinfo for changes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavrell {

// One line of mountinfo; text fields are unescaped (raw bytes, not necessarily UTF-8).
struct MountEntry {
  int mountId = 0;
  int parentId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;          // the mounted folder inside its file system
  std::string mountPoint;
  std::string mountOptions;  // per mount: "rw,nosuid,..."
  std::string fsType;        // "ext4", "fuse.sshfs", ...
  std::string source;        // the device or source mounted from
  std::string superOptions;  // per file system

  bool hasOption(std::string_view option) const;  // in either option list
  bool operator==(const MountEntry&) const = default;
};

// Undoes the octal escapes the kernel writes for space, tab, newline and backslash
// (\040, \011, \012, \134); any other backslash stays as it is.
std::string unescapeMountField(std::string_view field);

// Parses mountinfo text; malformed lines are skipped and counted in *skipped.
// The whole text of an open file such as /proc/self/mountinfo, read again from its
// start; false when a read fails.
bool readWholeFile(int fd, std::string& text);
std::vector<MountEntry> parseMountInfo(std::string_view text, size_t* skipped = nullptr);

// Reads /proc/self/mountinfo; false with errno set when it cannot be read.
bool readMountInfo(std::vector<MountEntry>& entries);

// The mount that holds an absolute, resolved path: the entry with the longest mount
// point that is the path or a folder above it (later entries hide earlier ones on the
// same point). Null when none matches.
const MountEntry* mountForPath(const std::vector<MountEntry>& entries, std::string_view path);

// UUID (lower-case text as the device reports it) and label of a block device; empty
// strings when the device has none or cannot be probed (not a device, no permission).
struct VolumeIdentity {
  std::string uuid;
  std::string label;
};
VolumeIdentity volumeIdentity(const std::string& device);

// The capability words of a volume, in the system's bit layout (format bits such as
// 0x40 sparse files, interface bits such as 0x40 preallocation and 0x40000 swapping).
struct VolumeCapabilityWords {
  uint32_t format = 0;
  uint32_t interfaces = 0;
};
VolumeCapabilityWords capabilitiesForFileSystem(std::string_view fsType);

// Watches mountinfo and calls back, on its own thread, with the mounts that appeared
// and disappeared since the last look. The callback must not destroy the watcher.
class MountWatcher {
 public:
  using Callback = std::function<void(const std::vector<MountEntry>& appeared,
                                      const std::vector<MountEntry>& disappeared)>;
  MountWatcher() = default;
  ~MountWatcher();
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  // Starts watching; false with errno set when mountinfo cannot be opened.
  bool start(Callback callback);
  void stop();

  // The change between two listings, by mount identifier and mount point.
  static void difference(const std::vector<MountEntry>& before, const std::vector<MountEntry>& after,
                         std::vector<MountEntry>& appeared, std::vector<MountEntry>& disappeared);

 private:
  void run();

  Callback callback_;
  std::thread thread_;
  int mountInfoFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::vector<MountEntry> known_;
};

}  // namespace kavrell
