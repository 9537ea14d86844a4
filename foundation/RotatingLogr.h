// RotatingLogr: a writer that pauses while another program rotates the shared log
// files. Ten seconds after it is made it starts observing the switchboard
// notifications "LogRotationDidBegin" and "LogRotationDidFinish" from the source
// "LogRotator" (through SwitchboardNotifications): on "begin" the logger queue closes the
// file (suspend) and waits, at most 10 seconds, for "finish"; then it reopens the
// file (resume), now the new current file. While the process-wide flag
// KLLogRotationIgnored (setLogRotationIgnored) is on, no writer starts observing.
//
// Threads: willBeginLogRotation and didFinishLogRotation may be called from any thread;
// the pause itself runs on the logger queue. Destroying the writer stops the observing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "platform/DispatchConditionLock.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class RotatingLogr : public Logr {
 public:
  ~RotatingLogr() override;

  void startObservingRotationNotifications();
  bool observingRotationNotifications() const;
  // Stops observing now; with the process-wide flag on it never starts again.
  void stopObservingRotationNotifications() { stopObserving(); }
  virtual void willBeginLogRotation();
  virtual void didFinishLogRotation();
  // Releases held lines and removes this writer's rotation observers.
  void close() override;

  virtual std::vector<std::string> logFiles() { return {}; }
  virtual void suspend() {}
  virtual void resume() {}
  virtual void rotateLogKeeping(unsigned keep) { (void)keep; }

  static void setLogRotationIgnored(bool ignored);
  static bool logRotationIgnored();

  // How long a pause waits for the end of a rotation (10 seconds; tests shorten it).
  void setRotationWaitLimit(std::chrono::milliseconds limit) { waitLimit_ = limit; }

 protected:
  // reactsToRotations false: never starts observing (a redirected log).
  explicit RotatingLogr(bool reactsToRotations);
  // Removes the observers; used by close and the destructor.
  void stopObserving();
  // resume, with its failure logged to the system log and the shared logger released.
  void resumeAfterPause();

 private:
  struct Guard {
    std::mutex mutex;
    RotatingLogr* owner = nullptr;
  };
  void pauseForRotation();
  void observeConnection();

  std::shared_ptr<Guard> guard_;
  mutable std::mutex observingMutex_;
  bool observing_ = false;
  std::vector<NotificationCenter::Observer> localObservers_;
  std::string observerPrefix_;
  ConditionLock rotationProgressLock_{0};
  std::chrono::milliseconds waitLimit_{10000};
};

}  // namespace kavrell
