// PDPowerManagement: the scheduler's part in the system's sleep and wake. It passes the
// login manager's sleep and wake messages on as the notification
// "PDPowerManagementNotification" of the process's notification centre (object: this
// instance; user information {"PDPowerManagementMessage": 1 the system will sleep, 3
// the system has powered on}), posted on the main queue; and it keeps the machine from
// sleeping when idle, through an "idle" block lock, while sleep is not permitted or the
// scheduler says that an action runs.
//
// The login manager never asks before a sleep, so refusing is judged when the running
// actions change (setRefusesSleep), not when the system asks; a sleep the user asks for
// is heard (message 1) and let go at once.
//
// One instance per process (sharedPowerManagement); used on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/LogLineIdent.h"
#include "platform/IdleSleepInhibitor.h"
#include "platform/SystemPower.h"

namespace kavrell {

class PDPowerManagement : public std::enable_shared_from_this<PDPowerManagement> {
 public:
  static constexpr const char* kNotification = "PDPowerManagementNotification";
  static constexpr const char* kMessageKey = "PDPowerManagementMessage";
  static constexpr int64_t kMessageWillSleep = 1;
  static constexpr int64_t kMessageHasPoweredOn = 3;

  // The process's instance over the system bus, made on first use; none (and a line in
  // the system log) when the login manager does not answer. Not made again after that.
  static std::shared_ptr<PDPowerManagement> sharedPowerManagement();
  // An instance over the login manager on the bus at that address ("" the system bus),
  // taking idle locks through `inhibit`; none when registration fails, logged as above.
  static std::shared_ptr<PDPowerManagement> make(const std::string& busAddress,
                                                 IdleSleepInhibitor::InhibitCall inhibit);

  PDPowerManagement(const PDPowerManagement&) = delete;
  PDPowerManagement& operator=(const PDPowerManagement&) = delete;

  bool permitSleep() const { return permitSleep_; }
  void setPermitSleep(bool permit);
  // The scheduler's judgement at each change of its running actions: whether one of
  // them runs (is not held). Each series of refusals is logged once, and counted.
  void setRefusesSleep(bool refuses);
  bool holdsIdleSleep() const { return idleInhibitor_.isHeld(); }

 private:
  explicit PDPowerManagement(IdleSleepInhibitor::InhibitCall inhibit);

  void receive(SystemPower::Message message, uint64_t ticket);
  void postPMNotification(int64_t message);
  bool shouldAllowSleep() const { return permitSleep_ && !refuses_; }
  void applyIdleHold();
  void noteRefusal();
  void notePermission();

  std::unique_ptr<SystemPower> systemPower_;
  IdleSleepInhibitor idleInhibitor_;
  bool permitSleep_ = true;
  bool refuses_ = false;
  unsigned long consecutiveRefusals_ = 0;
  LogLine refusalRecord_;
};

}  // namespace kavrell
