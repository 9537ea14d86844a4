// ActivityProgressManager: the monitor's listener of one engine command. On top of the
// progress values of ProgressManager it posts the user notices of the command's start and
// end, asks for the capture history to be read again after an end, wakes the activity
// window, and keeps the command's live status (six flags) between reads: they are asked
// of the command again only after a start, a progress update or a stop. Every question
// to the command waits at most the connection's reply limit; a command that does not
// answer reads as not running, with every flag clear.
//
// Made by MonitorApplicationDelegate for a monitorable command name; held by shared_ptr
// (a listener). Main thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/model/ProgressManager.h"

namespace kavrell {

class MonitorApplicationDelegate;

class ActivityProgressManager : public ProgressManager {
 public:
  static constexpr const char* kWakeUpNotification = "MonitorWakeUpCall";
  static constexpr const char* kProgressDidEndNotification = "MonitorProgressDidEnd";
  // Notice kinds.
  enum NoticeKind : int32_t { kStarted = 0, kComplete = 1, kIncomplete = 2, kNeedsRepair = 3 };

  struct LiveStatus {
    bool isRunning = false;
    bool canCancel = false;
    bool isHeld = false;
    bool isPaused = false;
    bool canPause = false;
    bool canReschedule = false;
    bool operator==(const LiveStatus&) const = default;
  };

  // Posts the local wake-up call the activity window undims on.
  static void fireWakeUpNotification();

  // A manager for a command of that name; none when the monitor shows no such command.
  static std::shared_ptr<ActivityProgressManager> make(const std::string& commandName,
                                                       std::weak_ptr<MonitorApplicationDelegate> application);
  ActivityProgressManager(std::string commandName, std::weak_ptr<MonitorApplicationDelegate> application);

  const std::string& commandName() const { return commandName_; }
  // The identifier the command is published under; its end is reported to the application.
  void setCommandIdentifier(std::string identifier) { commandIdentifier_ = std::move(identifier); }
  LiveStatus liveStatus();
  bool liveStatusStale() const { return liveStatusStale_; }
  // Whether the command ended with a failure (its pane shows it).
  bool endedWithFailure() const { return endedWithFailure_; }
  bool progressEnded() const { return progressEnded_; }

  // Called once the pane left the window: the manager no longer listens.
  void setResignHandler(std::function<void(ActivityProgressManager&)> handler) { resignHandler_ = std::move(handler); }
  void resign();
  bool resigned() const { return resigned_; }

  void beginProgress() override;
  void endProgress() override;
  void endProgressWithException(const KLException& exception) override;
  void commandDidStart() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
  void commandDidStopWithException(const std::optional<KLException>& exception) override;

 private:
  void notify(NoticeKind kind, const PlistDictionary& info);
  void afterEnd(bool failed);

  std::string commandName_;
  std::string commandIdentifier_;
  std::weak_ptr<MonitorApplicationDelegate> application_;
  LiveStatus liveStatus_;
  bool liveStatusStale_ = true;
  bool endedWithFailure_ = false;
  bool progressEnded_ = false;
  std::atomic<bool> stopHeard_{false};
  bool resigned_ = false;
  std::function<void(ActivityProgressManager&)> resignHandler_;
};

}  // namespace kavrell
