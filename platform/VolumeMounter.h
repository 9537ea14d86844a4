// VolumeMounter: mounts and unmounts the file system of a block device as the calling
// user, through UDisks2 on the system bus. A request never asks the user anything
// (polkit decides at once from its rules) unless it is a mount that may ask: then the
// desktop's authentication agent may ask the user to authorise it. Where no bus or no
// UDisks2 answers, the request ends at once with the reason; it never waits for one to
// appear.
//
// Each request opens its own bus connection, so any thread may call; the calls block
// until UDisks2 answers (at most the call timeout). mountThen/unmountThen run the
// request on a background queue and answer on the given queue.
#pragma once

#include <functional>
#include <string>

#include "platform/Dispatch.h"

namespace kavrell {

struct VolumeMountResult {
  bool succeeded = false;
  std::string mountPath;  // where the file system was mounted (mount only)
  std::string failure;    // why not, when it did not succeed
};

class VolumeMounter {
 public:
  using Completion = std::function<void(const VolumeMountResult&)>;
  enum class Asking { Never, MayAskUser };

  // An empty address is the system bus.
  explicit VolumeMounter(std::string busAddress = {}) : busAddress_(std::move(busAddress)) {}

  // device: a kernel name ("sdb1") or a device path ("/dev/sdb1", "/dev/mapper/x").
  VolumeMountResult mount(const std::string& device, Asking asking = Asking::Never) const;
  VolumeMountResult unmount(const std::string& device) const;
  void mountThen(const std::string& device, DispatchQueue queue, Completion done,
                 Asking asking = Asking::Never) const;
  void unmountThen(const std::string& device, DispatchQueue queue, Completion done) const;

  // UDisks2's object for a block device: its kernel name with every byte other than
  // letters, digits and "_" written as "_" and two hex digits.
  static std::string objectPathForDevice(const std::string& kernelName);
  // The kernel name of a device given by path (links followed) or by name.
  static std::string kernelName(const std::string& device);

  static constexpr const char* kService = "org.freedesktop.UDisks2";
  static constexpr const char* kFilesystemInterface = "org.freedesktop.UDisks2.Filesystem";
  static constexpr uint64_t kCallTimeoutMicroseconds = 60'000'000;
  // A request that may ask waits for the user as well.
  static constexpr uint64_t kAskingCallTimeoutMicroseconds = 300'000'000;

 private:
  VolumeMountResult call(const std::string& device, bool mounting, Asking asking) const;

  std::string busAddress_;
};

}  // namespace kavrell
