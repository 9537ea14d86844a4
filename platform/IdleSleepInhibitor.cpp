/*
 * Takes and drops an idle lock whose whole state is one open file descriptor. hold() runs the
 * stored call, by default a D-Bus request to the login manager, and swaps the answer into
 * descriptor_; release() and the destructor swap in -1 and close what was there. The mutex guards
 * only descriptor_ and failure_, so the bus call and the closing happen outside it.
 */
#include "platform/IdleSleepInhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <systemd/sd-bus.h>

#include "platform/LoginManagerBus.h"

namespace kavrell {

namespace {

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

int inhibitThroughLoginManager(const std::string& busAddress, const std::string& what, const std::string& who,
                               const std::string& why, const std::string& mode, std::string& failure) {
  LoginManagerBusRef bus;
  int r = openLoginManagerBus(busAddress, bus);
  if (r < 0) {
    failure = std::string("no system bus: ") + std::strerror(-r);
    return -1;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call_method(bus.get(), kLoginManagerService, kLoginManagerPath, kLoginManagerInterface, "Inhibit",
                         &error, &rawReply, "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
  // Owned before the result is checked, so every return below frees the reply; after a failed call
  // the pointer may be null, and then the deleter does not run.
  std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
  if (r < 0) {
    // The text is copied into `failure` before the error that owns it is freed.
    failure = std::string("login manager refused: ") + (error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    return -1;
  }
  sd_bus_error_free(&error);
  int fd = -1;
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0 || fd < 0) {
    failure = "login manager answered without a descriptor";
    return -1;
  }
  // The reply owns its descriptor: keep a copy of our own.
  int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) failure = std::string("cannot keep the inhibitor descriptor: ") + std::strerror(errno);
  return kept;
}

}  // namespace

IdleSleepInhibitor::InhibitCall IdleSleepInhibitor::loginManagerCall(const std::string& busAddress) {
  // The address is captured by value, because the returned function outlives the argument.
  return [busAddress](const std::string& what, const std::string& who, const std::string& why,
                      const std::string& mode, std::string& failure) {
    return inhibitThroughLoginManager(busAddress, what, who, why, mode, failure);
  };
}

IdleSleepInhibitor::IdleSleepInhibitor(InhibitCall call) : call_(std::move(call)) {}

IdleSleepInhibitor::~IdleSleepInhibitor() { release(); }

bool IdleSleepInhibitor::hold(const std::string& why) {
  std::string failure;
  // Called without the mutex, so a slow bus does not block isHeld() or lastFailure() in other
  // threads. An empty call counts as a refusal.
  int fd = call_ ? call_(kWhat, kWho, why, kMode, failure) : -1;
  // Covers a call that answers -1 without a reason, so lastFailure() is not empty after a failed
  // hold.
  if (fd < 0 && failure.empty()) failure = "no login manager";
  int previous;
  {
    std::lock_guard guard(mutex_);
    // A refused request stores -1 here as well, so the earlier lock is given up and isHeld()
    // answers false.
    previous = std::exchange(descriptor_, fd);
    failure_ = fd >= 0 ? std::string() : failure;
  }
  // Closed after the new lock is taken, so the machine is never left without one between.
  if (previous >= 0) ::close(previous);
  return fd >= 0;
}

void IdleSleepInhibitor::release() {
  int fd;
  {
    std::lock_guard guard(mutex_);
    // The swap hands the descriptor to exactly one caller, so two threads releasing at once cannot
    // close it twice.
    fd = std::exchange(descriptor_, -1);
  }
  if (fd >= 0) ::close(fd);
}

bool IdleSleepInhibitor::isHeld() const {
  std::lock_guard guard(mutex_);
  return descriptor_ >= 0;
}

std::string IdleSleepInhibitor::lastFailure() const {
  std::lock_guard guard(mutex_);
  return failure_;
}

}  // namespace kavrell
