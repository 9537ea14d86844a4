/*
 * Splits a status's values between a dictionary under statusLock_ (task, range, free keys) and
 * atomics (progress, byte count, alternate mark), which are copied into the dictionary only when a
 * report is taken. The setters store first and call markChanged last, with the lock released, so
 * the monitor hears of a value already in place. While the active bit is clear, markChanged goes
 * on to activate, which hands the monitor a shared pointer to this status.
 */
#include "status/CommandStatus.h"

namespace kavrell {

CommandStatus::CommandStatus(ConstructionKey, std::shared_ptr<CommandStatusMonitoring> monitor)
    : monitor_(std::move(monitor)) {}

std::shared_ptr<CommandStatus> CommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                   const std::string& description) {
  return makeStatus<CommandStatus>(description, std::move(monitor));
}

// Runs once make_shared has finished: the first setter already reaches shared_from_this when there
// is a monitor, which inside a constructor would throw std::bad_weak_ptr.
void CommandStatus::initializeStatus(const std::string& description) {
  setTaskDescription(description);
  setProgressLongLong(0);
  setProgressIndeterminate();
  // The changes above made this status current; a status current since its creation
  // keeps its active bit clear, so its changes ask the monitor (which finds it current)
  // until another status has been current in between.
  flags_.store(0);
}

PlistDictionary CommandStatus::reportStatus() {
  std::lock_guard<std::mutex> lock(statusLock_);
  // The lock spans the fill and the copy. The keys written here stay in status_, so
  // statusValue("value") answers the progress as of the last report, not the current one.
  willReportStatus(status_);
  return status_;
}

void CommandStatus::willReportStatus(PlistDictionary& status) {
  status["alt"] = hasAlternateDescription();
  status["value"] = progress();
  if (int64_t bytes = byteCount(); bytes != 0) status["bytes"] = bytes;
}

void CommandStatus::activate() {
  if (auto monitor = monitor_.lock()) monitor->makeActiveStatus(shared_from_this());
}

void CommandStatus::markChanged() {
  // fetch_or answers the word before the change: from 0 the monitor is asked, from kActiveFlag (1)
  // the word just becomes 3 and the monitor is left alone.
  uint32_t before = flags_.fetch_or(kChangedFlag);
  if ((before & kActiveFlag) == 0) activate();
}

void CommandStatus::setStatusValue(const std::string& key, std::optional<PlistValue> value) {
  if (key.empty()) return;
  {
    std::lock_guard<std::mutex> lock(statusLock_);
    if (value)
      status_[key] = std::move(*value);
    else
      status_.erase(key);
  }
  markChanged();
}

void CommandStatus::setStatusDecimalValue(const std::string& key, int64_t value) {
  setStatusValue(key, PlistValue(value));
}

PlistValue CommandStatus::statusValue(const std::string& key) const {
  std::lock_guard<std::mutex> lock(statusLock_);
  auto found = status_.find(key);
  return found == status_.end() ? PlistValue() : found->second;
}

void CommandStatus::setTaskDescription(const std::string& task) { setStatusValue("task", task); }

std::string CommandStatus::taskDescription() const { return statusValue("task").stringValue(); }

void CommandStatus::setHasAlternateDescription(bool alternate) {
  hasAlternateDescription_.store(alternate, std::memory_order_relaxed);
  markChanged();
}

void CommandStatus::setByteCount(int64_t count) {
  byteCount_.store(count, std::memory_order_relaxed);
  markChanged();
}

void CommandStatus::advanceByteCount(int64_t amount) {
  byteCount_.fetch_add(amount, std::memory_order_relaxed);
  markChanged();
}

void CommandStatus::setProgressMinMax(int64_t minimum, int64_t maximum) {
  progress_.exchange(minimum);
  {
    // Both ends change under one lock, so a report cannot pair a new minimum with an old maximum.
    std::lock_guard<std::mutex> lock(statusLock_);
    status_["min"] = minimum;
    status_["max"] = maximum;
  }
  markChanged();
}

void CommandStatus::setProgressIndeterminate() { setProgressMinMax(0, 0); }

void CommandStatus::setProgressLongLong(int64_t value) {
  progress_.exchange(value);
  markChanged();
}

void CommandStatus::setProgressUnsignedInteger(uint64_t value) { setProgressLongLong(int64_t(value)); }

void CommandStatus::incrementProgress() { advanceProgress(1); }

void CommandStatus::advanceProgress(int64_t amount) {
  progress_.fetch_add(amount);
  markChanged();
}

int64_t CommandStatus::progressMin() const { return statusValue("min").intValue(); }

int64_t CommandStatus::progressMax() const { return statusValue("max").intValue(); }

bool CommandStatus::progressIndeterminate() const {
  // One lock for both lookups, where progressMin and progressMax would each take their own. A
  // missing end counts as 0; a range of 0 to 4 is determinate because its maximum is not 0.
  std::lock_guard<std::mutex> lock(statusLock_);
  auto min = status_.find("min");
  auto max = status_.find("max");
  return (min == status_.end() || min->second.intValue() == 0) &&
         (max == status_.end() || max->second.intValue() == 0);
}

}  // namespace kavrell
