/*
 * Maps the stored power level to a table row that supplies both its text and its test against the
 * current power state. Watching joins two parts: a process-wide monitor that posts a notification
 * on the main queue, and an observer in each condition that tests again and reports only a changed
 * answer. The monitor lives as long as some condition holds it.
 */
#include "actions/PowerCondition.h"

#include "platform/Dispatch.h"
#include "platform/PowerSources.h"

namespace kavrell {

namespace {

struct PowerLevel {
  const char* description;
  bool (*applies)(const PowerSourceState&);
};

// The index is the stored level, so the order of the rows must not change. Each row from 1 on
// requires battery power, and the limits are strict: a charge of exactly 0.5 does not satisfy row
// 2.
const PowerLevel kPowerLevels[PowerCondition::kHighestLevel + 1] = {
    {"power is from external source", [](const PowerSourceState& s) { return !s.onBattery; }},
    {"power is from battery or UPS", [](const PowerSourceState& s) { return s.onBattery; }},
    {"battery capacity is below 50%", [](const PowerSourceState& s) { return s.onBattery && s.charge < 0.5; }},
    {"battery capacity is below 20%", [](const PowerSourceState& s) { return s.onBattery && s.charge < 0.2; }},
    {"battery has less than 2 hours", [](const PowerSourceState& s) { return s.onBattery && s.remainingSeconds < 7200; }},
    {"battery has less than 1 hour", [](const PowerSourceState& s) { return s.onBattery && s.remainingSeconds < 3600; }},
    {"battery has less than 30 minutes",
     [](const PowerSourceState& s) { return s.onBattery && s.remainingSeconds < 1800; }},
};

const PowerLevel* levelEntry(int64_t level) {
  // The level comes from stored parameters and may be any number, so it is checked before it is
  // used as an index.
  return level >= 0 && level <= PowerCondition::kHighestLevel ? &kPowerLevels[level] : nullptr;
}

// The process's one monitor, alive while a power condition listens (main thread only).
std::shared_ptr<PowerSourceMonitor> sharedMonitor() {
  // A weak reference lets the monitor end when the last condition releases it; a shared one here
  // would keep it running for the life of the process.
  static std::weak_ptr<PowerSourceMonitor> current;
  std::shared_ptr<PowerSourceMonitor> monitor = current.lock();
  if (!monitor) {
    monitor = std::make_shared<PowerSourceMonitor>([] {
      // The post is queued to the main thread rather than made inside the monitor's callback, so
      // observers run where the conditions are used.
      DispatchQueue::main().async([] { NotificationCenter::defaultCenter().post(PowerCondition::kChangedNotification); });
    });
    current = monitor;
  }
  return monitor;
}

}  // namespace

std::optional<std::string> PowerCondition::levelDescription() const {
  const PowerLevel* entry = levelEntry(powerLevel());
  return entry ? std::optional<std::string>(entry->description) : std::nullopt;
}

bool PowerCondition::test() const {
  const PowerLevel* entry = levelEntry(powerLevel());
  return entry && entry->applies(PowerSources::current());
}

std::string PowerCondition::describedAs(const std::string& prefix) const {
  std::optional<std::string> level = levelDescription();
  return level ? prefix + *level : "";
}

void PowerCondition::startMonitoringCondition() {
  // A repeated start keeps the present observer and the last known answer.
  if (monitor_) return;
  powerChanged_.observe(kChangedNotification, [this](const Notification&) { powerConditionChanged(); });
  monitor_ = sharedMonitor();
  // -1 equals neither answer, so the first notification after a start is announced whatever the
  // test gives.
  previousTestState_ = -1;
}

void PowerCondition::stopMonitoringCondition() {
  powerChanged_.reset();
  monitor_.reset();
}

void PowerCondition::powerConditionChanged() {
  int state = test() ? 1 : 0;
  // A drop in charge from 45% to 40% at level 2 gives 1 both times and is not announced again.
  if (state == previousTestState_) return;
  previousTestState_ = state;
  fireConditionDidChange();
}

std::string HoldPowerCondition::waitDescription() const {
  if (!levelDescription()) return "";
  // Only level 0 holds on external power. Levels 1 to 6 all need battery power, so a return to
  // external power ends any of those holds.
  return powerLevel() == 0 ? "battery power" : "external power";
}

}  // namespace kavrell
