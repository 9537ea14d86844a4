/*
 * Holds one process-wide watcher behind a mutex and passes a watch request to the watcher
 * installed at that moment.
 */
#include "commands/SessionPeerWatch.h"

#include <mutex>

namespace kavrell {

namespace {

struct InstalledWatcher {
  std::mutex mutex;
  SessionPeerWatcher watcher;
};

InstalledWatcher& installed() {
  static InstalledWatcher* watcher = new InstalledWatcher;  // outlives threads still at work at exit
  return *watcher;
}

}  // namespace

void setSessionPeerWatcher(SessionPeerWatcher watcher) {
  std::lock_guard lock(installed().mutex);
  installed().watcher = std::move(watcher);
}

std::shared_ptr<void> watchSessionPeer(std::function<void()> lost) {
  SessionPeerWatcher watcher;
  {
    // Copied under the lock but called outside it, so a watcher may itself call
    // setSessionPeerWatcher without deadlock.
    std::lock_guard lock(installed().mutex);
    watcher = installed().watcher;
  }
  return watcher ? watcher(std::move(lost)) : nullptr;
}

}  // namespace kavrell
