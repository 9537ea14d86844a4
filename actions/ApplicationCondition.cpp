/*
 * Tests whether an application is running or, in the quit state, not running, by asking a hook.
 * The application's identifier and display name are kept as parameters, with constants standing in
 * when they are absent. Monitoring turns running-state notifications for that identifier into
 * condition changes.
 */
#include "actions/ApplicationCondition.h"

#include "actions/ActionConditionHooks.h"

namespace kavrell {

std::string ApplicationCondition::appIdentifier() const {
  return parameterForKey("id").stringValue(kUnknownIdentifier);
}

void ApplicationCondition::setAppIdentifier(const std::optional<std::string>& identifier) {
  setParameter(identifier.value_or(kUnknownIdentifier), "id");
}

std::string ApplicationCondition::appDisplayName() const {
  return parameterForKey("display").stringValue(kUnknownDisplayName);
}

void ApplicationCondition::setAppDisplayName(const std::optional<std::string>& name) {
  setParameter(name.value_or(kUnknownDisplayName), "display");
}

bool ApplicationCondition::test() const {
  // Without a hook the application counts as not running, so the test then holds only in the quit
  // state.
  const auto& isRunning = actionConditionHooks().isApplicationRunning;
  bool running = isRunning && isRunning(appIdentifier());
  return quitState() ? !running : running;
}

std::string ApplicationCondition::stateDescription() const {
  return appDisplayName() + (quitState() ? " is not" : " is") + " running";
}

void ApplicationCondition::startMonitoringCondition() {
  runningStateChanged_.observe(kRunningStateNotification, [this](const Notification& notification) {
    const std::string* changed = notification.userInfo.count(kApplicationIDKey)
                                     ? notification.userInfo.at(kApplicationIDKey).string()
                                     : nullptr;
    // The identifier is read at delivery, so a later setAppIdentifier takes effect without
    // observing again.
    if (changed && *changed == appIdentifier()) fireConditionDidChange();
  });
}

std::map<std::string, ActionCondition::ParameterType> ApplicationCondition::parameterTypes() const {
  return {{"id", ParameterType::Text}, {"display", ParameterType::Text}, {"quit", ParameterType::Number}};
}

// Names the event that ends the condition: in the quit state it holds while the application is not
// running, so the wait is for a launch.
std::string HoldApplicationCondition::waitDescription() const {
  return appDisplayName() + " to " + (quitState() ? "launch" : "quit");
}

}  // namespace kavrell
