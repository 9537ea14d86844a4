// SnapshotSweeper: the scheduler's sweep of stale local snapshots. Mounted volumes that
// can take snapshots (and the root volume) are entered as their mount notices come in;
// the sweep timer (every 7200 s) examines each listed volume at most once a day and asks
// the privileged install command to delete the stale snapshots of those that hold any
// ("snap_vols"), and the stale snapshot mount points at most once a day ("snap_dirs").
// A volume no longer mounted leaves the list; a volume whose snapshots cannot be listed
// is skipped until its next day.
//
// The scheduler owns the sweeper and its timer: it calls volumeMounted for each mounted
// volume's notice and sweepSnapshotsTime from the timer; a newly entered volume asks
// for the timer through sweepSoon. The list is used on the main thread only; the
// install command runs on the background queue and touches only the values given to it
// and the mount-point sweep date (guarded).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

// What the sweep asks of the mounted volumes; tests replace it. Any thread.
class SnapshotSweepVolumes {
 public:
  struct Volume {
    std::string path;      // the mount point
    std::string identity;  // tells a volume from another mounted later at the same path
    bool takesSnapshots = false;
  };

  virtual ~SnapshotSweepVolumes() = default;
  // The volume whose mount point is path; none when nothing is mounted there.
  virtual std::optional<Volume> volumeMountedAt(const std::string& path) = 0;
  // How many local snapshots the volume holds; raises when they cannot be listed.
  virtual size_t snapshotCount(const Volume& volume) = 0;

  // The system's mounted volumes (btrfs takes snapshots, platform/Snapshots).
  static std::shared_ptr<SnapshotSweepVolumes> mounted();
};

class SnapshotSweeper {
 public:
  static constexpr std::chrono::seconds kTimerInterval{7200};
  static constexpr std::chrono::seconds kVolumeInterval{86400};
  static constexpr std::chrono::seconds kMountPointInterval{86400};
  static constexpr std::chrono::seconds kFirstSweepDelay{3};
  static constexpr const char* kVolumesParameter = "snap_vols";
  static constexpr const char* kMountPointsParameter = "snap_dirs";

  // Runs the install command with these parameters to its end: the exception that ended
  // it, none on success.
  using InstallRunner = std::function<std::optional<KLException>(const PlistDictionary& parameters)>;

  struct Environment {
    std::shared_ptr<SnapshotSweepVolumes> volumes;  // default: SnapshotSweepVolumes::mounted()
    InstallRunner runInstall;                        // default: the privileged install command
    std::function<PlistDate()> clock;                // default: the system clock
    // Sets the sweep timer's next firing that far ahead; default: nothing.
    std::function<void(DispatchClock::duration)> sweepSoon;
    DispatchQueue background;  // default: the global queue of default priority
  };

  SnapshotSweeper();
  explicit SnapshotSweeper(Environment environment);

  // The volume part of a mount notice: the volume at mountPath enters the sweep (first
  // swept within kFirstSweepDelay) when it can take snapshots or is the root volume,
  // and leaves it when it cannot.
  void volumeMounted(const std::string& mountPath);
  // The sweep timer's target.
  void sweepSnapshotsTime();

  struct ListedVolume {
    SnapshotSweepVolumes::Volume volume;
    std::optional<PlistDate> lastSweep;  // none: never swept
  };
  const std::vector<ListedVolume>& snapshotSweepTimes() const { return listed_; }

 private:
  // The next-mount-point-sweep date, shared with the install runs in the background.
  struct MountPointSweep {
    std::mutex mutex;
    std::optional<PlistDate> next;
    bool due(PlistDate now);
    void sweptAt(PlistDate now);
  };

  std::vector<ListedVolume>::iterator listedVolume(const std::string& identity);
  // Drops the volumes no longer mounted; answers the paths of those due that hold
  // snapshots, marking every due volume swept now.
  PlistArray volumesToSweep(PlistDate now);
  bool holdsSnapshots(const SnapshotSweepVolumes::Volume& volume);
  void runSweep(PlistArray paths, bool mountPoints);

  Environment environment_;
  std::vector<ListedVolume> listed_;
  std::shared_ptr<MountPointSweep> mountPointSweep_ = std::make_shared<MountPointSweep>();
};

}  // namespace kavrell
