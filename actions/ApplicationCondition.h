// ApplicationCondition and its kinds (tags 12, 13, 14): conditions about an application
// running ("quit" NO) or not running ("quit" YES), as the program's hook reports it
// (ActionConditionHooks; without a hook no application runs). While watching they
// announce a change on each "AppRunningStateChange" about their application.
#pragma once

#include <optional>
#include <string>

#include "actions/ActionCondition.h"
#include "actions/ScopedNotificationObserver.h"

namespace kavrell {

class ApplicationCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "ApplicationCondition";
  static constexpr const char* kRunningStateNotification = "AppRunningStateChange";
  static constexpr const char* kApplicationIDKey = "app.id";
  static constexpr const char* kUnknownIdentifier = "app.unknown";
  static constexpr const char* kUnknownDisplayName = "Unidentified Application";

  bool quitState() const { return boolParameterForKey("quit"); }
  void setQuitState(bool quit) { setBoolParameter(quit, "quit"); }
  std::string appIdentifier() const;
  // nullopt stores the unknown identifier.
  void setAppIdentifier(const std::optional<std::string>& identifier);
  bool hasAppIdentifier() const { return appIdentifier() != kUnknownIdentifier; }
  std::string appDisplayName() const;
  void setAppDisplayName(const std::optional<std::string>& name);

  bool test() const override;
  std::set<std::string> propertyKeysAffectedByParameters() const override {
    return {"quitState", "hasAppIdentifier", "appDisplayName"};
  }

 protected:
  // "<name> is running" or "<name> is not running".
  std::string stateDescription() const;
  void startMonitoringCondition() override;
  void stopMonitoringCondition() override { runningStateChanged_.reset(); }
  std::map<std::string, ParameterType> parameterTypes() const override;

 private:
  ScopedNotificationObserver runningStateChanged_;
};

class CancelApplicationCondition : public ApplicationCondition {
 public:
  static constexpr const char* kClassName = "CancelApplicationCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {13}; }
  std::string description() const override { return "Ignore if " + stateDescription(); }
  unsigned behavior() const override { return kCancelBehavior; }
};

class HoldApplicationCondition : public ApplicationCondition {
 public:
  static constexpr const char* kClassName = "HoldApplicationCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {12}; }
  std::string description() const override { return "Hold while " + stateDescription(); }
  std::string waitDescription() const override;
  unsigned behavior() const override { return kHoldBehavior; }
};

class StopApplicationCondition : public ApplicationCondition {
 public:
  static constexpr const char* kClassName = "StopApplicationCondition";
  std::string className() const override { return kClassName; }
  std::string description() const override { return "Stop if " + stateDescription(); }
  unsigned behavior() const override { return kStopBehavior; }
};

}  // namespace kavrell
