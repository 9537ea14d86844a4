// Stand-ins for the power schedule's facilities and store: they record what they are
// asked and refuse on request, so alignment can be tested without a clock or a login
// manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/PowerSchedule.h"

namespace kavrell::testing {

struct PowerRecord {
  std::vector<std::string> calls;  // "wake <epoch s>", "wake none", "poweroff <epoch s>", "cancel"
  // Read anew at each call, so a test can start or stop a refusal midway.
  bool refuseWake = false;
  bool refuseShutdown = false;
  // Answers available() only; set does not look at it.
  bool hasAlarm = true;
  bool hasLoginManager = true;
  std::string file;  // the store's bytes
};

class StandInWakeAlarm : public WakeAlarm {
 public:
  explicit StandInWakeAlarm(std::shared_ptr<PowerRecord> record) : record_(std::move(record)) {}
  bool available() const override { return record_->hasAlarm; }
  int32_t set(std::optional<PlistDate> time, std::string& failure) override {
    // A refused call returns before it is recorded, so calls lists accepted ones only.
    if (record_->refuseWake) {
      failure = "alarm refused";
      return kPowerReturnError;
    }
    record_->calls.push_back("wake " + (time ? std::to_string(seconds(*time)) : std::string("none")));
    return kPowerReturnSuccess;
  }
  static long long seconds(PlistDate time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  }

 private:
  std::shared_ptr<PowerRecord> record_;
};

class StandInShutdownScheduler : public ShutdownScheduler {
 public:
  explicit StandInShutdownScheduler(std::shared_ptr<PowerRecord> record) : record_(std::move(record)) {}
  bool available() const override { return record_->hasLoginManager; }
  int32_t schedule(const std::string& type, PlistDate time, std::string& failure) override {
    if (record_->refuseShutdown) {
      failure = "Access denied";
      return kPowerReturnNotPermitted;
    }
    record_->calls.push_back(type + " " + std::to_string(StandInWakeAlarm::seconds(time)));
    return kPowerReturnSuccess;
  }
  // Shares refuseShutdown with schedule: while that is set, neither setting nor cancelling works.
  int32_t cancel(std::string& failure) override {
    if (record_->refuseShutdown) {
      failure = "Access denied";
      return kPowerReturnNotPermitted;
    }
    record_->calls.push_back("cancel");
    return kPowerReturnSuccess;
  }

 private:
  std::shared_ptr<PowerRecord> record_;
};

// The functions hold the record by shared pointer, so it lives as long as the store. A write
// replaces the whole of file, and the next read returns exactly those bytes.
inline PowerSchedule::Store standInStore(const std::shared_ptr<PowerRecord>& record) {
  return {[record] { return record->file; }, [record](const std::string& bytes) { record->file = bytes; }, {}};
}

// The clock is a copy of now and stands still. To test a later time, make another schedule over
// the same record: its store still holds what the first one wrote.
inline std::unique_ptr<PowerSchedule> standInSchedule(const std::shared_ptr<PowerRecord>& record, PlistDate now) {
  return std::make_unique<PowerSchedule>(standInStore(record), std::make_unique<StandInWakeAlarm>(record),
                                         std::make_unique<StandInShutdownScheduler>(record), [now] { return now; });
}

}  // namespace kavrell::testing
