// The monitor's ports bound to this system: notices through the session's notification
// service, the desktop applications the user's service manager runs, and volumes mounted
// through UDisks2 (the desktop may ask the user to authorise a mount).
//
// DesktopNoticeCenter: app name "Kavrell Monitor", the notice's title as its summary and
// its details as body, the sound hint "message-new-instant" when the notice asks for a
// sound; the id of each identifier's notice is kept for its removal; a click on a notice
// that names a log line opens the log there. Without a notification service each notice
// is dropped with a Curious line. Made and used on the main queue.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "monitor/model/EventAgent.h"
#include "monitor/model/MonitorClientOpening.h"
#include "monitor/model/MonitorNotifications.h"
#include "monitor/model/SessionServices.h"
#include "platform/DesktopNotifications.h"
#include "platform/RunningApplications.h"

namespace kavrell {

class DesktopNoticeCenter : public MonitorNotificationCenter, public std::enable_shared_from_this<DesktopNoticeCenter> {
 public:
  static constexpr const char* kSoundName = "message-new-instant";

  // address: the bus's (empty: the session bus).
  static std::shared_ptr<DesktopNoticeCenter> make(std::shared_ptr<MonitorClientOpening> opening,
                                                   const std::string& address = {});
  void deliver(const Notice& notice) override;
  void remove(const std::string& identifier) override;

 private:
  explicit DesktopNoticeCenter(std::shared_ptr<MonitorClientOpening> opening) : opening_(std::move(opening)) {}
  void invoked(uint32_t id, const std::string& action);
  void closed(uint32_t id);

  std::shared_ptr<MonitorClientOpening> opening_;
  std::unique_ptr<DesktopNotifications> notifications_;
  std::map<std::string, uint32_t> idsByIdentifier_;
  std::map<uint32_t, std::string> logLines_;
};

// The running applications of the session, reporting launches and ends to the handlers
// on the main queue.
class SessionApplications : public MonitorRunningApplications {
 public:
  SessionApplications(std::function<void(const std::string&)> launched, std::function<void(const std::string&)> ended);
  std::vector<std::string> runningApplicationIdentifiers() override;

 private:
  RunningApplications applications_;
};

// Mounts the volume of a UUID (its device under /dev/disk/by-uuid) through UDisks2.
class UDisksVolumeMounting : public SessionVolumeMounting {
 public:
  bool mountVolumeWithUUID(const std::string& uuid) override;
};

}  // namespace kavrell
