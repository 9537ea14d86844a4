// VarnixScheduling: what the scheduler agent serves to the client, the monitor, the
// command-line tool and the commands it starts (as their listener service). Times cross
// as seconds since the reference date (2001-01-01 UTC); 0 is "no time". The declaration,
// the callers' interface, the export of a server and the proxy that reaches the
// scheduler, for both sides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/ComponentPreferencing.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/PreferencingComponentProxy.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

class VarnixScheduling : public virtual KLComponentServing,
                         public virtual KLComponentPreferencing,
                         public virtual CommandListenerServiceProvider {
 public:
  // Changing state of each action by action identifier, with its next execution.
  virtual void queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) = 0;
  // Run state of running and held actions: ActionRunSummary objects by action identifier.
  virtual void queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) = 0;
  // The next scheduled action: "time" and "title".
  virtual void queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) = 0;
  // One dictionary per action, for display.
  virtual void queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) = 0;
  // Until when every schedule is held.
  virtual void queryHoldTimeWithReply(const std::function<void(double)>& reply) = 0;
  virtual void setHoldTime(double holdTime) = 0;
  // Postpones the schedule checks to at least that many seconds from now (at most 180).
  virtual void sabotageScheduleTime(double seconds) = 0;
  // Runs the action once at that time; 0 cancels such a run.
  virtual void setActionToExecuteAt(const std::string& actionIdentifier, double time) = 0;
  virtual void setActionSuspended(const std::string& actionIdentifier, bool suspended) = 0;
  virtual void quickCapture(const PlistArray& itemPaths, const std::string& archivePath) = 0;
  // Starts the scheduler's engine as metadata server for the command; the reply is its
  // process id.
  virtual void launchMetadataService(const std::string& enginePath, const std::string& commandIdentifier,
                                     const std::function<void(int32_t)>& reply) = 0;
};

// The published name the scheduler serves under.
inline constexpr const char* kSchedulerPublishedName = "com.kavrell.scheduler";
// The class of the run summaries (actions/), allowed in their reply when this program
// knows it.
inline constexpr const char* kRunSummaryClassName = "ActionRunSummary";

// The protocol as declared: the run summaries' reply carries only standard values.
const ProtocolDeclaration& schedulingProtocol();
// The interface callers and the scheduler use: the run summaries' reply may also carry
// texts and, when the class is registered in this program at first use, run summaries.
const ProtocolDeclaration& schedulerInterface();
ExportedObject exportScheduling(std::shared_ptr<VarnixScheduling> scheduler);

// The scheduler in another process.
class SchedulingProxy : public PreferencingComponentProxy, public virtual VarnixScheduling {
 public:
  explicit SchedulingProxy(RemoteProxy remote) : PreferencingComponentProxy(std::move(remote)) {}
  void queryVolatileInfoWithReply(const std::function<void(PlistDictionary)>& reply) override;
  void queryRunSummariesWithReply(const std::function<void(PlistDictionary)>& reply) override;
  void queryNextScheduledActionInfoWithReply(const std::function<void(PlistDictionary)>& reply) override;
  void queryActionsInfoWithReply(const std::function<void(PlistArray)>& reply) override;
  void queryHoldTimeWithReply(const std::function<void(double)>& reply) override;
  void setHoldTime(double holdTime) override;
  void sabotageScheduleTime(double seconds) override;
  void setActionToExecuteAt(const std::string& actionIdentifier, double time) override;
  void setActionSuspended(const std::string& actionIdentifier, bool suspended) override;
  void quickCapture(const PlistArray& itemPaths, const std::string& archivePath) override;
  void launchMetadataService(const std::string& enginePath, const std::string& commandIdentifier,
                             const std::function<void(int32_t)>& reply) override;
};

}  // namespace kavrell
