// LoginCondition and its kinds (tags 7, 8, 9): conditions about a user being logged in
// at the console ("state" 2: logged out; any other value: logged in). While watching
// they announce a change on each "LoginConditionChanged" the scheduler's login watcher posts.
#pragma once

#include "actions/ActionCondition.h"
#include "actions/ScopedNotificationObserver.h"

namespace kavrell {

class LoginCondition : public ActionCondition {
 public:
  static constexpr const char* kClassName = "LoginCondition";
  static constexpr const char* kChangedNotification = "LoginConditionChanged";
  enum State : int64_t { kLoggedIn = 1, kLoggedOut = 2 };

  int64_t loginState() const { return intParameterForKey("state") == kLoggedOut ? kLoggedOut : kLoggedIn; }
  void setLoginState(int64_t state) { setIntParameter(state, "state"); }

  bool test() const override;
  std::set<std::string> propertyKeysAffectedByParameters() const override { return {"loginState"}; }

 protected:
  // "user logged in" or "user logged out".
  std::string stateDescription() const;
  void startMonitoringCondition() override;
  void stopMonitoringCondition() override { loginChanged_.reset(); }
  std::map<std::string, ParameterType> parameterTypes() const override { return {{"state", ParameterType::Number}}; }

 private:
  ScopedNotificationObserver loginChanged_;
};

class CancelLoginCondition : public LoginCondition {
 public:
  static constexpr const char* kClassName = "CancelLoginCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {9}; }
  std::string description() const override { return "Ignore if " + stateDescription(); }
  unsigned behavior() const override { return kCancelBehavior; }
};

class StopLoginCondition : public LoginCondition {
 public:
  static constexpr const char* kClassName = "StopLoginCondition";
  std::string className() const override { return kClassName; }
  std::string description() const override { return "Stop if " + stateDescription(); }
  unsigned behavior() const override { return kStopBehavior; }
};

class HoldLoginCondition : public LoginCondition {
 public:
  static constexpr const char* kClassName = "HoldLoginCondition";
  std::string className() const override { return kClassName; }
  std::set<int> mutuallyExclusiveTags() const override { return {7}; }
  std::string description() const override { return "Hold while " + stateDescription(); }
  std::string waitDescription() const override;
  unsigned behavior() const override { return kHoldBehavior; }
};

}  // namespace kavrell
