/*
 * Keeps a list of mounted volumes and has a privileged install operation check them for stale
 * snapshots. volumeMounted adds or drops volumes; sweepSnapshotsTime picks those that are due and
 * hosting snapshots, and runSweep passes their paths to runInstall on the background queue. The
 * list has no lock here, so calls to these methods must not overlap. The time of the next mount
 * point sweep is shared with the background job and has its own mutex.
 */
#include "scheduler/SnapshotSweeper.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Snapshots.h"
#include "scheduler/PrivilegedInstall.h"

namespace kavrell {

namespace {

class MountedVolumes : public SnapshotSweepVolumes {
 public:
  std::optional<Volume> volumeMountedAt(const std::string& path) override {
    WBVolumeInfoRef info;
    try {
      info = WBVolumeInfo::volumeInfoForPath(path);
    } catch (const KLException& e) {
      Logr::log(kLogDebug, e);
      return std::nullopt;
    }
    // A path that is no longer a mount point lies on the volume above it.
    if (info->path() != path) return std::nullopt;
    return Volume{path, identityOf(*info), takesSnapshots(*info)};
  }

  // Looks the volume up afresh, so it can throw if the volume has gone; holdsSnapshots catches
  // that.
  size_t snapshotCount(const Volume& volume) override {
    auto snapshots = WBVolumeInfo::volumeInfoForPath(volume.path)->snapshotsInfo();
    return snapshots ? snapshots->size() : 0;
  }

 private:
  // Tells filesystems apart when one replaces another at the same path. The ids 0x1a and 0x2 give
  // "0000001a-00000002".
  static std::string identityOf(const WBVolumeInfo& info) {
    auto fsid = info.filesystemID();
    char text[32];
    snprintf(text, sizeof text, "%08x-%08x", unsigned(fsid[0]), unsigned(fsid[1]));
    return text;
  }

  // A volume whose root cannot be opened counts as one that takes no snapshots.
  static bool takesSnapshots(const WBVolumeInfo& info) {
    try {
      int root = info.openSnapshotVolRoot();
      bool supported = snapshotsSupported(root);
      ::close(root);
      return supported;
    } catch (const KLException& e) {
      Logr::log(kLogDebug, e);
      return false;
    }
  }
};

SnapshotSweeper::Environment withDefaults(SnapshotSweeper::Environment environment) {
  if (!environment.volumes) environment.volumes = SnapshotSweepVolumes::mounted();
  if (!environment.runInstall) environment.runInstall = runPrivilegedInstall;
  if (!environment.clock) environment.clock = [] { return std::chrono::system_clock::now(); };
  // By default a request for an early sweep does nothing; the volume then waits for the next call
  // of sweepSnapshotsTime.
  if (!environment.sweepSoon) environment.sweepSoon = [](DispatchClock::duration) {};
  if (!environment.background) environment.background = DispatchQueue::global(DispatchPriority::Default);
  return environment;
}

bool sweepDue(const SnapshotSweeper::ListedVolume& listed, PlistDate now) {
  return !listed.lastSweep || now - *listed.lastSweep > SnapshotSweeper::kVolumeInterval;
}

}  // namespace

std::shared_ptr<SnapshotSweepVolumes> SnapshotSweepVolumes::mounted() { return std::make_shared<MountedVolumes>(); }

// Due when no sweep has been recorded yet, or from the exact moment the recorded time is reached.
bool SnapshotSweeper::MountPointSweep::due(PlistDate now) {
  std::lock_guard<std::mutex> lock(mutex);
  return !next || *next <= now;
}

void SnapshotSweeper::MountPointSweep::sweptAt(PlistDate now) {
  std::lock_guard<std::mutex> lock(mutex);
  next = now + kMountPointInterval;
}

SnapshotSweeper::SnapshotSweeper() : SnapshotSweeper(Environment{}) {}

SnapshotSweeper::SnapshotSweeper(Environment environment) : environment_(withDefaults(std::move(environment))) {}

std::vector<SnapshotSweeper::ListedVolume>::iterator SnapshotSweeper::listedVolume(const std::string& identity) {
  return std::find_if(listed_.begin(), listed_.end(),
                      [&](const ListedVolume& listed) { return listed.volume.identity == identity; });
}

void SnapshotSweeper::volumeMounted(const std::string& mountPath) {
  auto volume = environment_.volumes->volumeMountedAt(mountPath);
  if (!volume) return;
  auto listed = listedVolume(volume->identity);
  // The root volume is listed even when it takes no snapshots. Any other such volume is dropped,
  // if it was listed before.
  if (!volume->takesSnapshots && volume->path != "/") {
    if (listed != listed_.end()) listed_.erase(listed);
    return;
  }
  // A volume mounted again keeps its last sweep time and asks for no early sweep.
  if (listed != listed_.end()) return;
  listed_.push_back({*volume, std::nullopt});
  environment_.sweepSoon(kFirstSweepDelay);
}

void SnapshotSweeper::sweepSnapshotsTime() {
  PlistDate now = environment_.clock();
  PlistArray paths = volumesToSweep(now);
  // Mount points are swept only along with volumes: with no paths, nothing runs even if they are
  // due.
  if (paths.empty()) return;
  runSweep(std::move(paths), mountPointSweep_->due(now));
}

PlistArray SnapshotSweeper::volumesToSweep(PlistDate now) {
  PlistArray paths;
  for (auto it = listed_.begin(); it != listed_.end();) {
    auto current = environment_.volumes->volumeMountedAt(it->volume.path);
    if (!current || current->identity != it->volume.identity) {
      Logr::debugFormat("%s left the snapshot sweep: no longer mounted", it->volume.path.c_str());
      // erase returns the element after the removed one, so the loop must continue without
      // advancing.
      it = listed_.erase(it);
      continue;
    }
    if (sweepDue(*it, now)) {
      // Set before the snapshots are counted, so a volume that has none, or cannot be listed, also
      // waits a full interval.
      it->lastSweep = now;
      if (holdsSnapshots(*current)) paths.emplace_back(current->path);
    }
    ++it;
  }
  return paths;
}

// A volume whose snapshots cannot be listed is skipped; the others are swept.
bool SnapshotSweeper::holdsSnapshots(const SnapshotSweepVolumes::Volume& volume) {
  try {
    return environment_.volumes->snapshotCount(volume) > 0;
  } catch (const KLException& e) {
    LogLine line = Logr::debugFormat("snapshots of %s cannot be listed; not swept", volume.path.c_str());
    Logr::log(kLogDebug, line, e);
    return false;
  }
}

void SnapshotSweeper::runSweep(PlistArray paths, bool mountPoints) {
  PlistDictionary parameters{{kVolumesParameter, PlistValue(std::move(paths))},
                             {kMountPointsParameter, PlistValue(mountPoints)}};
  // Captures copies and the shared mount point state, not the sweeper itself, so the job does not
  // depend on the sweeper's lifetime.
  environment_.background.async([parameters, mountPoints, runInstall = environment_.runInstall,
                                 clock = environment_.clock, mountPointSweep = mountPointSweep_] {
    std::optional<KLException> failure;
    try {
      // A failure can come back as a value or be thrown; both end in the same warning.
      failure = runInstall(parameters);
    } catch (const KLException& e) {
      failure = e;
    }
    if (failure) {
      Logr::logMessageWithExceptionDetails(kLogWarning, nullptr, "Failed to execute stale snapshot sweep", &*failure);
    } else {
      Logr::log(kLogMinutia, "Mounted volumes were checked for stale snapshots");
    }
    // Recorded after a failure too, so a failing sweep is not repeated at once. The clock is read
    // again here, so the interval runs from the end of the sweep.
    if (mountPoints) mountPointSweep->sweptAt(clock());
  });
}

}  // namespace kavrell
