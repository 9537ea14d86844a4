// CommandStatus: one progress line of a running command. It publishes a dictionary
// ("task", "min", "max", "value", "alt", "bytes" and the keys of its kind) that the
// command's status monitor reads when it reports to the listeners.
//
// Updates are cheap: the progress and the flag word are atomics, the dictionary sits
// under a short lock. Every change sets the "changed" bit of the flag word; when the
// "active" bit was clear the status asks its monitor to make it the current status, so
// the most recently changed status is the one the listeners see. The monitor reads and
// clears the flag word through the public flag operations below.
//
// Statuses are made only through the static make() of their kind (they must be owned by
// a std::shared_ptr from the start, since a new status becomes its monitor's current one
// at once). The monitor may be null: the status then only keeps its values.
//
// Ownership and threads: held by std::shared_ptr; holds its monitor weakly. Any thread
// may update or read a status. The plain counters (byte count, alternate description,
// item count) are meant to be written by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "status/CommandStatusMonitoring.h"
#include "platform/PlistValue.h"

namespace kavrell {

class CommandStatus : public std::enable_shared_from_this<CommandStatus> {
 protected:
  // Only the kinds' make functions can construct a status.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // Bits of the flag word.
  static constexpr uint32_t kActiveFlag = 1;   // the monitor's current status
  static constexpr uint32_t kChangedFlag = 2;  // changed since the monitor last read it

  CommandStatus(ConstructionKey, std::shared_ptr<CommandStatusMonitoring> monitor);
  virtual ~CommandStatus() = default;
  CommandStatus(const CommandStatus&) = delete;
  CommandStatus& operator=(const CommandStatus&) = delete;

  // A plain status with that task description, progress 0 and an indeterminate range;
  // it becomes the monitor's current status.
  static std::shared_ptr<CommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                             const std::string& description);

  // The monitor, held weakly: the monitor holds its current status, so a strong link
  // back would keep both alive for ever. Null once the monitor is gone.
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() const { return monitor_.lock(); }

  // A copy of the published dictionary, completed with the values written at every
  // report. Called by the monitor.
  PlistDictionary reportStatus();
  // Asks the monitor to make this status the current one.
  void activate();

  // Sets the value of a key, or removes the key for nullopt; an empty key does nothing.
  void setStatusValue(const std::string& key, std::optional<PlistValue> value);
  void setStatusDecimalValue(const std::string& key, int64_t value);
  // The published value of a key (None when absent), as last set.
  PlistValue statusValue(const std::string& key) const;

  virtual void setTaskDescription(const std::string& task);
  std::string taskDescription() const;

  // Whether the listener shows the item ("verb" and "item") in place of the task.
  void setHasAlternateDescription(bool alternate);
  bool hasAlternateDescription() const { return hasAlternateDescription_.load(std::memory_order_relaxed); }

  virtual void setByteCount(int64_t count);
  virtual void advanceByteCount(int64_t amount);
  int64_t byteCount() const { return byteCount_.load(std::memory_order_relaxed); }

  // Sets the progress to the minimum, then the range; 0 and 0 mean indeterminate.
  void setProgressMinMax(int64_t minimum, int64_t maximum);
  void setProgressIndeterminate();
  void setProgressLongLong(int64_t value);
  void setProgressUnsignedInteger(uint64_t value);
  void incrementProgress();
  void advanceProgress(int64_t amount);
  int64_t progress() const { return progress_.load(std::memory_order_relaxed); }
  int64_t progressMin() const;
  int64_t progressMax() const;
  bool progressIndeterminate() const;

  // The flag word, for the monitor (see CommandStatusMonitoring).
  uint32_t flags() const { return flags_.load(); }
  // Sets the active and changed bits (the monitor made this status current).
  void setActiveFlags() { flags_.fetch_or(kActiveFlag | kChangedFlag); }
  // Clears the whole word (another status became current).
  void clearFlags() { flags_.store(0); }
  // Clears every bit but the active one; answers the word as it was.
  uint32_t clearChangedFlag() { return flags_.fetch_and(kActiveFlag); }

 protected:
  // Makes a status of kind T and runs the initialiser every status shares.
  template <class T, class... Args>
  static std::shared_ptr<T> makeStatus(const std::string& description,
                                       std::shared_ptr<CommandStatusMonitoring> monitor, Args&&... args) {
    auto status = std::make_shared<T>(ConstructionKey{}, std::move(monitor), std::forward<Args>(args)...);
    static_cast<CommandStatus&>(*status).initializeStatus(description);
    return status;
  }

  // Called under statusLock_ before the dictionary is copied for a report; a kind adds
  // its own keys after calling its base.
  virtual void willReportStatus(PlistDictionary& status);

  // Sets the changed bit; activates the status when its active bit was clear. Never
  // called while statusLock_ is held (activation takes the monitor's lock).
  void markChanged();
  // Adds to the byte count without marking the status changed (for kinds that mark it
  // once after further work).
  void advanceByteCountQuietly(int64_t amount) { byteCount_.fetch_add(amount, std::memory_order_relaxed); }

  // Guards status_ and the fields that the kinds guard with it; held only for short
  // copies and updates.
  mutable std::mutex statusLock_;
  PlistDictionary status_;

 private:
  void initializeStatus(const std::string& description);

  std::weak_ptr<CommandStatusMonitoring> monitor_;
  std::atomic<uint32_t> flags_{0};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> byteCount_{0};
  std::atomic<bool> hasAlternateDescription_{false};
};

}  // namespace kavrell
