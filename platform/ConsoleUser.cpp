/*
 * Answers whether a user is logged in and reports changes of that answer on a queue. The state and
 * the monitor each come from a replaceable source kept under one mutex, with the login manager as
 * the default. A watch is installed first and starts at addToQueue(): its reader thread then calls
 * changed() when the monitor's descriptor becomes readable, and changed() asks for the state
 * afresh and queues the matching callback.
 */
#include "platform/ConsoleUser.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/DescriptorReadThread.h"
#include "platform/UserDatabase.h"

namespace kavrell {

namespace {

std::mutex sourceMutex;
ConsoleUser::StateSource stateSource;
ConsoleUser::MonitorSource monitorSource;

// Hands out a copy, so the source is called after the mutex is released: a slow answer does not
// hold up other callers, and a source may itself replace the sources.
ConsoleUser::StateSource currentSource() {
  std::lock_guard lock(sourceMutex);
  return stateSource ? stateSource : ConsoleUser::StateSource(ConsoleUser::loginManagerState);
}

ConsoleUser::MonitorSource currentMonitorSource() {
  std::lock_guard lock(sourceMutex);
  return monitorSource ? monitorSource : ConsoleUser::MonitorSource(ConsoleUser::loginManagerMonitor);
}

// Owns the sd-login monitor and drops its reference when destroyed.
class SdLoginMonitor : public ConsoleUser::LoginMonitor {
 public:
  explicit SdLoginMonitor(sd_login_monitor* monitor) : monitor_(monitor) {}
  ~SdLoginMonitor() override { sd_login_monitor_unref(monitor_); }
  SdLoginMonitor(const SdLoginMonitor&) = delete;
  SdLoginMonitor& operator=(const SdLoginMonitor&) = delete;
  int descriptor() const override { return sd_login_monitor_get_fd(monitor_); }
  void flush() override { sd_login_monitor_flush(monitor_); }

 private:
  sd_login_monitor* const monitor_;
};

}  // namespace

std::optional<std::string> ConsoleUser::loginManagerState(uid_t user) {
  char* state = nullptr;
  if (sd_uid_get_state(user, &state) < 0 || state == nullptr) return std::nullopt;
  // The library allocates the string for the caller, so it is copied and then freed.
  std::string text(state);
  std::free(state);
  return text;
}

bool ConsoleUser::isLoggedIn(uid_t user) {
  std::optional<std::string> state = currentSource()(user);
  // A state that cannot be told counts as not logged in.
  return state && (*state == "active" || *state == "online");
}

std::optional<uid_t> ConsoleUser::consoleUserID() {
  uid_t user = ::getuid();
  if (!isLoggedIn(user)) return std::nullopt;
  return user;
}

void ConsoleUser::setStateSource(StateSource source) {
  std::lock_guard lock(sourceMutex);
  stateSource = std::move(source);
}

std::optional<ConsoleUser::Identity> ConsoleUser::processUserIdentity() {
  Identity identity{{}, ::getuid(), ::getgid()};
  if (UserDatabase::userNameForID(identity.uid, identity.name) != 0) return std::nullopt;
  return identity;
}

void ConsoleUser::setMonitorSource(MonitorSource source) {
  std::lock_guard lock(sourceMutex);
  monitorSource = std::move(source);
}

std::unique_ptr<ConsoleUser::LoginMonitor> ConsoleUser::loginManagerMonitor() {
  sd_login_monitor* monitor = nullptr;
  // The users' states are what log-in and log-out change.
  if (sd_login_monitor_new("uid", &monitor) < 0 || monitor == nullptr) return nullptr;
  // Wrapped before the descriptor is checked, so the early return below releases the monitor too.
  auto wrapped = std::make_unique<SdLoginMonitor>(monitor);
  if (wrapped->descriptor() < 0) return nullptr;
  return wrapped;
}

int ConsoleUser::installLoginLogoutNotifiers(const std::string& name, LoginLogoutCallbacks callbacks,
                                             std::unique_ptr<LoginLogoutSource>& source) {
  if (!callbacks.login || !callbacks.logout) return kCallbackMissing;
  try {
    std::unique_ptr<LoginMonitor> monitor = currentMonitorSource()();
    if (!monitor) return kNoMonitor;
    // Assigned once construction has succeeded, so on failure the caller's pointer keeps what it
    // held.
    source = std::make_unique<LoginLogoutSource>(name, std::move(callbacks), std::move(monitor));
    return kInstalled;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

ConsoleUser::LoginLogoutSource::LoginLogoutSource(std::string name, LoginLogoutCallbacks callbacks,
                                                  std::unique_ptr<LoginMonitor> monitor)
    : name_(std::move(name)), callbacks_(std::move(callbacks)), monitor_(std::move(monitor)) {}

ConsoleUser::LoginLogoutSource::~LoginLogoutSource() {
  // The reader goes first because its thread runs changed(), which uses alive_ and the monitor.
  // Dropping alive_ then expires the weak pointers held by reports still in the queue.
  reader_.reset();
  alive_.reset();
}

void ConsoleUser::LoginLogoutSource::addToQueue(const DispatchQueue& queue) {
  if (reader_) return;
  // Set before the reader exists, since changed() may run as soon as it does.
  queue_ = queue;
  reader_ = std::make_unique<DescriptorReadThread>(monitor_->descriptor(), name_, [this] { changed(); });
}

// On the reader thread: the answer is made here (the login manager and the user
// database may be slow) and only the callback runs on the queue.
void ConsoleUser::LoginLogoutSource::changed() {
  // Flushed before the state is read: a change that comes after this makes the descriptor readable
  // again, whereas flushing last could swallow a change that the answer had missed.
  monitor_->flush();
  std::function<void()> report;
  if (!consoleUserID()) {
    report = callbacks_.logout;
  } else if (std::optional<Identity> identity = processUserIdentity()) {
    // The callback and the identity are copied into the report, so running it touches no member of
    // the source.
    report = [login = callbacks_.login, identity = *identity] { login(identity.name, identity.uid, identity.gid); };
  } else if (callbacks_.unknownUser) {
    report = [unknown = callbacks_.unknownUser, uid = ::getuid()] { unknown(uid); };
  }
  // Empty when the user is logged in but has no identity and no unknownUser callback was given.
  if (!report) return;
  queue_.async([alive = std::weak_ptr<bool>(alive_), report = std::move(report)] {
    if (alive.lock()) report();
  });
}

}  // namespace kavrell
