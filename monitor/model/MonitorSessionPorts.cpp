/*
 * Shows notices on the desktop, lists the running applications and mounts volumes by UUID. A
 * notice's numeric id arrives in a callback after sending; two maps filled at that point let a
 * later click find its log line and a later removal find the notice, and the report of its closing
 * clears both. The maps have no lock, so whatever touches them must stay on the main queue.
 */
#include "monitor/model/MonitorSessionPorts.h"

#include "foundation/Logr.h"
#include "monitor/model/MonitorIdentity.h"
#include "platform/VolumeMounter.h"

namespace kavrell {

// The center must be owned by a shared_ptr before a weak one can be taken, so the notifications
// are attached afterwards. Their handlers hold the center weakly: the center owns them, and a
// strong hold would keep both alive forever.
std::shared_ptr<DesktopNoticeCenter> DesktopNoticeCenter::make(std::shared_ptr<MonitorClientOpening> opening,
                                                               const std::string& address) {
  std::shared_ptr<DesktopNoticeCenter> center(new DesktopNoticeCenter(std::move(opening)));
  std::weak_ptr<DesktopNoticeCenter> weak = center;
  DesktopNotifications::Settings settings;
  settings.address = address;
  settings.actionInvoked = [weak](uint32_t id, const std::string& action) {
    if (auto self = weak.lock()) self->invoked(id, action);
  };
  settings.closed = [weak](uint32_t id) {
    if (auto self = weak.lock()) self->closed(id);
  };
  center->notifications_ = std::make_unique<DesktopNotifications>(std::move(settings));
  return center;
}

void DesktopNoticeCenter::deliver(const Notice& notice) {
  DesktopNotice desktop;
  desktop.appName = std::string(monitor_identity::kApplicationName);
  desktop.summary = notice.title;
  desktop.body = notice.details.value_or("");
  if (notice.sound) desktop.hints["sound-name"] = kSoundName;
  // The default action is what a click on the notice itself triggers, and the one invoked()
  // answers to.
  if (notice.logLine) desktop.actions.push_back({kNotificationDefaultAction, "Open Log"});
  std::weak_ptr<DesktopNoticeCenter> weak = weak_from_this();
  notifications_->notify(std::move(desktop), [weak, identifier = notice.identifier, line = notice.logLine](
                                                 uint32_t id, const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    // An id of 0 means the notice was not shown, so nothing is filed for it.
    if (id == 0) {
      Logr::log(kLogCurious, "A notice could not be shown: " + error);
      return;
    }
    // A later notice with the same identifier takes over the entry, so remove() closes the newest.
    if (identifier) self->idsByIdentifier_[*identifier] = id;
    if (line) self->logLines_[id] = *line;
  });
}

void DesktopNoticeCenter::remove(const std::string& identifier) {
  auto found = idsByIdentifier_.find(identifier);
  if (found == idsByIdentifier_.end()) return;
  notifications_->close(found->second);
  idsByIdentifier_.erase(found);
}

void DesktopNoticeCenter::invoked(uint32_t id, const std::string& action) {
  auto line = logLines_.find(id);
  if (action != kNotificationDefaultAction || line == logLines_.end() || !opening_) return;
  opening_->viewLogLine(line->second);
}

// Entries are matched by id, not by identifier: if "a" has moved on from notice 5 to notice 6, the
// closing of 5 leaves "a" in place.
void DesktopNoticeCenter::closed(uint32_t id) {
  logLines_.erase(id);
  std::erase_if(idsByIdentifier_, [id](const auto& entry) { return entry.second == id; });
}

SessionApplications::SessionApplications(std::function<void(const std::string&)> launched,
                                         std::function<void(const std::string&)> ended)
    : applications_(RunningApplications::Settings{{}, DispatchQueue::main(), std::move(launched), std::move(ended)}) {}

std::vector<std::string> SessionApplications::runningApplicationIdentifiers() { return applications_.running(); }

bool UDisksVolumeMounting::mountVolumeWithUUID(const std::string& uuid) {
  // The UUID becomes a file name under by-uuid. A slash, as in "../sda1", would name a device
  // elsewhere, and an empty text the directory itself.
  if (uuid.empty() || uuid.find('/') != std::string::npos) return false;
  const VolumeMountResult result = VolumeMounter().mount("/dev/disk/by-uuid/" + uuid, VolumeMounter::Asking::MayAskUser);
  if (!result.succeeded) Logr::log(kLogCaution, "A volume could not be mounted: " + result.failure);
  return result.succeeded;
}

}  // namespace kavrell
