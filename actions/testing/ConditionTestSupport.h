// Stand-ins for the tests of conditions: a run's action information, timers fired by
// hand, a recorder of "ActionConditionDidChange", and scoped power, login and hook settings.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/ActionCondition.h"
#include "actions/ActionConditionHooks.h"
#include "actions/ActionConditionTimer.h"
#include "platform/ConsoleUser.h"
#include "platform/NotificationCenter.h"
#include "platform/PowerSources.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell::testing {

// Each answer is a public field that a test can change between calls. As built, there is no
// scheduled time, no item list and no repository, and the action is not run once.
class FakeConditionInfo : public ActionConditionInfo {
 public:
  std::optional<PlistDate> scheduled;
  bool runOnce = false;
  std::optional<std::vector<std::string>> captureItems;
  RepositoryReference::Ref repository;

  std::optional<PlistDate> scheduledExecutionTime() const override { return scheduled; }
  bool isRunOnce() const override { return runOnce; }
  std::optional<std::vector<std::string>> captureItemPaths() const override { return captureItems; }
  RepositoryReference::Ref repositoryReference() const override { return repository; }
};

// Timers that fire only when a test says so; the record outlives the timer.
class ManualTimers {
 public:
  struct Record {
    PlistDate nextFire;
    std::chrono::milliseconds interval;
    ActionConditionTimer::Fire fire;
    // Turns false when the timer is invalidated or destroyed, and nothing sets it back.
    bool valid = true;
  };

  ManualTimers() {
    // The maker captures this, so it must not be called once the object is gone; the destructor
    // takes it out again.
    ActionConditionTimer::setMaker([this](PlistDate first, std::chrono::milliseconds interval,
                                          ActionConditionTimer::Fire fire) {
      auto record = std::make_shared<Record>(Record{first, interval, std::move(fire)});
      records_.push_back(record);
      return std::make_unique<Timer>(record);
    });
  }
  ~ManualTimers() { ActionConditionTimer::setMaker({}); }

  const std::vector<std::shared_ptr<Record>>& records() const { return records_; }
  std::shared_ptr<Record> last() const { return records_.empty() ? nullptr : records_.back(); }
  // Fires the timer when it is still valid.
  static void fire(const std::shared_ptr<Record>& record) {
    // Time plays no part here: nextFire is neither compared nor moved on, so a test reads it to
    // learn what the code asked for. The record in the list keeps the callback alive even when
    // firing destroys the timer.
    if (record && record->valid) record->fire();
  }

 private:
  class Timer : public ActionConditionTimer {
   public:
    explicit Timer(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~Timer() override { invalidate(); }
    void setNextFireDate(PlistDate date) override { record_->nextFire = date; }
    void invalidate() override { record_->valid = false; }

   private:
    std::shared_ptr<Record> record_;
  };

  std::vector<std::shared_ptr<Record>> records_;
};

// Every "ActionConditionDidChange" posted while it lives.
class ChangeRecorder {
 public:
  struct Change {
    // Serves for comparing identity only; it is not owned and may point to an object already gone.
    const void* info;
    PlistValue condition;
  };
  ChangeRecorder() {
    observer_ = NotificationCenter::defaultCenter().addObserver(
        ActionCondition::kDidChangeNotification, {}, [this](const Notification& notification) {
          // The posting object is a variant. Another alternative is recorded as null, and a
          // missing condition key as an empty value, so the change is still counted.
          const void* const* info = std::get_if<const void*>(&notification.object);
          auto found = notification.userInfo.find(ActionCondition::kConditionKey);
          changes.push_back({info ? *info : nullptr,
                             found == notification.userInfo.end() ? PlistValue() : found->second});
        });
  }
  ~ChangeRecorder() { NotificationCenter::defaultCenter().removeObserver(observer_); }
  std::vector<Change> changes;

 private:
  NotificationCenter::Observer observer_;
};

// A fake power supply folder that the process reads while the object lives.
class FakePowerSupply {
 public:
  FakePowerSupply() { PowerSources::setRoot(folder_.path()); }
  // Runs before folder_ is destroyed, so the power root never points to a deleted folder.
  ~FakePowerSupply() { PowerSources::setRoot(std::nullopt); }
  void setExternal() { write({{"type", "Mains"}, {"online", "1"}}); }
  void setBattery(int percent, std::optional<int> secondsLeft) {
    // setBattery(40, 1800) gives capacity 40 and time_to_empty_now 1800; without seconds that file
    // is absent, not zero.
    std::map<std::string, std::string> attributes = {
        {"type", "Battery"}, {"status", "Discharging"}, {"capacity", std::to_string(percent)}};
    if (secondsLeft) attributes["time_to_empty_now"] = std::to_string(*secondsLeft);
    write(attributes);
  }

 private:
  void write(const std::map<std::string, std::string>& attributes) {
    // The old supply is removed first, since a leftover time_to_empty_now would otherwise stay
    // after a change from battery to mains.
    std::filesystem::remove_all(folder_.at("PS0"));
    std::filesystem::create_directories(folder_.at("PS0"));
    for (const auto& [name, value] : attributes) std::ofstream(folder_.at("PS0") + "/" + name) << value << "\n";
  }
  TemporaryFolder folder_{"power-supply"};
};

class ScopedLoginState {
 public:
  explicit ScopedLoginState(std::optional<std::string> state) { set(std::move(state)); }
  ~ScopedLoginState() { ConsoleUser::setStateSource({}); }
  void set(std::optional<std::string> state) {
    // The source holds its own copy of the state and ignores the user id, so all users get the
    // same answer.
    ConsoleUser::setStateSource([state](uid_t) { return state; });
  }
};

class ScopedConditionHooks {
 public:
  explicit ScopedConditionHooks(ActionConditionHooks hooks) { setActionConditionHooks(std::move(hooks)); }
  // Leaves an empty set of hooks, not the ones in force before, so an inner object also ends the
  // outer one's hooks.
  ~ScopedConditionHooks() { setActionConditionHooks({}); }
};

}  // namespace kavrell::testing
