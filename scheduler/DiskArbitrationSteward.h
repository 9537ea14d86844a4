// DiskArbitrationSteward: tells the scheduler which browsable volumes appear and
// disappear, with the local notifications "DiskAppearedNotification" and
// "DiskDisappearedNotification" (object: the steward). Its source of truth is the
// activity monitor's event agent, which forwards the session's mount events through the
// switchboard; while the agent is not running the steward polls the mounted volumes
// itself (every 900 s, and at each change of the mount table) and posts the differences
// in the agent's name. A post that reaches no switchboard goes straight to the steward's
// own handler, so volumes are announced without a switchboard too.
//
// One shared instance (defaultSteward). It belongs to the main thread (the thread that
// runs the main queue): switchboard handlers and the mount-table watcher only queue work
// there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions/StochasticIntervalTimer.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Volumes.h"

namespace kavrell {

// What the steward reads and how it waits; tests replace it.
struct DiskArbitrationStewardEnvironment {
  // The browsable volumes mounted now.
  std::function<std::vector<WBVolumeInfoRef>()> mountedVolumes;
  // The volume mounted at exactly this path, null when none is; raises KLException
  // when its information cannot be read.
  std::function<WBVolumeInfoRef(const std::string& path)> volumeAtPath;
  // The polling timer (on the main queue) and the clock it is read against.
  std::function<std::unique_ptr<IntervalTimerSource>()> makeTimer;
  // Runs the block on the main queue after the delay in seconds.
  std::function<void(double seconds, std::function<void()> block)> performLater;
  // Polls at each change of the mount table while polling.
  bool watchMountTable = true;

  static DiskArbitrationStewardEnvironment system();
};

class DiskArbitrationSteward : public std::enable_shared_from_this<DiskArbitrationSteward> {
 public:
  static constexpr const char* kDiskAppearedNotification = "DiskAppearedNotification";
  static constexpr const char* kDiskDisappearedNotification = "DiskDisappearedNotification";
  static constexpr const char* kDiskIdentifierKey = "DiskIdentifier";
  static constexpr const char* kMountPathKey = "MountPath";
  static constexpr const char* kDiskStaleKey = "DiskStaleNotification";
  static constexpr const char* kVolumeDidMount = "DiskEventVolumeDidMount";
  static constexpr const char* kVolumeWasUnmounted = "DiskEventVolumeWasUnmounted";
  static constexpr const char* kAgentDidStart = "DiskEventsAgentDidStart";
  static constexpr const char* kAgentDidStop = "DiskEventsAgentDidStop";
  static constexpr const char* kDevicePathKey = "NSDevicePath";
  static constexpr const char* kEventAgentSource = "EventAgent";
  static constexpr const char* kObserverPrefix = "DiskArbitrationSteward.";
  static constexpr double kPollInterval = 900;
  static constexpr double kFirstPollDelay = 10;
  static constexpr double kAgentStartCheckDelay = 1;
  static constexpr double kAgentStopPollDelay = 5;
  static constexpr double kRetryDelay = 0.1;

  // The shared steward, made on first use.
  static std::shared_ptr<DiskArbitrationSteward> defaultSteward();
  // The environment the shared steward is made with; setting one stops and drops the
  // shared steward, so the next defaultSteward() uses it.
  static void setEnvironment(DiskArbitrationStewardEnvironment environment);

  ~DiskArbitrationSteward();
  DiskArbitrationSteward(const DiskArbitrationSteward&) = delete;
  DiskArbitrationSteward& operator=(const DiskArbitrationSteward&) = delete;

  bool postInitialNotification() const { return postInitialNotification_; }
  void setPostInitialNotification(bool post) { postInitialNotification_ = post; }
  bool isBroadcasting() const { return broadcasting_; }
  // The volumes announced as present.
  const std::vector<WBVolumeInfoRef>& mountedVolumeInfo() const { return known_; }

  // A second start while broadcasting changes nothing.
  void startNotifications();
  void stopNotifications();
  void eventAgentStateDidStart();
  void eventAgentStateDidStop();
  // The poll: posts, in the agent's name, each mounted volume not announced and each
  // announced volume no longer mounted.
  void mountCheckTime();
  void volumeDidMountAtPath(const std::string& path);
  void volumeDidUnmountAtPath(const std::string& path);

  // Use defaultSteward(); public only for std::make_shared.
  struct Private {};
  DiskArbitrationSteward(Private, DiskArbitrationStewardEnvironment environment);

 private:
  bool isKnown(const WBVolumeInfo& volume) const;
  void subscribe();
  void startPolling();
  void moveNextPoll(double seconds);
  void watchMountTable();
  // Polls unless the agent reports (its events then tell the same).
  void mountTableDidChange();
  void announceAppeared(const WBVolumeInfoRef& volume, bool stale);
  // Posts a mount event through the switchboard, or hands it to the handler when no
  // switchboard is there to bring it back.
  void postEvent(const char* name, const std::string& path);

  DiskArbitrationStewardEnvironment environment_;
  bool broadcasting_ = false;
  bool postInitialNotification_ = false;
  bool agentRunning_ = false;
  std::unique_ptr<IntervalTimerSource> mountCheckTimer_;
  std::unique_ptr<MountWatcher> mountWatcher_;
  std::vector<WBVolumeInfoRef> known_;
};

}  // namespace kavrell
