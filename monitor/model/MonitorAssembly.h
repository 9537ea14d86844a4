// MonitorAssembly: the monitor's services put together for the program: its values and
// notices, the capture history, the event agent and the session services, bound to this
// system's notification service, applications, volumes, keychain and switchboard. It
// fills the application delegate's services and starts what runs beside it once the
// delegate has launched (the history read after 3 s, the archive status events after
// 3.5 s, the culling of old impermanent values at once).
//
// One per program, made and used on the main queue after the switchboard is installed.
#pragma once

#include <memory>

#include "foundation/WBUserPreferences.h"
#include "monitor/model/CaptureHistory.h"
#include "monitor/model/EventAgent.h"
#include "monitor/model/ImpermanentValues.h"
#include "monitor/model/MonitorApplicationDelegate.h"
#include "monitor/model/MonitorClientOpening.h"
#include "monitor/model/MonitorNotifications.h"
#include "monitor/model/MonitorValueStore.h"
#include "monitor/model/SessionServices.h"

namespace kavrell {

class MonitorAssembly {
 public:
  explicit MonitorAssembly(std::shared_ptr<WBUserPreferences> preferences);
  ~MonitorAssembly();
  MonitorAssembly(const MonitorAssembly&) = delete;
  MonitorAssembly& operator=(const MonitorAssembly&) = delete;

  // The delegate's services, bound to the parts here.
  MonitorApplicationDelegate::Services services();
  // After the delegate's launch.
  void start();
  void stop();

 private:
  std::shared_ptr<MonitorValueStore> values_;
  std::shared_ptr<MonitorClientOpening> opening_;
  std::shared_ptr<MonitorNotifications> notifications_;
  std::shared_ptr<CaptureHistory> history_;
  std::shared_ptr<MonitorRunningApplications> applications_;
  std::shared_ptr<EventAgent> agent_;
  std::shared_ptr<SessionServices> sessions_;
  std::unique_ptr<ImpermanentValues> impermanent_;
};

}  // namespace kavrell
