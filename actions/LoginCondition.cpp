/*
 * Compares the stored login state with whether the console has a user at the moment of the test,
 * and passes login notifications on as condition changes without testing first.
 */
#include "actions/LoginCondition.h"

#include "platform/ConsoleUser.h"

namespace kavrell {

bool LoginCondition::test() const {
  bool someoneLoggedIn = ConsoleUser::consoleUserID().has_value();
  return loginState() == kLoggedIn ? someoneLoggedIn : !someoneLoggedIn;
}

std::string LoginCondition::stateDescription() const {
  return std::string("user logged ") + (loginState() == kLoggedIn ? "in" : "out");
}

void LoginCondition::startMonitoringCondition() {
  // The block captures this, which holds because the observer is a member and is removed with the
  // condition.
  loginChanged_.observe(kChangedNotification, [this](const Notification&) { fireConditionDidChange(); });
}

// Names the event that ends the hold, hence the opposite of the stored state: holding while logged
// in waits for a log out.
std::string HoldLoginCondition::waitDescription() const {
  return std::string("user to log ") + (loginState() == kLoggedIn ? "out" : "in");
}

}  // namespace kavrell
