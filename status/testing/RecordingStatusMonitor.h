// RecordingStatusMonitor: a status monitor for tests. It keeps the current status with
// the activation rules of the real monitor, counts activations, records every status
// made current and keeps the permanent and event values it is given.
#pragma once

#include <mutex>
#include <vector>

#include "status/CommandStatus.h"
#include "status/CommandStatusMonitoring.h"

namespace kavrell {

class RecordingStatusMonitor : public CommandStatusMonitoring {
 public:
  void makeActiveStatus(const std::shared_ptr<CommandStatus>& status) override {
    std::lock_guard<std::mutex> lock(lock_);
    ++activationRequests;
    if (status == current_) return;
    if (current_) current_->clearFlags();
    current_ = status;
    if (status) status->setActiveFlags();
    statuses.push_back(status);
  }
  std::shared_ptr<CommandStatus> currentStatus() override {
    std::lock_guard<std::mutex> lock(lock_);
    return current_;
  }
  void setPermanentValue(const std::string& key, const PlistValue& value) override {
    std::lock_guard<std::mutex> lock(lock_);
    permanentValues[key] = value;
  }
  void setEventValue(const std::string& key, const PlistValue& value) override {
    std::lock_guard<std::mutex> lock(lock_);
    eventValues[key] = value;
  }
  // What the monitor's report cycle does with the current status: clear its changed
  // bit and read its dictionary. Answers nothing when it had not changed.
  std::optional<PlistDictionary> readChangedReport() {
    std::lock_guard<std::mutex> lock(lock_);
    if (!current_) return std::nullopt;
    if ((current_->clearChangedFlag() & CommandStatus::kChangedFlag) == 0) return std::nullopt;
    return current_->reportStatus();
  }

  // Drops every status held (the current one and the record). A status holds its
  // monitor only weakly, so the monitor never keeps itself alive through them.
  void forgetStatuses() {
    std::lock_guard<std::mutex> lock(lock_);
    current_.reset();
    statuses.clear();
  }

  // Statuses in the order they were made current (a status made current again is
  // recorded again). Read them only while no other thread changes statuses.
  std::vector<std::shared_ptr<CommandStatus>> statuses;
  size_t activationRequests = 0;
  PlistDictionary permanentValues;
  PlistDictionary eventValues;

 private:
  std::mutex lock_;
  std::shared_ptr<CommandStatus> current_;
};

}  // namespace kavrell
