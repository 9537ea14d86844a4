/*
 * Keeps a count of systemd user units per application and reports the first unit of an ID as a
 * launch and the last one to go as an end. The constructor connects, subscribes and takes the
 * first list on the caller's thread; after that a thread of the object's own drives the bus until
 * the destructor signals it. The first list and the UnitNew signal both go through unitAppeared,
 * UnitRemoved through unitWent. Both update units_ and counts_ under lock_, which running() also
 * takes, and hand the callback to the settings' queue after letting go of it.
 */
#include "platform/RunningApplications.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace kavrell {

namespace {

constexpr const char* kManagerService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// A user manager that does not answer in this time is taken as absent.
constexpr uint64_t kCallTimeoutMicroseconds = 5'000'000;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes a unit name's escaping (\xNN); none for a broken escape.
std::optional<std::string> unescaped(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    // An escape needs three characters after the backslash, so "\x2" at the end of the text is
    // refused before anything past the end is read.
    if (i + 3 >= text.size()) return std::nullopt;
    if (text[i + 1] != 'x') return std::nullopt;
    int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    // For \x2d this is 2 * 16 + 13 = 45, the dash.
    plain += char(high * 16 + low);
    i += 3;
  }
  return plain;
}

uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
}

}  // namespace

// Cuts the name from both ends: "app-gnome-org.gnome.Terminal-4711.scope" loses prefix and suffix,
// then "-4711", then "gnome-", leaving "org.gnome.Terminal". The prefix ends in a dash and the
// suffixes begin with a dot, so the two cannot overlap and the subtracted lengths cannot wrap.
std::optional<std::string> RunningApplications::applicationIdOfUnit(const std::string& unit) {
  static const std::string kPrefix = "app-";
  if (unit.rfind(kPrefix, 0) != 0) return std::nullopt;
  std::string rest;
  if (endsWith(unit, ".scope")) {
    rest = unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - 6);
    // The random part is letters and digits; an ID with dots is never taken for it.
    const size_t random = rest.rfind('-');
    if (random == std::string::npos || random + 1 == rest.size()) return std::nullopt;
    for (size_t i = random + 1; i < rest.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(rest[i]))) return std::nullopt;
    rest.resize(random);
  } else if (endsWith(unit, ".service")) {
    rest = unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - 8);
    const size_t at = rest.find('@');
    if (at != std::string::npos) rest.resize(at);
  } else {
    return std::nullopt;
  }
  // What is left is [launcher-]ID; the ID itself holds no bare "-".
  const size_t launcher = rest.find('-');
  if (launcher != std::string::npos) rest.erase(0, launcher + 1);
  // Checked before unescaping, so that a dash written as \x2d passes while a bare one is refused.
  if (rest.empty() || rest.find('-') != std::string::npos) return std::nullopt;
  auto id = unescaped(rest);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

RunningApplications::RunningApplications(Settings settings)
    : settings_(std::move(settings)), stopSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stopSignal_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (!connect()) return;
  listUnits();
  // Written before the thread starts, so the thread sees it set without a lock. Signals queued
  // during the listing are handled on that thread.
  reporting_ = true;
  thread_ = std::thread([this] { run(); });
}

RunningApplications::~RunningApplications() {
  *alive_ = false;
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (::write(stopSignal_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Comes after the join, as the thread uses bus_ until it returns. Without a manager bus_ is null
  // and this does nothing.
  sd_bus_flush_close_unref(bus_);
}

bool RunningApplications::connect() {
  sd_bus* bus = nullptr;
  int r = 0;
  if (settings_.address.empty()) {
    r = sd_bus_open_user(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0 && (r = sd_bus_set_address(bus, settings_.address.c_str())) >= 0 &&
             (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
    r = sd_bus_start(bus);
  }
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
  // Matched before the list is taken, so that no unit falls between the two.
  if (r >= 0)
    r = sd_bus_match_signal(bus, nullptr, kManagerService, kManagerPath, kManagerInterface, "UnitNew", unitNewSignal,
                            this);
  if (r >= 0)
    r = sd_bus_match_signal(bus, nullptr, kManagerService, kManagerPath, kManagerInterface, "UnitRemoved",
                            unitRemovedSignal, this);
  // The manager sends its unit signals only to subscribers.
  if (r >= 0)
    r = sd_bus_call_method(bus, kManagerService, kManagerPath, kManagerInterface, "Subscribe", nullptr, nullptr, "");
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return false;
  }
  bus_ = bus;
  return true;
}

void RunningApplications::listUnits() {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, kManagerService, kManagerPath, kManagerInterface, "ListUnits", nullptr, &reply, "");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
  while (r >= 0) {
    const char *name, *description, *loadState, *activeState, *subState, *following, *jobType;
    const char *path, *jobPath;
    uint32_t jobId;
    r = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &loadState, &activeState, &subState,
                            &following, &path, &jobId, &jobType, &jobPath);
    // Zero is the end of the array, a negative value a failed read; the units counted so far stay
    // either way.
    if (r <= 0) break;
    const std::string state = activeState;
    // Loaded units that have ended linger until the manager unloads them.
    if (state != "inactive" && state != "failed") unitAppeared(name);
  }
  sd_bus_message_unref(reply);
}

void RunningApplications::run() {
  pthread_setname_np(pthread_self(), "RunningApps");
  for (;;) {
    // Emptied before each wait: sd-bus may hold messages it has already read from the socket,
    // which poll would not wake for.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    if (!sd_bus_is_open(bus_)) return;  // the manager's bus went: what is known stays
    pollfd fds[2] = {{stopSignal_.get(), POLLIN, 0}, {sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}};
    int timeout = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      const uint64_t now = monotonicMicroseconds();
      // The bus gives an absolute time on the monotonic clock. The wait is rounded up, 1500 µs to
      // 2 ms, since rounding down would turn the last fraction of a millisecond into a busy loop
      // of zero waits.
      timeout = until <= now ? 0 : int((until - now + 999) / 1000);
    }
    if (::poll(fds, 2, timeout) > 0 && fds[0].revents) return;
  }
}

std::vector<std::string> RunningApplications::running() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> ids;
  // unitWent erases an ID whose count reaches zero, so each key here still has a unit.
  for (const auto& [id, count] : counts_) ids.push_back(id);
  return ids;
}

void RunningApplications::unitAppeared(const std::string& unit) {
  auto id = applicationIdOfUnit(unit);
  if (!id) return;
  {
    std::lock_guard guard(lock_);
    // A unit already known, such as one both listed and announced by UnitNew, is not counted
    // twice.
    if (!units_.emplace(unit, *id).second) return;
    if (++counts_[*id] != 1) return;
  }
  report(settings_.launched, *id);
}

void RunningApplications::unitWent(const std::string& unit) {
  std::string id;
  {
    std::lock_guard guard(lock_);
    auto found = units_.find(unit);
    if (found == units_.end()) return;
    id = found->second;
    units_.erase(found);
    if (--counts_[id] != 0) return;
    counts_.erase(id);
  }
  report(settings_.ended, id);
}

void RunningApplications::report(const std::function<void(const std::string&)>& handler, const std::string& id) {
  if (!handler || !reporting_) return;  // the first list is no launch
  // The block owns copies of the handler, the ID and the pointer to the flag, so it can run after
  // the object is gone without touching it; a false flag then drops the callback.
  settings_.queue.async([handler, alive = alive_, id] {
    if (*alive) handler(id);
  });
}

int RunningApplications::unitNewSignal(sd_bus_message* message, void* self, sd_bus_error*) {
  const char* unit = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(message, "so", &unit, &path) >= 0) static_cast<RunningApplications*>(self)->unitAppeared(unit);
  return 0;
}

int RunningApplications::unitRemovedSignal(sd_bus_message* message, void* self, sd_bus_error*) {
  const char* unit = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(message, "so", &unit, &path) >= 0) static_cast<RunningApplications*>(self)->unitWent(unit);
  return 0;
}

}  // namespace kavrell
