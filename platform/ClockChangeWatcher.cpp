#include "platform/ClockChangeWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kavrell {

namespace {

// Far enough away never to expire, near enough for every time_t width the kernel takes.
constexpr time_t kFarAway = time_t(1) << 31;

std::system_error lastError(const char* call) { return std::system_error(errno, std::generic_category(), call); }

}  // namespace

ClockChangeWatcher::ClockChangeWatcher(DispatchQueue queue, std::function<void()> changed)
    : queue_(std::move(queue)),
      changed_(std::move(changed)),
      timer_(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      stopSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!timer_.valid()) throw lastError("timerfd_create");
  if (!stopSignal_.valid()) throw lastError("eventfd");
  if (!arm()) throw lastError("timerfd_settime");
  thread_ = std::thread([this] { run(); });
}

ClockChangeWatcher::~ClockChangeWatcher() {
  uint64_t one = 1;
  while (::write(stopSignal_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool ClockChangeWatcher::arm() {
  itimerspec when{};
  when.it_value.tv_sec = kFarAway;
  return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
}

void ClockChangeWatcher::run() {
  pthread_setname_np(pthread_self(), "ClockChange");
  for (;;) {
    pollfd fds[2] = {{stopSignal_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents && !readTimer()) return;
  }
}

bool ClockChangeWatcher::readTimer() {
  uint64_t expirations = 0;
  if (::read(timer_.get(), &expirations, sizeof expirations) >= 0) return arm();  // expired after all
  if (errno == EAGAIN || errno == EINTR) return true;
  if (errno != ECANCELED) return false;
  // A cancelled timer stays readable until it is armed again. Should arming fail the
  // thread ends rather than spin: the watcher stops hearing, nothing else is lost.
  const bool armed = arm();
  queue_.async(changed_);
  return armed;
}

}  // namespace kavrell
