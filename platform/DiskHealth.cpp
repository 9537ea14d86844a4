/*
 * Finds the disk that holds a path and asks an external tool for its health. healthOfDiskHolding()
 * takes the path's device number, wholeDiskOfDevice() turns it into a disk name by way of the
 * system tree, and the tool then runs as a child process with limits on time and output.
 * reportFromToolOutput() judges the exit status and the JSON. Steps that fail on the way give an
 * Unknown report with the reason, so Verified and Failing come only from the tool's own answer.
 */
#include "platform/DiskHealth.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"

namespace kavrell {

namespace fs = std::filesystem;

namespace {

// More than any real report; anything longer is not the tool's answer.
constexpr size_t kOutputLimit = 1 << 20;

// A kernel device name as it may appear under /dev ("!" stands for "/" in the tree).
std::optional<std::string> deviceFileName(std::string name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  std::replace(name.begin(), name.end(), '!', '/');
  // Checked again after the replacement, since the first test sees only a name that is ".." as a
  // whole: "a!..!b" passes it and would become "a/../b". A name like "cciss!c0d0" gives
  // "/dev/cciss/c0d0".
  if (name.find("..") != std::string::npos) return std::nullopt;
  return "/dev/" + name;
}

DiskHealthReport unknown(std::string device, std::string text) {
  return {DiskHealthState::Unknown, std::move(device), std::move(text)};
}

}  // namespace

std::string DiskHealthReport::smartStatus() const {
  switch (state) {
    case DiskHealthState::Verified: return "Verified";
    case DiskHealthState::Failing: return "Failing";
    case DiskHealthState::Unknown: break;
  }
  return "Unknown";
}

DiskHealth::DiskHealth() : DiskHealth(kToolPath, "/sys", true) {}

DiskHealth::DiskHealth(std::string toolPath, std::string systemRoot, bool needsRoot)
    : toolPath_(std::move(toolPath)), systemRoot_(std::move(systemRoot)), needsRoot_(needsRoot) {}

DiskHealth DiskHealth::withStandInsForTesting(std::string toolPath, std::string systemRoot) {
  return DiskHealth(std::move(toolPath), std::move(systemRoot), false);
}

std::optional<std::string> DiskHealth::wholeDiskOfDevice(dev_t device) const {
  std::error_code error;
  // Device 8:1, for example, is looked up as "dev/block/8:1", a link that may resolve to a folder
  // ending in "sda/sda1". The partition step below then goes up to "sda".
  const std::string number = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  fs::path node = fs::canonical(fs::path(systemRoot_) / "dev" / "block" / number, error);
  // File systems without a block device, such as tmpfs, have no entry here and end as "not on a
  // local disk".
  if (error) return std::nullopt;
  // A partition's folder sits inside its disk's folder and has a "partition" file.
  if (fs::exists(node / "partition", error)) node = node.parent_path();
  std::string name = node.filename().string();
  if (!deviceFileName(name)) return std::nullopt;
  // It must be a disk of the block class, not any folder the link led to.
  fs::path listed = fs::canonical(fs::path(systemRoot_) / "class" / "block" / name, error);
  // Both paths are fully resolved, so equality means the same folder and not just the same name.
  if (error || listed != node) return std::nullopt;
  return name;
}

DiskHealthReport DiskHealth::reportFromToolOutput(const std::string& output, int exitStatus) {
  DiskHealthReport report;
  // The tool's own verdict in its exit status comes first: a failing disk is failing
  // whatever the output says.
  if (exitStatus >= 0 && (exitStatus & kDiskFailingBit)) {
    report.state = DiskHealthState::Failing;
    report.text = "the disk's health check reports it failing";
    return report;
  }
  if (output.size() > kOutputLimit) return unknown({}, "output too long");
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line catches.
  const nlohmann::json json = nlohmann::json::parse(output, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return unknown({}, "output is not a JSON object");
  auto status = json.find("smart_status");
  if (status != json.end() && status->is_object()) {
    auto passed = status->find("passed");
    // The type is checked first because get<bool>() throws on a value of another type.
    if (passed != status->end() && passed->is_boolean()) {
      if (passed->get<bool>()) {
        report.state = DiskHealthState::Verified;
        report.text = "the disk's health check passed";
      } else {
        report.state = DiskHealthState::Failing;
        report.text = "the disk's health check reports it failing";
      }
      return report;
    }
  }
  std::string text = "no health status";
  // Only adds to the text: a status of 2 gets the note, a status of 4 does not, and the state is
  // Unknown either way.
  if (exitStatus >= 0 && (exitStatus & 0x3)) text += " (the tool could not read the device)";
  return unknown({}, text);
}

DiskHealthReport DiskHealth::healthOfDiskHolding(const std::string& path) const {
  struct stat info {};
  // stat() follows links, so for a link this is the disk holding its target.
  if (::stat(path.c_str(), &info) != 0) return unknown({}, "cannot find the path's device");
  auto disk = wholeDiskOfDevice(info.st_dev);
  if (!disk) return unknown({}, "the path is not on a local disk");
  // wholeDiskOfDevice() answers only names that deviceFileName() accepted, so there is a value
  // here.
  const std::string device = *deviceFileName(*disk);
  // Checked once the device is known, so that even this Unknown report can name it.
  if (needsRoot_ && ::geteuid() != 0) return unknown(device, "reading the disk's health needs root");

  ChildLaunch launch;
  launch.program = toolPath_;
  launch.arguments = {"--json=c", "-H", device};
  launch.environment = {{"LANG", "C"}};
  launch.standardOutput = ChildOutput::pipe();
  std::optional<ChildProcess> child;
  try {
    child.emplace(launch);
  } catch (const std::exception& e) {
    return unknown(device, std::string("cannot run the disk-health tool: ") + e.what());
  }
  // One byte more than the limit is asked for, so that output that is too long can be told from
  // output of exactly the limit.
  ChildOutputText output = child->collectOutput(std::chrono::duration_cast<std::chrono::milliseconds>(kToolTimeout),
                                                kOutputLimit + 1);
  if (!output.complete) {
    child->kill();
    // Waiting after the kill collects the ended child, so no zombie process is left.
    child->wait();
    return unknown(device, "the disk-health tool did not answer");
  }
  // The output can end before the process does. A tool still running after five more seconds is
  // counted as ended by a signal, which leads to "did not finish" below, even if its output was
  // complete.
  ChildExit ended = child->waitFor(std::chrono::seconds(5)).value_or(ChildExit{true, 0});
  if (child->isRunning()) {
    child->kill();
    child->wait();
  }
  if (ended.signaled) return unknown(device, "the disk-health tool did not finish");
  DiskHealthReport report = reportFromToolOutput(output.standardOutput, ended.code);
  // The parser never learns the device and leaves it empty, so it is filled in here for every
  // outcome.
  report.device = device;
  return report;
}

}  // namespace kavrell
