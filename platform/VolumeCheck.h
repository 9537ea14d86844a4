// VolumeCheck: verifies or repairs the file system of a mounted volume with that file
// system's own online checker, the only kind that is safe on a mounted volume: btrfs
// `btrfs scrub start -B -r MOUNT` to verify and without `-r` to repair, xfs
// `xfs_scrub -n MOUNT` to verify and without `-n` to repair. Every other file system
// has no online checker here (fsck is never given a mounted file system). A user who is
// not root runs the checker through the system's authorization program (pkexec, as
// AdminAuthorization finds it). Programs come from the fixed system folders, never PATH.
//
// A running check reports its output as it arrives, on a reading thread of its own:
// standard output and standard error chunk by chunk, in the order they were read, then
// its end once both pipes reached end of file and the program was reaped. The object
// must outlive the check's callbacks: the destructor stops the program (SIGKILL) and
// waits for the reading thread. cancel may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

// Where the programs a check runs are (empty: not installed).
struct VolumeCheckPrograms {
  std::string authorizer;  // pkexec
  std::string btrfs;
  std::string xfsScrub;

  // The programs of the fixed system folders (ChildProcess::kStandardPath).
  static VolumeCheckPrograms installed();
};

class VolumeCheck {
 public:
  enum class Mode { Verify, Repair };

  struct Invocation {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const Invocation&) const = default;
  };

  // Called on the reading thread.
  using OutputHandler = std::function<void(const std::string& chunk, bool standardError)>;
  using EndHandler = std::function<void(ChildExit exit)>;

  // Whether the file system (mountinfo's type) has an online checker here.
  static bool checksFileSystem(const std::string& fsType);
  // The command line for the volume; none when the file system has no online checker or
  // its program (or, for a user who is not root, pkexec) is not installed.
  static std::optional<Invocation> invocationFor(const std::string& fsType, const std::string& mountPoint, Mode mode,
                                                 bool asRoot = ::geteuid() == 0,
                                                 const VolumeCheckPrograms& programs = VolumeCheckPrograms::installed());

  // Starts the program; raises "Process" / "failed to launch" when it cannot run.
  VolumeCheck(const Invocation& invocation, OutputHandler output, EndHandler end);
  ~VolumeCheck();
  VolumeCheck(const VolumeCheck&) = delete;
  VolumeCheck& operator=(const VolumeCheck&) = delete;

  // Asks the program and what it started to end (SIGTERM); its end is reported as usual.
  // A checker that runs as root through pkexec cannot be signalled by this user: it then
  // runs to its end.
  void cancel();

 private:
  void readUntilEnd();

  std::unique_ptr<ChildProcess> child_;
  OutputHandler output_;
  EndHandler end_;
  OwnedDescriptor stopSignal_;
  std::thread reader_;
};

}  // namespace kavrell
