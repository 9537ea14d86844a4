// ProcessDelegate: the running command as the archive's controllers see it: whether it
// has been cancelled, a checkpoint that raises the command's cancellation (or waits
// while it is paused), and the status monitor under which progress lines are shown.
//
// CommandStatusMonitor and CommandStatus are the least of the command framework's status
// objects that the archive package needs: a monitor makes a status line active, a status
// line carries a description and a progress range. The defaults do nothing beyond
// keeping their values, so code that reports progress runs the same without a command.
//
// Ownership and threads: delegates are owned by the command and held weakly by
// controllers; status objects are shared (shared_ptr). A status is updated by the thread
// that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kavrell {

class CommandStatus;

class CommandStatusMonitor {
 public:
  virtual ~CommandStatusMonitor() = default;
  // Makes a plain status with the description the active one.
  virtual void setStatusWithDescription(const std::string& description) { (void)description; }
  // Makes the given status the one reported.
  virtual void makeActiveStatus(const std::shared_ptr<CommandStatus>& status) { (void)status; }
};

class CommandStatus : public std::enable_shared_from_this<CommandStatus> {
 public:
  CommandStatus(std::shared_ptr<CommandStatusMonitor> monitor, std::string description)
      : monitor_(std::move(monitor)), description_(std::move(description)) {}
  virtual ~CommandStatus() = default;

  const std::shared_ptr<CommandStatusMonitor>& statusMonitor() const { return monitor_; }
  const std::string& description() const { return description_; }

  virtual void setProgressIndeterminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    indeterminate_ = true;
  }
  virtual void setProgressMinMax(uint64_t minimum, uint64_t maximum) {
    std::lock_guard<std::mutex> lock(mutex_);
    indeterminate_ = false;
    minimum_ = minimum;
    maximum_ = maximum;
  }
  virtual void setProgressUnsignedInteger(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = value;
  }
  virtual void incrementProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++progress_;
  }
  // The line under the description that names the task at work.
  virtual void setTaskDescription(const std::string& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    taskDescription_ = task;
  }
  std::string taskDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taskDescription_;
  }

  bool progressIndeterminate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return indeterminate_;
  }
  uint64_t progressMin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return minimum_;
  }
  uint64_t progressMax() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maximum_;
  }
  uint64_t progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }

 private:
  std::shared_ptr<CommandStatusMonitor> monitor_;
  std::string description_;
  mutable std::mutex mutex_;
  std::string taskDescription_;
  bool indeterminate_ = true;
  uint64_t minimum_ = 0;
  uint64_t maximum_ = 0;
  uint64_t progress_ = 0;
};

class ProcessDelegate {
 public:
  virtual ~ProcessDelegate() = default;
  // Whether a cancellation is pending.
  virtual bool canceled() = 0;
  // Raises the command's cancellation exception when it has been cancelled, else waits
  // while the command is paused, else returns at once.
  virtual void cancelOrPauseCheckpoint() = 0;
  // Drops a pending cancellation.
  virtual void uncancel() = 0;
  // The command's status monitor, or null.
  virtual std::shared_ptr<CommandStatusMonitor> statusMonitor() = 0;
};

}  // namespace kavrell
