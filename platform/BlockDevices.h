// BlockDevices: the block devices that carry a file system (udev's ID_FS_USAGE
// "filesystem"), mounted or not, with the file system's UUID and label, and events as
// such devices appear, change and disappear. The system source reads udev's database
// through sd-device and hears udev's events; where udev does not run it finds none and
// hears nothing. Tests use a stand-in source (platform/testing/StandInBlockDevices.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrell {

struct BlockDevice {
  std::string name;        // kernel name: "sdb1"
  std::string devicePath;  // "/dev/sdb1"
  std::string wholeDisk;   // kernel name of the disk holding it: "sdb" (the name itself for a whole disk)
  std::string uuid;        // the file system's UUID as udev reports it (often lower case)
  std::string label;       // the file system's label; may be empty

  bool operator==(const BlockDevice&) const = default;
};

// Volume UUIDs compare without case: udev reports them in lower case, volume
// information and archive references in upper case.
bool sameVolumeUUID(std::string_view a, std::string_view b);

// The device that holds a volume known by UUID and name: the first device whose UUID
// matches; else the first whose label equals the name. Null when neither matches.
const BlockDevice* deviceForVolume(const std::vector<BlockDevice>& devices, const std::optional<std::string>& uuid,
                                   const std::optional<std::string>& name);

class BlockDeviceSource {
 public:
  // appeared: the device carries a file system now (new, or its identity changed);
  // false: it left, or carries no file system any more.
  using Callback = std::function<void(const BlockDevice& device, bool appeared)>;

  virtual ~BlockDeviceSource() = default;
  // The file-system devices present now.
  virtual std::vector<BlockDevice> devices() = 0;
  // Starts the events; the callback runs on a thread of the source (the stand-in's:
  // the caller's). False, with the reason in failure, when no events can be had.
  virtual bool watch(Callback callback, std::string& failure) = 0;
  // No callback runs once this returns; the callback must not call it.
  virtual void stopWatching() = 0;

  // The machine's devices through sd-device.
  static std::unique_ptr<BlockDeviceSource> system();
};

// What a source has told so far, as a watcher keeps it: file-system devices by kernel
// name. Applies each event and answers whether it changed anything. Thread-safe.
class BlockDeviceTable {
 public:
  void reset(const std::vector<BlockDevice>& devices);
  bool apply(const BlockDevice& device, bool appeared);
  // A device event: the device named was removed, or now reads as described (no name
  // when it carries no file system). Answers the change to tell, if any: a device that
  // leaves or stops carrying a file system is told only when it was one.
  std::optional<std::pair<BlockDevice, bool>> applyEvent(const std::string& name, bool removed,
                                                         const BlockDevice& described);
  std::optional<BlockDevice> device(const std::string& name) const;
  std::vector<BlockDevice> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BlockDevice> devices_;
};

}  // namespace kavrell
