/*
 * Runs the hoist process: it parses the served user ids, sets the deadline, registers the server
 * class, listens, and sleeps until the deadline passes. Requests arrive on other threads and push
 * the deadline through keepAlive, which shares the mutex and condition variable of Lifetime with
 * the waiting main thread. The service name, keep-alive hook and server class are set before
 * listening starts, since a client may connect at once.
 */
#include "agents/VarnixHoist.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "agents/VarnixHoister.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/HelperCoupling.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/KLConnectionVendor.h"

namespace kavrell {

namespace {

constexpr const char* kHoistServiceName = "com.kavrell.hoist";
constexpr std::chrono::seconds kLifetime{1226};
constexpr std::chrono::seconds kLateWindow{26};
// Must not exceed kLateWindow: run sets the deadline this far ahead so that its own keepAlive call
// counts as late and sets the full period.
constexpr std::chrono::seconds kFirstWindow{25};

struct Lifetime {
  std::mutex mutex;
  std::condition_variable changed;
  VarnixHoist::Clock::time_point deadline;
};

Lifetime& lifetime() {
  static Lifetime& shared = *new Lifetime;
  return shared;
}

void keepAlive() {
  Lifetime& life = lifetime();
  std::lock_guard guard(life.mutex);
  life.deadline = VarnixHoist::keptAlive(life.deadline, VarnixHoist::Clock::now());
  life.changed.notify_all();
}

void waitForDeadline() {
  Lifetime& life = lifetime();
  std::unique_lock lock(life.mutex);
  while (VarnixHoist::Clock::now() < life.deadline) life.changed.wait_until(lock, life.deadline);
}

std::unique_ptr<KLConnectionServiceFactory> listen(const std::set<uid_t>& members) {
  const ServiceAddress address = ServiceAddress::system(kHoistServiceName);
  const PeerAdmission admission{members};
  // Any other count, including none, makes the process listen on a socket of its own.
  if (sd_listen_fds(1) == 1)
    return std::make_unique<KLConnectionServiceFactory>(address, OwnedDescriptor(SD_LISTEN_FDS_START), admission,
                                                        "VarnixHoister", hoistingProtocol());
  return std::make_unique<KLConnectionServiceFactory>(address, 0666, admission, "VarnixHoister", hoistingProtocol());
}

}  // namespace

std::optional<std::set<uid_t>> VarnixHoist::membersFromArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[0] != "--users") return std::nullopt;
  std::set<uid_t> members;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& text = arguments[i];
    // Ten digits at most keep stoull within 64 bits; uid_t(-1), which is 4294967295, has ten
    // digits and is refused below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const unsigned long long value = std::stoull(text);
    if (value >= uid_t(-1)) return std::nullopt;
    members.insert(uid_t(value));
  }
  return members;
}

VarnixHoist::Clock::time_point VarnixHoist::keptAlive(Clock::time_point deadline, Clock::time_point now) {
  // With a deadline of 10:20:26, a request at 10:19:59 has 27 s left and changes nothing; one at
  // 10:20:00 has 26 s left and moves it to 10:40:26.
  if (deadline - now > kLateWindow) return deadline;
  return std::chrono::floor<std::chrono::minutes>(now) + kLifetime;
}

int VarnixHoist::run(const std::vector<std::string>& arguments) {
  auto members = membersFromArguments(arguments);
  if (!members) {
    std::fprintf(stderr, "usage: kavrell-hoist --users UID ...\n");
    return 1;
  }
  Logr::setApplicationNumber(7);
  {
    std::lock_guard guard(lifetime().mutex);
    lifetime().deadline = Clock::now() + kFirstWindow;
  }
  keepAlive();
  HelperCoupling::setServiceName(std::string(kHoistServiceName));
  VarnixHoister::setKeepAlive(keepAlive);
  registerHoisterServerClass();
  std::unique_ptr<KLConnectionServiceFactory> vendor;
  try {
    vendor = listen(*members);
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogFailure, LogLine(), "hoist cannot listen", &e);
    std::fprintf(stderr, "kavrell-hoist: %s\n", e.description().c_str());
    return 1;
  }
  waitForDeadline();
  vendor->shutdown();
  // Connection threads may still be finishing; the pause gives them time to log before the logger
  // closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Logr::closeSharedLogger();
  return 0;
}

}  // namespace kavrell
