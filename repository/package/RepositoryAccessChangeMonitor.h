// RepositoryAccessChangeMonitor: lets a process that holds an archive open notice other
// processes' access changes. While observed, it watches the package folder for changes
// of the access files (inotify, coalesced over a latency of 6 seconds) and, as a
// fallback, checks on a slow timer (every 540 seconds, or every 30 when the folder
// cannot be watched). Each check re-reads ".share" and ".lock" and posts, in the
// process's default notification centre with the package as object:
//   "LostSharedReadAccess"  this process reads (mode 1-3) and ".lock" holds a writer;
//   "NewCapture"            this process reads captured (mode 1) and the capture
//                           generation moved on (the package keeps the new one);
//   "RepositoryAccessDidChange" after every check, with "RepositoryPath" and
//                           "ProbablyModes" (the modes another process could take now).
//
// RepositoryAccessChangeObserver is a token whose lifetime keeps the monitor observing.
//
// Ownership and threads: one monitor per package object, held strongly by the package
// (which it references weakly). Checks run on the monitor's serial queue
// "access.monitor"; begin/end/start/stop may be called from any thread (start and stop
// run under one process-wide lock). The monitor only reads the access files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Dispatch.h"

namespace kavrell {

class RepositoryPackage;
class RepositoryAccessChangeObserver;

class RepositoryAccessChangeMonitor : public std::enable_shared_from_this<RepositoryAccessChangeMonitor> {
 public:
  static constexpr std::chrono::seconds kEventLatency{6};
  static constexpr std::chrono::seconds kCheckInterval{540};
  static constexpr std::chrono::seconds kFallbackCheckInterval{30};
  static constexpr std::chrono::milliseconds kPingDelay{500};

  // The package's monitor, made on first request.
  static std::shared_ptr<RepositoryAccessChangeMonitor> monitorForRepository(
      const std::shared_ptr<RepositoryPackage>& repository);

  explicit RepositoryAccessChangeMonitor(const std::shared_ptr<RepositoryPackage>& repository);
  ~RepositoryAccessChangeMonitor();
  RepositoryAccessChangeMonitor(const RepositoryAccessChangeMonitor&) = delete;
  RepositoryAccessChangeMonitor& operator=(const RepositoryAccessChangeMonitor&) = delete;

  // Starts observing with the first begin; each end undoes one begin, and the last stops.
  void begin();
  void end();
  uint64_t observerCount() const;
  // A new token: begin now, end when the token is freed.
  std::shared_ptr<RepositoryAccessChangeObserver> newObserver();

  // Nothing when already observing or the package is gone.
  void startObserving();
  void stopObserving();
  bool observing() const;
  // Whether the folder is watched for events (false: the fallback timer alone).
  bool watchingEvents() const;

  // Runs a check on the monitor's queue half a second from now.
  void ping();
  // One check now, on the calling thread (nothing when the package is gone).
  void checkForAccessChange();

  // The delay over which folder events are coalesced before a check.
  void setEventLatency(std::chrono::milliseconds latency) { latency_ = latency; }

 private:
  struct Watch;

  std::weak_ptr<RepositoryPackage> repository_;
  DispatchQueue queue_;
  mutable std::mutex countLock_;
  uint64_t observerCount_ = 0;
  DispatchTimer checkAccessTimer_;
  std::shared_ptr<Watch> checkAccessStream_;
  std::chrono::milliseconds latency_ = kEventLatency;
};

class RepositoryAccessChangeObserver {
 public:
  explicit RepositoryAccessChangeObserver(const std::shared_ptr<RepositoryAccessChangeMonitor>& monitor);
  ~RepositoryAccessChangeObserver();
  RepositoryAccessChangeObserver(const RepositoryAccessChangeObserver&) = delete;
  RepositoryAccessChangeObserver& operator=(const RepositoryAccessChangeObserver&) = delete;

 private:
  std::weak_ptr<RepositoryAccessChangeMonitor> monitor_;
};

}  // namespace kavrell
