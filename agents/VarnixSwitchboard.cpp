/*
 * Runs a switchboard process from its arguments to its exit status. run() chooses the mode,
 * creates the users' registries and only then listens, so that an accepted connection can find its
 * user's registry. The main queue then runs until a quit signal, which travels from the handler
 * through one atomic to a repeating timer. stop() takes everything down and leaves the status for
 * serve() to return.
 */
#include "agents/VarnixSwitchboard.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "agents/SwitchboardStartNotice.h"
#include "agents/UserSwitchboard.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/NSLogLogr.h"

namespace kavrell {

namespace {

// How often the main queue looks for a noted quit signal.
constexpr auto kSignalWatchInterval = std::chrono::milliseconds(50);
// The number of the switchboard's lines in the log.
constexpr uint64_t kSwitchboardLogNumber = 8;

// The quit signal the handler noted (0: none yet).
std::atomic<int> gQuitSignal{0};

// Only stores to an atomic, because a signal can interrupt code that holds a lock; logging and
// shutdown wait for the timer on the main queue.
extern "C" void noteQuitSignal(int signal) { gQuitSignal.store(signal); }

// Ignoring SIGHUP keeps the process alive when its terminal closes.
void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = noteQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGHUP, SIG_IGN);
}

// The slot is allocated once and not freed, so it stays valid while the process exits.
std::shared_ptr<VarnixSwitchboard>& sharedSlot() {
  static auto* slot = new std::shared_ptr<VarnixSwitchboard>();
  return *slot;
}

// Users 501 and 502 give "501, 502"; no users give an empty text.
std::string joinedUsers(const std::vector<uint32_t>& users) {
  std::string text;
  for (uint32_t user : users) text += (text.empty() ? "" : ", ") + std::to_string(user);
  return text;
}

// Root's switchboard logs to the system log and writes no start record; a user's writes
// its start record to the user's log. Answers the start record's line (none for root).
LogLine beginLogging(const SwitchboardIdentity& identity) {
  Logr::setApplicationNumber(kSwitchboardLogNumber);
  if (identity.realUser == 0) {
    Logr::setSharedLogger(std::make_shared<NSLogLogr>());
    return nullptr;
  }
  return Logr::logStartProcess(VarnixSwitchboard::kVersion);
}

// Logs why the process cannot start, and tells whoever started it by hand.
void reportStartFailure(const std::string& message) {
  Logr::log(kLogFailure, nullptr, message);
  std::fprintf(stderr, "kavrell-switchboard: %s\n", message.c_str());
  Logr::shared()->flush();
}

}  // namespace

std::shared_ptr<VarnixSwitchboard> VarnixSwitchboard::sharedSwitchboard() { return sharedSlot(); }

int VarnixSwitchboard::run(const std::vector<std::string>& arguments, Environment environment) {
  const LogLine startLine = beginLogging(environment.identity);
  const auto choice =
      SwitchboardArguments::chooseMode(SwitchboardArguments::readUsers(arguments), environment.identity);
  if (!choice.mode) {
    reportStartFailure(choice.failure);
    return SwitchboardArguments::kFailureStatus;
  }
  const SwitchboardMode& mode = *choice.mode;
  // Root has no start record, so its port is not logged, while the users are logged either way.
  if (startLine) Logr::log(kLogDebug, startLine, "port", PlistValue(mode.serviceName));
  Logr::log(kLogDebug, startLine, "users", PlistValue(joinedUsers(mode.users)));

  auto switchboard = std::make_shared<VarnixSwitchboard>(mode.serviceName);
  sharedSlot() = switchboard;
  for (uint32_t user : mode.users) UserSwitchboard::createSwitchboardForUser(user);
  if (!switchboard->listen(environment.listen)) {
    UserSwitchboard::shutdownSwitchboards();
    Logr::shared()->flush();
    return kCannotListenStatus;
  }
  const int status = switchboard->serve(environment.startNoticeDelay);
  Logr::shared()->flush();
  return status;
}

bool VarnixSwitchboard::listen(const SwitchboardListenerFactory& factory) {
  if (!factory) {
    reportStartFailure("cannot listen on " + serviceName_ + ": inter-process connections are not available");
    return false;
  }
  try {
    connectionVendor_ = factory(serviceName_);
  } catch (const KLException& e) {
    reportStartFailure("cannot listen on " + serviceName_ + ": " + e.reason());
    return false;
  }
  return connectionVendor_ != nullptr;
}

int VarnixSwitchboard::serve(DispatchClock::duration startNoticeDelay) {
  scheduleStartNotice(startNoticeDelay);
  watchQuitSignals();
  runMainQueueUntilStopped();
  return exitStatus_;
}

void VarnixSwitchboard::scheduleStartNotice(DispatchClock::duration delay) const {
  // Captures copies instead of this, so the delayed notice does not depend on the switchboard
  // still existing.
  DispatchQueue::main().after(delay, [folder = connectionVendor_->folder(), service = serviceName_] {
    // Zero means posted; another value is an error number for strerror.
    if (int failed = SwitchboardStartNotice::post(folder, service)) {
      Logr::logFormat(kLogWarning, nullptr, "cannot post the start notice of %s: %s", service.c_str(),
                      std::strerror(failed));
    }
  });
}

void VarnixSwitchboard::watchQuitSignals() {
  installSignalHandlers();
  signalWatch_ = DispatchTimer::repeating(DispatchQueue::main(), kSignalWatchInterval, kSignalWatchInterval, [this] {
    // Reads and clears in one step, so a signal arriving in between is not lost. SIGTERM ends with
    // status 2, SIGINT with 0.
    const int signal = gQuitSignal.exchange(0);
    if (signal != 0) stop(signal == SIGTERM ? 2 : 0);
  });
}

void VarnixSwitchboard::stop(int status) {
  // Cancelled first so that no later tick calls stop() again. The listener closes before the
  // registries go, and the status is set before the queue stops because serve() returns it right
  // after.
  signalWatch_.cancel();
  connectionVendor_->shutdown();
  UserSwitchboard::shutdownSwitchboards();
  Logr::logStopProcess(kVersion, status);
  exitStatus_ = status;
  stopMainQueue();
}

}  // namespace kavrell
