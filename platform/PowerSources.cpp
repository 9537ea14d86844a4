/*
 * Turns the attribute files of the first power supply into a state of battery, charge and
 * remaining time, and runs a thread that tells a handler when to look again. A reading goes from
 * the root folder to the first supply, then to its type, and only a supply found to be on battery
 * has its charge and time read. The monitor does not read supplies itself. Its thread is started
 * after all it uses has been set up, and is joined before any of that is released.
 */
#include "platform/PowerSources.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavrell {

namespace {

// Guards rootOverride. root() hands out a copy made under the lock, so the files are read without
// holding it.
std::mutex rootMutex;
std::optional<std::string> rootOverride;

// The first line of a supply's attribute file; nullopt when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& supply, const char* name) {
  std::ifstream in(supply / name);
  std::string line;
  // An empty file counts as unreadable, while a file holding just a line break gives an empty
  // text.
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The whole text must be a number that is zero or more: "lots", "12x" and "-3" all give nullopt.
// Empty text is refused beforehand because strtod would turn it into 0. The negated comparison
// also refuses NaN.
std::optional<double> numericAttribute(const std::filesystem::path& supply, const char* name) {
  std::optional<std::string> text = attribute(supply, name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text->c_str(), &end);
  if (errno != 0 || *end != '\0' || !(value >= 0)) return std::nullopt;
  return value;
}

// Energy of 20000000 over 80000000 gives 0.25. A full value of zero is refused before the
// division, and a reading above full counts as 1.
std::optional<double> ratio(const std::filesystem::path& supply, const char* now, const char* full) {
  std::optional<double> current = numericAttribute(supply, now);
  std::optional<double> capacity = numericAttribute(supply, full);
  if (!current || !capacity || *capacity <= 0) return std::nullopt;
  return std::min(1.0, *current / *capacity);
}

// The first source that reads wins: a capacity of 90 gives 0.9 even when the energy files say 1 of
// 100.
double chargeOf(const std::filesystem::path& supply) {
  if (std::optional<double> percent = numericAttribute(supply, "capacity")) return std::min(1.0, *percent / 100);
  if (std::optional<double> energy = ratio(supply, "energy_now", "energy_full")) return *energy;
  if (std::optional<double> charge = ratio(supply, "charge_now", "charge_full")) return *charge;
  return 1;
}

// 20000000 µWh at 10000000 µW is 2 hours, so 7200 seconds. With no power drawn the division is
// skipped and the supply's own estimate is tried next.
double remainingSecondsOf(const std::filesystem::path& supply) {
  std::optional<double> energy = numericAttribute(supply, "energy_now");
  std::optional<double> power = numericAttribute(supply, "power_now");
  // Energy in µWh over power in µW gives hours.
  if (energy && power && *power > 0) return *energy / *power * 3600;
  if (std::optional<double> seconds = numericAttribute(supply, "time_to_empty_now")) return *seconds;
  return PowerSourceState::kUnknownRemainingSeconds;
}

// A folder that cannot be opened yields no entries and so nullopt. Directory order is not defined,
// hence the search for the smallest name; "AAA" comes before "ADP1".
std::optional<std::filesystem::path> firstSupply(const std::string& root) {
  std::error_code error;
  std::vector<std::filesystem::path> supplies;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) supplies.push_back(entry.path());
  if (supplies.empty()) return std::nullopt;
  return *std::min_element(supplies.begin(), supplies.end(),
                           [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
}

// Missing attributes lean towards external power: "online" defaults to "1", and an absent status
// is not "Discharging".
bool isOnBattery(const std::filesystem::path& supply) {
  std::string type = attribute(supply, "type").value_or("");
  if (type == "Mains") return attribute(supply, "online").value_or("1") == "0";
  if (type == "Battery" || type == "UPS") return attribute(supply, "status").value_or("") == "Discharging";
  return false;
}

}  // namespace

// Off battery the defaults are returned untouched, so a battery charging at 40 percent still
// reports a charge of 1.
PowerSourceState PowerSources::stateAt(const std::string& root) {
  PowerSourceState state;
  std::optional<std::filesystem::path> supply = firstSupply(root);
  if (!supply || !isOnBattery(*supply)) return state;
  state.onBattery = true;
  state.charge = chargeOf(*supply);
  state.remainingSeconds = remainingSecondsOf(*supply);
  return state;
}

PowerSourceState PowerSources::current() { return stateAt(root()); }

void PowerSources::setRoot(const std::optional<std::string>& root) {
  std::lock_guard lock(rootMutex);
  rootOverride = root;
}

std::string PowerSources::root() {
  std::lock_guard lock(rootMutex);
  return rootOverride.value_or(kDefaultRoot);
}

// The device manager's announcements come through an event loop whose descriptor the
// monitor's thread polls beside a stop descriptor; a poll that times out is the quiet look.
struct PowerSourceMonitor::Impl {
  Handler handler;
  std::chrono::milliseconds quietLook;
  int stopFd = -1;
  // Null, like deviceMonitor, when announcements could not be opened; run() then polls the stop
  // descriptor alone.
  sd_event* event = nullptr;
  sd_device_monitor* deviceMonitor = nullptr;
  std::thread thread;

  static int onDevice(sd_device_monitor*, sd_device*, void* userdata) {
    static_cast<Impl*>(userdata)->handler();
    return 0;
  }

  // The steps stop at the first failure, and whatever was made by then is released. Failure is not
  // reported as an error, since the quiet look still works.
  void openAnnouncements() {
    if (sd_event_new(&event) < 0) return;
    bool opened = sd_device_monitor_new(&deviceMonitor) >= 0 &&
                  sd_device_monitor_filter_add_match_subsystem_devtype(deviceMonitor, "power_supply", nullptr) >= 0 &&
                  sd_device_monitor_attach_event(deviceMonitor, event) >= 0 &&
                  sd_device_monitor_start(deviceMonitor, onDevice, this) >= 0;
    if (!opened) closeAnnouncements();
  }

  void closeAnnouncements() {
    if (deviceMonitor) sd_device_monitor_unref(deviceMonitor);
    if (event) sd_event_unref(event);
    deviceMonitor = nullptr;
    event = nullptr;
  }

  // Runs without waiting until nothing is pending, so one wake-up of the poll handles a whole
  // burst of announcements.
  void dispatchAnnouncements() {
    while (sd_event_run(event, 0) > 0) {
    }
  }

  void run() {
    while (true) {
      // Both revents start at 0, so the second entry reads as quiet when it is not polled.
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {event ? sd_event_get_fd(event) : -1, POLLIN, 0}};
      int ready = ::poll(fds, event ? 2 : 1, int(quietLook.count()));
      if (ready < 0) {
        // A poll that fails for want of memory waits for the stop alone before trying again.
        if (errno != EINTR) ::poll(fds, 1, int(quietLook.count()));
        continue;
      }
      // Stop is looked at before the handler or any announcement, so no new handler call begins
      // once it is seen.
      if (fds[0].revents != 0) return;
      if (ready == 0) handler();
      if (fds[1].revents != 0) dispatchAnnouncements();
    }
  }
};

PowerSourceMonitor::PowerSourceMonitor(Handler handler, std::chrono::milliseconds quietLook)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->quietLook = quietLook;
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stopFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  impl_->openAnnouncements();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// The write wakes the poll, and the join waits for a handler call in progress. The monitor must
// therefore not be destroyed from its own handler, as a thread cannot join itself.
PowerSourceMonitor::~PowerSourceMonitor() {
  uint64_t one = 1;
  while (::write(impl_->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  impl_->closeAnnouncements();
  ::close(impl_->stopFd);
}

bool PowerSourceMonitor::receivesAnnouncements() const { return impl_->deviceMonitor != nullptr; }

}  // namespace kavrell
