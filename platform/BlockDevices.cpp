/*
 * Lists the block devices that carry a file system through sd-device and turns udev's events into
 * changes told to a callback. A watch first fills a table from an enumeration, then opens a
 * monitor on an event loop run by a thread of its own. That thread describes the device of an
 * event, applies it to the table and calls back only when the table changed. The members the
 * thread uses are set up before it starts and released after it is joined, so that order must hold
 * in any change to starting or stopping.
 */
#include "platform/BlockDevices.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kavrell {

// Folds only A to Z, so the result does not depend on the locale. The sizes are compared first
// because std::equal takes its length from a alone and would otherwise read past a shorter b.
bool sameVolumeUUID(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The answer points into the caller's vector, so it holds only while that vector lives unchanged.
const BlockDevice* deviceForVolume(const std::vector<BlockDevice>& devices, const std::optional<std::string>& uuid,
                                   const std::optional<std::string>& name) {
  const BlockDevice* named = nullptr;
  for (const BlockDevice& device : devices) {
    // Both sides must be non-empty: two empty UUIDs compare equal, and an empty request would
    // otherwise match a device that has none.
    if (uuid && !uuid->empty() && !device.uuid.empty() && sameVolumeUUID(*uuid, device.uuid)) return &device;
    // A label match is only remembered, because a later device may still match by UUID.
    if (!named && name && !name->empty() && device.label == *name) named = &device;
  }
  return named;
}

// ---- BlockDeviceTable ----

void BlockDeviceTable::reset(const std::vector<BlockDevice>& devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.clear();
  for (const BlockDevice& device : devices) devices_[device.name] = device;
}

// A departure needs only the name and counts as a change when an entry was erased.
bool BlockDeviceTable::apply(const BlockDevice& device, bool appeared) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!appeared) return devices_.erase(device.name) > 0;
  auto found = devices_.find(device.name);
  // Equality covers all five fields, so a new label under the same kernel name is a change, while
  // a repeated event is not.
  if (found != devices_.end() && found->second == device) return false;
  devices_[device.name] = device;
  return true;
}

// Takes no lock itself: device() and apply() both lock the mutex, which is not recursive, so
// holding it here would deadlock.
std::optional<std::pair<BlockDevice, bool>> BlockDeviceTable::applyEvent(const std::string& name, bool removed,
                                                                         const BlockDevice& described) {
  if (!removed && !described.name.empty()) {
    if (!apply(described, true)) return std::nullopt;
    return std::pair{described, true};
  }
  // The identity to tell comes from the table, since a removed or wiped device arrives with an
  // empty description. A device that was not in the table is not told.
  std::optional<BlockDevice> known = device(name);
  if (!known || !apply(*known, false)) return std::nullopt;
  return std::pair{*known, false};
}

std::optional<BlockDevice> BlockDeviceTable::device(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = devices_.find(name);
  if (found == devices_.end()) return std::nullopt;
  // Returned as a copy, so the caller holds nothing of the map once the lock is released.
  return found->second;
}

std::vector<BlockDevice> BlockDeviceTable::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BlockDevice> devices;
  for (const auto& [name, device] : devices_) devices.push_back(device);
  return devices;
}

// ---- The system's devices ----

namespace {

// A failed lookup and an absent property both read as empty. The text is copied because the device
// owns the pointer.
std::string property(sd_device* device, const char* key) {
  const char* value = nullptr;
  return sd_device_get_property_value(device, key, &value) >= 0 && value ? value : "";
}

std::string sysname(sd_device* device) {
  const char* value = nullptr;
  return sd_device_get_sysname(device, &value) >= 0 && value ? value : "";
}

// For a partition such as sdb1 this climbs to the parent disk, sdb; for other devices, or when no
// such parent is found, the device's own name stands.
std::string wholeDiskOf(sd_device* device, const std::string& name) {
  const char* type = nullptr;
  sd_device* disk = nullptr;  // owned by the device
  if (sd_device_get_devtype(device, &type) >= 0 && type && std::strcmp(type, "partition") == 0 &&
      sd_device_get_parent_with_subsystem_devtype(device, "block", "disk", &disk) >= 0)
    return sysname(disk);
  return name;
}

// The device's identity; no name when it carries no file system.
BlockDevice describe(sd_device* device) {
  BlockDevice described;
  if (property(device, "ID_FS_USAGE") != "filesystem") return described;
  described.name = sysname(device);
  const char* path = nullptr;
  if (sd_device_get_devname(device, &path) >= 0 && path) described.devicePath = path;
  described.wholeDisk = wholeDiskOf(device, described.name);
  described.uuid = property(device, "ID_FS_UUID");
  described.label = property(device, "ID_FS_LABEL");
  return described;
}

class SystemBlockDevices : public BlockDeviceSource {
 public:
  ~SystemBlockDevices() override { stopWatching(); }

  std::vector<BlockDevice> devices() override {
    std::vector<BlockDevice> found;
    sd_device_enumerator* enumerator = nullptr;
    if (sd_device_enumerator_new(&enumerator) < 0) return found;
    if (sd_device_enumerator_add_match_subsystem(enumerator, "block", 1) >= 0 &&
        sd_device_enumerator_add_match_property(enumerator, "ID_FS_USAGE", "filesystem") >= 0) {
      for (sd_device* device = sd_device_enumerator_get_device_first(enumerator); device;
           device = sd_device_enumerator_get_device_next(enumerator)) {
        // The enumerator keeps the reference to the device, so its identity is copied out before
        // the enumerator is released.
        BlockDevice described = describe(device);
        if (!described.name.empty()) found.push_back(std::move(described));
      }
    }
    sd_device_enumerator_unref(enumerator);
    return found;
  }

  bool watch(Callback callback, std::string& failure) override {
    // Ends an earlier watch first: assigning to a thread that is still joinable would terminate
    // the process.
    stopWatching();
    callback_ = std::move(callback);
    known_.reset(devices());
    int r = openMonitor();
    if (r < 0) {
      failure = std::string("cannot hear device events: ") + std::strerror(-r);
      // openMonitor may fail halfway, so whatever it had created by then is released here.
      closeMonitor();
      return false;
    }
    // The loop pointer is copied into the thread and stays valid because the loop is released only
    // after the join.
    thread_ = std::thread([event = event_] { sd_event_loop(event); });
    return true;
  }

  // The event loop is not thread-safe, so it is not ended from here directly: the write wakes it,
  // onStop ends it on its own thread, and the join waits for that. A second call finds no joinable
  // thread and nothing left to release.
  void stopWatching() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t ignored = ::write(stopFd_, &one, sizeof one);
      (void)ignored;
      thread_.join();
    }
    closeMonitor();
  }

 private:
  // Answers a negative errno at the first step that fails and leaves the cleanup to the caller.
  int openMonitor() {
    int r = sd_event_new(&event_);
    if (r < 0) return r;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return -errno;
    if ((r = sd_event_add_io(event_, nullptr, stopFd_, EPOLLIN, &SystemBlockDevices::onStop, nullptr)) < 0) return r;
    if ((r = sd_device_monitor_new(&monitor_)) < 0) return r;
    if ((r = sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr)) < 0) return r;
    // Attached before it is started, so the monitor's events arrive on this loop.
    if ((r = sd_device_monitor_attach_event(monitor_, event_)) < 0) return r;
    return sd_device_monitor_start(monitor_, &SystemBlockDevices::onDevice, this);
  }

  void closeMonitor() {
    if (monitor_) sd_device_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (event_) sd_event_unref(event_);
    event_ = nullptr;
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
  }

  static int onStop(sd_event_source* source, int, uint32_t, void*) {
    return sd_event_exit(sd_event_source_get_event(source), 0);
  }

  static int onDevice(sd_device_monitor*, sd_device* device, void* self) {
    static_cast<SystemBlockDevices*>(self)->heard(device);
    return 0;
  }

  // Runs on the event thread. If the action cannot be read it stays invalid and the event counts
  // as a change, not a removal.
  void heard(sd_device* device) {
    sd_device_action_t action = _SD_DEVICE_ACTION_INVALID;
    sd_device_get_action(device, &action);
    bool removed = action == SD_DEVICE_REMOVE;
    auto change = known_.applyEvent(sysname(device), removed, removed ? BlockDevice{} : describe(device));
    if (change) callback_(change->first, change->second);
  }

  Callback callback_;
  BlockDeviceTable known_;
  sd_event* event_ = nullptr;
  sd_device_monitor* monitor_ = nullptr;
  // Minus one means none, since 0 is a valid descriptor.
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<BlockDeviceSource> BlockDeviceSource::system() { return std::make_unique<SystemBlockDevices>(); }

}  // namespace kavrell
