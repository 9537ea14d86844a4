/*
 * One background thread sleeps in poll on two descriptors: an eventfd the destructor writes to end
 * it, and an inotify instance that reports renames into the folders. Each pass drains the pending
 * events, hands the service names it finds to the handler, then tries to watch any folder that has
 * no watch yet. The map from watch descriptor to folder is shared with callers of watching(), so
 * it is touched only under its lock.
 */
#include "ipc/StartNoticeWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/KLException.h"

namespace kavrell {

StartNoticeWatcher::StartNoticeWatcher(std::vector<std::string> folders, Handler handler,
                                       std::chrono::milliseconds retryInterval)
    : folders_(std::move(folders)), handler_(std::move(handler)), retryInterval_(retryInterval) {
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ < 0) throw KLException::errnoWithName(KLException::IPC, "cannot watch for service start notices");
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    // The destructor does not run when a constructor throws, so the first descriptor is closed
    // here; close() may change errno, which the exception is built from.
    int saved = errno;
    close(inotify_);
    errno = saved;
    throw KLException::errnoWithName(KLException::IPC, "cannot watch for service start notices");
  }
  // Watch what exists now, so a notice right after construction is not missed.
  watchMissingFolders();
  thread_ = std::thread([this] { run(); });
}

StartNoticeWatcher::~StartNoticeWatcher() {
  uint64_t one = 1;
  while (write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The thread must have ended before the descriptors it polls are closed. The handler must not
  // destroy the watcher, as the thread would then join itself.
  thread_.join();
  close(stop_);
  close(inotify_);
}

bool StartNoticeWatcher::watching(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(watchesLock_);
  for (const auto& [wd, watched] : watches_) {
    if (watched == folder) return true;
  }
  return false;
}

std::string StartNoticeWatcher::serviceOfNotice(const std::string& name) {
  const std::string suffix = kNoticeSuffix;
  // A bare ".started" has 8 characters, no more than the suffix, and gives empty;
  // "com.kavrell.switchboard.501.started" has 35 and gives its first 27.
  if (name.size() <= suffix.size() || name.front() == '.' || !name.ends_with(suffix)) return {};
  return name.substr(0, name.size() - suffix.size());
}

void StartNoticeWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    int ready = poll(fds, 2, int(retryInterval_.count()));
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (ready > 0 && fds[1].revents) readEvents();
    // Coming after the events, this looks at once for a folder whose removal was just read.
    watchMissingFolders();
  }
}

void StartNoticeWatcher::watchMissingFolders() {
  for (const std::string& folder : folders_) {
    if (watching(folder)) continue;
    // The notice is renamed into place; a link in place of the folder is not followed.
    int wd = inotify_add_watch(inotify_, folder.c_str(), IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) continue;
    std::lock_guard<std::mutex> lock(watchesLock_);
    watches_[wd] = folder;
  }
}

void StartNoticeWatcher::readEvents() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t length = read(inotify_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so a drained queue ends the loop here; a blocking read would
    // keep the thread from seeing a stop.
    if (length <= 0) return;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Moving on before the checks lets each continue below reach the next event.
      offset += ssize_t(sizeof(inotify_event) + event->len);
      if (event->mask & IN_IGNORED) {
        // The folder went away: look for it again later.
        std::lock_guard<std::mutex> lock(watchesLock_);
        watches_.erase(event->wd);
        continue;
      }
      if (!(event->mask & IN_MOVED_TO) || event->len == 0) continue;
      std::string service = serviceOfNotice(event->name);
      if (!service.empty()) handler_(service);
    }
  }
}

}  // namespace kavrell
