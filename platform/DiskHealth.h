// DiskHealth: the self-test (S.M.A.R.T.) verdict of the whole disk that holds a path.
// The disk is found from the path's device number through the kernel's block-device
// tree (a partition leads to its disk; device-mapper and RAID devices stand for
// themselves); the verdict comes from the disk-health tool at its fixed path, run with
// JSON output, whose "smart_status.passed" and exit status decide.
//
// Only a disk the tool reports failing is failing: a tool that is missing or gives no
// answer, a path on no real disk, or a process without root give "unknown", never a
// failure of the check itself. A disk is never passed when the tool's exit status says
// it is failing, whatever its output says.
//
// Threads: a reader holds no state beyond its configuration; any thread may use it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kavrell {

enum class DiskHealthState { Verified, Failing, Unknown };

struct DiskHealthReport {
  DiskHealthState state = DiskHealthState::Unknown;
  std::string device;  // "/dev/sda"; empty when no disk was found
  std::string text;    // what was found, for the log

  // The verdict in the words the archive commands expect: "Verified", "Failing" or
  // "Unknown".
  std::string smartStatus() const;
};

class DiskHealth {
 public:
  static constexpr const char* kToolPath = "/usr/sbin/smartctl";
  static constexpr std::chrono::seconds kToolTimeout{60};
  // The tool's exit-status bit that says the disk's own health check failed.
  static constexpr int kDiskFailingBit = 1 << 3;

  DiskHealth();
  // Tests only: a stand-in tool and block-device tree (the folder that stands for /sys).
  static DiskHealth withStandInsForTesting(std::string toolPath, std::string systemRoot);

  DiskHealthReport healthOfDiskHolding(const std::string& path) const;
  // The name of the whole disk of a device number ("sda" for 8:1); none when the
  // device is not a block device of the tree.
  std::optional<std::string> wholeDiskOfDevice(dev_t device) const;
  // The verdict of the tool's output and exit status.
  static DiskHealthReport reportFromToolOutput(const std::string& output, int exitStatus);

 private:
  DiskHealth(std::string toolPath, std::string systemRoot, bool needsRoot);

  std::string toolPath_;
  std::string systemRoot_;
  bool needsRoot_;
};

}  // namespace kavrell
