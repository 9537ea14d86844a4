// PowerCondition and its kinds (tags 15, 16, 17): conditions about the machine's power
// ("powerlevel" 0 to 6: external power, battery, charge below 50% or 20%, less than 2
// hours, 1 hour or 30 minutes left). A stored level outside 0 to 6 never applies and
// has no description. While watching, a condition tests again on each
// "PowerConditionChanged" and announces a change only when the answer differs; the
// first watching condition of the process starts the power-supply monitor that posts
// it (on the main queue), the last one to stop ends it.
#pragma once

#include <memory>
#include <optional>

#include "actions/ActionCondition.h"
#include "actions/ScopedNotificationObserver.h"

namespace kavrell {

class PowerSourceMonitor;

class PowerCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "PowerCondition";
  static constexpr const char* kChangedNotification = "PowerConditionChanged";
  static constexpr int64_t kHighestLevel = 6;

  PowerCondition() { setPowerLevel(3); }

  int64_t powerLevel() const { return intParameterForKey("powerlevel"); }
  void setPowerLevel(int64_t level) { setIntParameter(level, "powerlevel"); }
  // The level's text; nullopt for a level outside 0 to 6.
  std::optional<std::string> levelDescription() const;
  bool isListening() const { return monitor_ != nullptr; }

  bool test() const override;
  std::set<std::string> propertyKeysAffectedByParameters() const override { return {"powerCondition"}; }

 protected:
  // prefix followed by the level's text; "" for a level outside 0 to 6.
  std::string describedAs(const std::string& prefix) const;
  void startMonitoringCondition() override;
  void stopMonitoringCondition() override;
  std::map<std::string, ParameterType> parameterTypes() const override {
    return {{"powerlevel", ParameterType::Number}};
  }

 private:
  void powerConditionChanged();

  std::shared_ptr<PowerSourceMonitor> monitor_;
  ScopedNotificationObserver powerChanged_;
  int previousTestState_ = -1;
};

class CancelPowerCondition : public PowerCondition {
 public:
  static constexpr const char* kClassName = "CancelPowerCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {16}; }
  std::string description() const override { return describedAs("Ignore if "); }
  unsigned behavior() const override { return kCancelBehavior; }
};

class HoldPowerCondition : public PowerCondition {
 public:
  static constexpr const char* kClassName = "HoldPowerCondition";
  HoldPowerCondition() { setPowerLevel(1); }
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {15}; }
  std::string description() const override { return describedAs("Hold while "); }
  std::string waitDescription() const override;
  unsigned behavior() const override { return kHoldBehavior; }
};

class StopPowerCondition : public PowerCondition {
 public:
  static constexpr const char* kClassName = "StopPowerCondition";
  std::string className() const override { return kClassName; }
  std::string description() const override { return describedAs("Stop if "); }
  unsigned behavior() const override { return kStopBehavior; }
};

}  // namespace kavrell
