/*
 * Turns the login manager's sleep and wake messages into process notifications, and holds an idle
 * sleep lock while sleep is not permitted or is refused. Messages arrive through the handler that
 * make registers and go from receive to postPMNotification. Apart from that, the two setters each
 * store their flag and then call applyIdleHold, which compares both flags with the lock's present
 * state.
 */
#include "scheduler/PDPowerManagement.h"

#include <utility>

#include "foundation/Logr.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

namespace kavrell {

namespace {

constexpr const char* kRegistrationFailed = "Login manager registration for sleep and wake failed: ";
constexpr const char* kIdleHoldReason = "Scheduled actions are running";

}  // namespace

std::shared_ptr<PDPowerManagement> PDPowerManagement::sharedPowerManagement() {
  // The static is set once, so a failed registration leaves a null pointer for the rest of the
  // process, and callers must check for it.
  static const std::shared_ptr<PDPowerManagement> shared = make("", IdleSleepInhibitor::loginManagerCall());
  return shared;
}

std::shared_ptr<PDPowerManagement> PDPowerManagement::make(const std::string& busAddress,
                                                           IdleSleepInhibitor::InhibitCall inhibit) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<PDPowerManagement> power(new PDPowerManagement(std::move(inhibit)));
  // The instance owns systemPower_, which is given this handler; a strong pointer in it could keep
  // the instance alive for ever.
  std::weak_ptr<PDPowerManagement> weak = power;
  auto handler = [weak](SystemPower::Message message, uint64_t ticket) {
    if (auto alive = weak.lock()) alive->receive(message, ticket);
  };
  std::string failure;
  power->systemPower_ = SystemPower::make(DispatchQueue::main(), handler, failure, busAddress);
  if (!power->systemPower_) {
    SystemLog::write(SystemLog::Type::Error, kRegistrationFailed + failure);
    return nullptr;
  }
  return power;
}

PDPowerManagement::PDPowerManagement(IdleSleepInhibitor::InhibitCall inhibit) : idleInhibitor_(std::move(inhibit)) {}

void PDPowerManagement::setPermitSleep(bool permit) {
  permitSleep_ = permit;
  applyIdleHold();
}

void PDPowerManagement::setRefusesSleep(bool refuses) {
  refuses_ = refuses;
  if (refuses) {
    // The refusal is noted before the lock is tried, so a failure to take the lock is logged with
    // this series' record.
    noteRefusal();
  } else {
    notePermission();
  }
  applyIdleHold();
}

// Only a change takes or lets go of the lock: each request to the login manager costs a
// round trip on the main thread.
void PDPowerManagement::applyIdleHold() {
  if (shouldAllowSleep()) {
    idleInhibitor_.release();
  } else if (!idleInhibitor_.isHeld() && !idleInhibitor_.hold(kIdleHoldReason)) {
    Logr::logFormat(kLogDebug, refusalRecord_, "idle sleep not blocked: %s", idleInhibitor_.lastFailure().c_str());
  }
}

void PDPowerManagement::noteRefusal() {
  // The count is compared before it goes up: three refusals in a row log one line here, and the
  // permission that follows reports 3 and resets it.
  if (consecutiveRefusals_++ == 0) refusalRecord_ = Logr::log(kLogMinutia, "Prevent idle sleep while running actions");
}

void PDPowerManagement::notePermission() {
  if (consecutiveRefusals_ == 0) return;
  Logr::logFormat(kLogDebug, refusalRecord_, "%lu consecutive requests", consecutiveRefusals_);
  consecutiveRefusals_ = 0;
}

// A sleep cannot be refused once the login manager announces it: it is passed on and let go.
void PDPowerManagement::receive(SystemPower::Message message, uint64_t ticket) {
  if (message == SystemPower::Message::WillSleep) {
    postPMNotification(kMessageWillSleep);
    // The ticket is given back after the notice is posted. systemPower_ needs no check, as make
    // returns no instance without it.
    systemPower_->allowSleep(ticket);
  } else {
    postPMNotification(kMessageHasPoweredOn);
  }
}

void PDPowerManagement::postPMNotification(int64_t message) {
  NotificationCenter::defaultCenter().post(kNotification, static_cast<const void*>(this),
                                           PlistDictionary{{kMessageKey, PlistValue(message)}});
}

}  // namespace kavrell
