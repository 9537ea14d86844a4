// RepositoryAccessChangeMonitor: inotify on the package folder, a slow timer, and the check.
#include "repository/package/RepositoryAccessChangeMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "foundation/Logr.h"
#include "platform/NotificationCenter.h"
#include "repository/package/AccessFileFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/SaladFile.h"

namespace kavrell {

namespace {

// start and stop of every monitor of the process are serialised.
std::mutex& observingLock() {
  // Function-local, so it is built on first use and C++ makes that safe from several threads. It
  // is not recursive: stopObserving takes it again, so code that holds it must not call that
  // method.
  static std::mutex lock;
  return lock;
}

bool isAccessFileName(const char* name) {
  return std::strcmp(name, RepositoryPackage::kShareFileName) == 0 ||
         std::strcmp(name, RepositoryPackage::kLockFileName) == 0;
}

}  // namespace

// The folder watch: an inotify descriptor read by its own thread, which schedules one
// coalesced check on the monitor's queue per burst of changes to the access files.
struct RepositoryAccessChangeMonitor::Watch {
  int inotifyFd = -1;
  int stopFd = -1;
  std::thread thread;
  // Set while a check is queued; shared with the queued check, which may outlive the watch.
  std::shared_ptr<std::atomic<bool>> checkPending = std::make_shared<std::atomic<bool>>(false);

  // Order matters: the thread is joined before the descriptors close, so loop cannot poll a closed
  // number or one the process has since reused. The closes also cover a start that failed halfway,
  // where one descriptor may still be -1.
  ~Watch() {
    stop();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  bool start(const std::string& folder) {
    // Non-blocking, because loop reads until nothing is left; a blocking descriptor would hang in
    // that last read and miss the stop signal.
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotifyFd < 0 || stopFd < 0) return false;
    // The move and delete events matter as much as the writes: a counter file may be replaced by a
    // rename, or removed when its last holder leaves. IN_ONLYDIR makes the call fail if the path
    // is not a directory.
    uint32_t events = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    return ::inotify_add_watch(inotifyFd, folder.c_str(), events | IN_ONLYDIR) >= 0;
  }

  void run(const std::function<void()>& changed) {
    // The callback is copied into the thread, but `this` is a plain pointer, so the watch must
    // stay alive until the thread is joined.
    thread = std::thread([this, changed] { loop(changed); });
  }

  void stop() {
    // Covers a watch that was never run and a second stop, since a joined thread is no longer
    // joinable.
    if (!thread.joinable()) return;
    uint64_t one = 1;
    // The poll has no timeout, so this write is what wakes an idle thread. The value is not read
    // back, and the descriptor stays readable until the thread has seen it.
    if (::write(stopFd, &one, sizeof one) != sizeof one) Logr::debugMessage("access watch: cannot signal stop");
    thread.join();
  }

 private:
  void loop(const std::function<void()>& changed) {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the folder events, so a stop wins over changes still waiting, which are
      // dropped.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      bool relevant = false;
      ssize_t got;
      // Drains the descriptor before reporting, so events that are already queued lead to one call
      // of `changed`, not one each.
      while ((got = ::read(inotifyFd, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + got;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          // On overflow the kernel has dropped events, and a change to an access file may be among
          // them, so it counts as relevant. Events about the folder itself carry no name, hence
          // the length test before the name is read.
          if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && isAccessFileName(event->name))) relevant = true;
          // The length includes the padding after the name. ".lock" needs 6 bytes with its
          // terminator and is padded to 16, so the next event starts 16 + 16 = 32 bytes further
          // on.
          at += sizeof(inotify_event) + event->len;
        }
      }
      if (relevant) changed();
    }
  }
};

std::shared_ptr<RepositoryAccessChangeMonitor> RepositoryAccessChangeMonitor::monitorForRepository(
    const std::shared_ptr<RepositoryPackage>& repository) {
  return repository->accessChangeMonitor();
}

RepositoryAccessChangeMonitor::RepositoryAccessChangeMonitor(const std::shared_ptr<RepositoryPackage>& repository)
    : repository_(repository), queue_(DispatchQueue::serial("access.monitor")) {}

RepositoryAccessChangeMonitor::~RepositoryAccessChangeMonitor() { stopObserving(); }

void RepositoryAccessChangeMonitor::begin() {
  std::lock_guard<std::mutex> guard(countLock_);
  if (observerCount_++ == 0) startObserving();
}

void RepositoryAccessChangeMonitor::end() {
  std::lock_guard<std::mutex> guard(countLock_);
  // A surplus end is ignored; decrementing the unsigned count at 0 would wrap to a huge value, and
  // the next begin would not start anything.
  if (observerCount_ == 0) return;
  if (--observerCount_ == 0) stopObserving();
}

uint64_t RepositoryAccessChangeMonitor::observerCount() const {
  std::lock_guard<std::mutex> guard(countLock_);
  return observerCount_;
}

std::shared_ptr<RepositoryAccessChangeObserver> RepositoryAccessChangeMonitor::newObserver() {
  return std::make_shared<RepositoryAccessChangeObserver>(shared_from_this());
}

void RepositoryAccessChangeMonitor::startObserving() {
  std::lock_guard<std::mutex> guard(observingLock());
  auto repository = repository_.lock();
  // The timer doubles as the "observing" mark because it is set with or without a folder watch;
  // the stream would stay null in the fallback case.
  if (checkAccessTimer_ || !repository) return;
  std::weak_ptr<RepositoryAccessChangeMonitor> weak = weak_from_this();
  auto check = [weak] {
    if (auto monitor = weak.lock()) monitor->checkForAccessChange();
  };
  auto watch = std::make_shared<Watch>();
  auto interval = std::chrono::duration_cast<DispatchClock::duration>(kCheckInterval);
  if (watch->start(repository->completePath())) {
    // The watch thread never holds the monitor: it only queues the check, once per burst.
    auto pending = watch->checkPending;
    auto queue = queue_;
    // Copied at start, so a later setEventLatency takes effect at the next start.
    auto latency = latency_;
    watch->run([pending, queue, latency, weak] {
      if (pending->exchange(true)) return;
      // The flag is cleared before the files are read, so a change that lands during the check
      // queues another one. With 6 seconds of latency, changes at 0, 2 and 5 seconds share the
      // check at 6, and one at 7 leads to a check at 13.
      queue.after(latency, [pending, weak] {
        *pending = false;
        if (auto monitor = weak.lock()) monitor->checkForAccessChange();
      });
    });
    checkAccessStream_ = std::move(watch);
  } else {
    Logr::debugFormat("cannot watch %s for access changes (errno %d)", repository->completePath().c_str(), errno);
    interval = std::chrono::duration_cast<DispatchClock::duration>(kFallbackCheckInterval);
  }
  // Runs beside a working watch too, since inotify does not report changes made by other machines
  // on a network file system.
  checkAccessTimer_ = DispatchTimer::repeating(queue_, interval, interval, check);
}

void RepositoryAccessChangeMonitor::stopObserving() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> guard(observingLock());
    if (checkAccessTimer_) checkAccessTimer_.cancel();
    checkAccessTimer_ = DispatchTimer();
    // Moved out so that the join happens after the process-wide lock is released and other
    // monitors need not wait for it.
    watch = std::move(checkAccessStream_);
    checkAccessStream_.reset();
  }
  // Joined outside the lock: the watch thread takes no lock, but a check may be running.
  watch.reset();
}

bool RepositoryAccessChangeMonitor::observing() const {
  std::lock_guard<std::mutex> guard(observingLock());
  return bool(checkAccessTimer_);
}

bool RepositoryAccessChangeMonitor::watchingEvents() const {
  std::lock_guard<std::mutex> guard(observingLock());
  return checkAccessStream_ != nullptr;
}

void RepositoryAccessChangeMonitor::ping() {
  std::weak_ptr<RepositoryAccessChangeMonitor> weak = weak_from_this();
  queue_.after(kPingDelay, [weak] {
    if (auto monitor = weak.lock()) monitor->checkForAccessChange();
  });
}

void RepositoryAccessChangeMonitor::checkForAccessChange() {
  // The strong reference keeps the package alive through the whole check, including the posts that
  // carry its address.
  auto repository = repository_.lock();
  if (!repository) return;
  uint32_t mode = repository->accessMode();
  bool reading = mode >= RepositoryPackage::kAccessReadCaptured && mode <= RepositoryPackage::kAccessReadExclusive;

  LockCounters lock;
  SaladFile<LockCounters> lockFile(repository->componentFileContentWithName(RepositoryPackage::kLockFileName),
                                   LockCounters::recipe());
  // A file that cannot be read counts as all zeros, whatever part of it was decoded.
  if (!lockFile.readValues(lock)) lock = LockCounters{};
  // No memory of earlier checks is kept here, so this fires again at each check while the holder
  // remains.
  if (reading && lock.anyHolder()) repository->fireLostReadAccessNotification();

  ShareCounters share;
  SaladFile<ShareCounters> shareFile(repository->componentFileContentWithName(RepositoryPackage::kShareFileName),
                                     ShareCounters::recipe());
  bool shareRead = shareFile.readValues(share);
  if (!shareRead) share = ShareCounters{};
  // An unreadable file must not count as a new capture: its zeroed version 0 would differ from a
  // remembered 3. Storing the new version before firing keeps the next check silent.
  if (shareRead && mode == RepositoryPackage::kAccessReadCaptured &&
      share.captureVersion != repository->accessCaptureVersion()) {
    repository->setAccessCaptureVersion(share.captureVersion);
    repository->fireNewCaptureNotification();
  }

  PlistDictionary info;
  info["RepositoryPath"] = PlistValue(repository->completePath());
  info["ProbablyModes"] = PlistValue(probableAccessModeList(share, lock));
  NotificationCenter::defaultCenter().post("RepositoryAccessDidChange", static_cast<const void*>(repository.get()),
                                           info);
}

RepositoryAccessChangeObserver::RepositoryAccessChangeObserver(
    const std::shared_ptr<RepositoryAccessChangeMonitor>& monitor)
    : monitor_(monitor) {
  if (monitor) monitor->begin();
}

RepositoryAccessChangeObserver::~RepositoryAccessChangeObserver() {
  if (auto monitor = monitor_.lock()) monitor->end();
}

}  // namespace kavrell
