// PowerSources: the state of the machine's power supply, read from the kernel's power
// supply class folder (/sys/class/power_supply; tests point the process at a folder of
// their own). The first supply by name is examined: a "Mains" supply that is online is
// external power and one that is offline is battery; a "Battery" or "UPS" supply is
// battery while its status is "Discharging". Any other supply, or none, is external power.
//
// PowerSourceMonitor calls a handler whenever the supplies may have changed: on each
// change the device manager announces for the power_supply subsystem, and after every
// 60 seconds in which none arrived (machines without a device manager announce nothing).
//
// Readers are thread-safe; a monitor's handler runs on the monitor's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavrell {

struct PowerSourceState {
  // The remaining time an estimate that cannot be made counts as: one day.
  static constexpr double kUnknownRemainingSeconds = 86400;

  bool onBattery = false;
  // 0 to 1; 1 when the supply gives no charge or the machine is not on battery.
  double charge = 1;
  // Seconds left on battery; kUnknownRemainingSeconds when unknown. Without meaning
  // when not on battery.
  double remainingSeconds = kUnknownRemainingSeconds;
};

class PowerSources {
 public:
  static constexpr const char* kDefaultRoot = "/sys/class/power_supply";

  // The state of the supplies under the process's root folder.
  static PowerSourceState current();
  // The state of the supplies under root.
  static PowerSourceState stateAt(const std::string& root);
  // Makes root the folder current() reads (tests); nullopt restores the default.
  static void setRoot(const std::optional<std::string>& root);
  static std::string root();
};

class PowerSourceMonitor {
 public:
  using Handler = std::function<void()>;
  static constexpr std::chrono::seconds kQuietLook{60};

  // Starts watching at once; the handler must stay callable until the monitor is gone.
  explicit PowerSourceMonitor(Handler handler, std::chrono::milliseconds quietLook = kQuietLook);
  // Stops watching; returns when the handler no longer runs.
  ~PowerSourceMonitor();
  PowerSourceMonitor(const PowerSourceMonitor&) = delete;
  PowerSourceMonitor& operator=(const PowerSourceMonitor&) = delete;

  // Whether the device manager's announcements are received (else only the quiet look runs).
  bool receivesAnnouncements() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrell
