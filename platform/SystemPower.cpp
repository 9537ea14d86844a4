/*
 * Delays the machine's sleep until the client agrees, and tells it when the machine has woken. A
 * thread serves the message bus; its sleep signal becomes a message with a ticket, delivered on
 * the caller's queue. The client passes the ticket to allowSleep, which closes the delay lock and
 * lets the sleep go on. After waking, a released lock is taken again. The mutex guards the lock
 * and the tickets, which are used from both sides.
 */
#include "platform/SystemPower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace kavrell {

namespace {

// Milliseconds until the bus's next timeout (an absolute monotonic time), for poll.
int pollTimeout(sd_bus* bus) {
  uint64_t until = 0;
  // With no timeout pending, -1 makes poll wait until a descriptor is ready.
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nowMicroseconds = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
  if (until <= nowMicroseconds) return 0;
  // Rounds up: 1500 microseconds become 2 ms. Rounding down would turn the last fraction into 0
  // and make the loop spin until the time came.
  uint64_t milliseconds = (until - nowMicroseconds + 999) / 1000;
  return milliseconds > uint64_t(INT_MAX) ? INT_MAX : int(milliseconds);
}

}  // namespace

std::unique_ptr<SystemPower> SystemPower::make(DispatchQueue queue, Handler handler, std::string& failure,
                                               const std::string& busAddress) {
  std::unique_ptr<SystemPower> power(new SystemPower(std::move(queue), std::move(handler), busAddress));
  if (!power->start(busAddress, failure)) return nullptr;
  return power;
}

SystemPower::SystemPower(DispatchQueue queue, Handler handler, const std::string& busAddress)
    : queue_(std::move(queue)),
      handler_(std::move(handler)),
      inhibit_(IdleSleepInhibitor::loginManagerCall(busAddress)) {}

// Also runs after a failed start, so each part may be missing. The thread must end before the slot
// and the bus are freed, because it uses both.
SystemPower::~SystemPower() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopEvent_, &one, sizeof one);
    thread_.join();
  }
  if (stopEvent_ >= 0) ::close(stopEvent_);
  sd_bus_slot_unref(match_);
  bus_.reset();
  if (delayLock_ >= 0) ::close(delayLock_);
}

// The signal is matched before the lock is taken, so no sleep between the two is missed.
bool SystemPower::start(const std::string& busAddress, std::string& failure) {
  int r = openLoginManagerBus(busAddress, bus_);
  if (r >= 0) {
    r = sd_bus_match_signal(bus_.get(), &match_, kLoginManagerService, kLoginManagerPath, kLoginManagerInterface,
                            "PrepareForSleep", onPrepareForSleep, this);
  }
  if (r < 0) {
    failure = std::string("no message bus: ") + std::strerror(-r);
    return false;
  }
  if (!takeDelay(failure)) return false;
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) {
    failure = std::string("no event descriptor: ") + std::strerror(errno);
    return false;
  }
  // Started last, when the bus, the match and the stop event are all in place.
  thread_ = std::thread([this] { serve(); });
  return true;
}

bool SystemPower::takeDelay(std::string& failure) {
  // The call to the login manager is made before locking, so allowSleep and holdsSleepDelay do not
  // wait for it.
  int lock = inhibit_(kDelayWhat, IdleSleepInhibitor::kWho, kDelayWhy, kDelayMode, failure);
  if (lock < 0) return false;
  std::lock_guard guard(mutex_);
  if (delayLock_ >= 0) ::close(delayLock_);
  delayLock_ = lock;
  return true;
}

void SystemPower::serve() {
  while (true) {
    int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return;  // the bus is gone: no more messages will come
    // A positive result means something was processed and more may be queued, so the loop waits
    // only on 0.
    if (r == 0 && !waitForBus()) return;
  }
}

// False when asked to stop.
bool SystemPower::waitForBus() {
  pollfd watched[2] = {{sd_bus_get_fd(bus_.get()), short(sd_bus_get_events(bus_.get())), 0},
                       {stopEvent_, POLLIN, 0}};
  if (::poll(watched, 2, pollTimeout(bus_.get())) < 0 && errno != EINTR) return false;
  // After an interrupted poll revents is still 0, so this answers true and the bus is simply
  // processed again.
  return !(watched[1].revents & POLLIN);
}

int SystemPower::onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*) {
  // sd-bus stores a "b" value in an int, so a bool here would be overwritten past its end.
  int starting = 0;
  if (sd_bus_message_read(message, "b", &starting) >= 0) static_cast<SystemPower*>(self)->prepareForSleep(starting);
  return 0;
}

void SystemPower::prepareForSleep(bool starting) {
  if (starting) {
    uint64_t ticket;
    {
      std::lock_guard guard(mutex_);
      // A new sleep replaces the pending ticket, so a late answer to an earlier one no longer
      // matches.
      ticket = pendingTicket_ = ++lastTicket_;
    }
    deliver(Message::WillSleep, ticket);
    return;
  }
  bool held;
  {
    std::lock_guard guard(mutex_);
    pendingTicket_ = 0;
    held = delayLock_ >= 0;
  }
  // When it cannot be taken again, the next sleep goes ahead without waiting for the taker.
  std::string ignored;
  // The lock is still held if the client never answered, and then it serves for the next sleep
  // too.
  if (!held) takeDelay(ignored);
  deliver(Message::HasPoweredOn, 0);
}

void SystemPower::deliver(Message message, uint64_t ticket) {
  // The handler is copied into the task, so a task still queued does not touch this object after
  // it is destroyed.
  queue_.async([handler = handler_, message, ticket] { handler(message, ticket); });
}

void SystemPower::allowSleep(uint64_t ticket) {
  int lock = -1;
  {
    std::lock_guard guard(mutex_);
    // With ticket 4 pending, an answer for 3 is ignored, as is a second answer for 4, since the
    // first sets the pending ticket to 0.
    if (ticket == 0 || ticket != pendingTicket_) return;
    pendingTicket_ = 0;
    // Taking the descriptor out under the mutex ensures that it is closed only once.
    lock = std::exchange(delayLock_, -1);
  }
  if (lock >= 0) ::close(lock);
}

bool SystemPower::holdsSleepDelay() const {
  std::lock_guard guard(mutex_);
  return delayLock_ >= 0;
}

}  // namespace kavrell
