/*
 * Hears the login manager's shutdown signal on a thread of its own and queues the handler when a
 * shutdown begins. The factory subscribes first and starts the thread last; from then on that
 * thread alone uses the bus connection, until the destructor wakes it through an event descriptor
 * and joins it.
 */
#include "platform/SystemShutdownWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kavrell {

namespace {

// Milliseconds until the bus's next timeout (an absolute monotonic time), for poll.
int pollTimeout(sd_bus* bus) {
  uint64_t until = 0;
  // UINT64_MAX means that the bus has no timeout pending; -1 lets poll wait without limit.
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t nowMicroseconds = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
  if (until <= nowMicroseconds) return 0;
  // Rounded up, so that poll does not return before the timeout is due: 1500 microseconds left
  // give 2499 / 1000 = 2 ms.
  const uint64_t milliseconds = (until - nowMicroseconds + 999) / 1000;
  return milliseconds > uint64_t(INT_MAX) ? INT_MAX : int(milliseconds);
}

}  // namespace

std::unique_ptr<SystemShutdownWatch> SystemShutdownWatch::make(DispatchQueue queue, std::function<void()> shuttingDown,
                                                               std::string& failure, const std::string& busAddress) {
  std::unique_ptr<SystemShutdownWatch> watch(new SystemShutdownWatch(std::move(queue), std::move(shuttingDown)));
  if (!watch->start(busAddress, failure)) return nullptr;
  return watch;
}

SystemShutdownWatch::SystemShutdownWatch(DispatchQueue queue, std::function<void()> shuttingDown)
    : queue_(std::move(queue)), shuttingDown_(std::move(shuttingDown)) {}

SystemShutdownWatch::~SystemShutdownWatch() {
  // After a failed start there is no thread to join. The write makes the descriptor readable,
  // which ends serve(); it is repeated on EINTR, since join would otherwise wait for good. The
  // slot is released after the join because its callback runs on that thread.
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (::write(stopEvent_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  sd_bus_slot_unref(match_);
}

bool SystemShutdownWatch::start(const std::string& busAddress, std::string& failure) {
  int r = openLoginManagerBus(busAddress, bus_);
  if (r >= 0)
    r = sd_bus_match_signal(bus_.get(), &match_, kLoginManagerService, kLoginManagerPath, kLoginManagerInterface,
                            "PrepareForShutdown", onPrepareForShutdown, this);
  if (r < 0) {
    failure = std::string("no message bus: ") + std::strerror(-r);
    return false;
  }
  stopEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopEvent_.valid()) {
    failure = std::string("no event descriptor: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void SystemShutdownWatch::serve() {
  for (;;) {
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return;  // the bus is gone: nothing more will come
    // Messages already read into the bus's memory do not show on its descriptor, so processing
    // repeats until it returns 0 and only then may poll sleep.
    if (r > 0) continue;
    pollfd watched[2] = {{sd_bus_get_fd(bus_.get()), short(sd_bus_get_events(bus_.get())), 0},
                         {stopEvent_.get(), POLLIN, 0}};
    if (::poll(watched, 2, pollTimeout(bus_.get())) < 0 && errno != EINTR) return;
    if (watched[1].revents & POLLIN) return;
  }
}

int SystemShutdownWatch::onPrepareForShutdown(sd_bus_message* message, void* self, sd_bus_error*) {
  // sd-bus stores a "b" as an int, so a bool here would be too small.
  int starting = 0;
  auto& watch = *static_cast<SystemShutdownWatch*>(self);
  // PrepareForShutdown(false) only says a shutdown was called off.
  if (sd_bus_message_read(message, "b", &starting) >= 0 && starting) watch.queue_.async(watch.shuttingDown_);
  return 0;
}

}  // namespace kavrell
