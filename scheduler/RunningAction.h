// RunningAction: one run of one action. It launches the engine command of the action's
// verb held ("Waiting on scheduler"), holds and releases it for the scheduler, notes the
// volumes the command mounted and the stack container it works in, and posts
// "ActionCommandStopped" (object: the running action) on the default notification centre
// when the command ends or its engine is lost. After a restart of the scheduler it can be
// made again from the snapshot of a command that still runs.
//
// Listener roles 5: a listener, and the controller that holds and releases the command
// (a command whose last controller leaves while it is held releases itself).
//
// Held by shared_ptr; used on the main thread (listener events arrive there). Messages
// to the command go through the connection synchronously, retried as its tolerance allows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/ActionCondition.h"
#include "actions/ActionConditionInfo.h"
#include "actions/ActionItem.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/CommandManager.h"
#include "platform/PlistValue.h"

namespace kavrell {

class RunningAction : public CommandManager, public ActionConditionInfo {
 public:
  using Ref = std::shared_ptr<RunningAction>;
  // Starts an engine for the command name and answers the connection to its command
  // (held nowhere else); raises when the engine does not start.
  using Launcher = std::function<std::shared_ptr<CommandTaskConnection>(const std::string& commandName)>;
  // Reaches a command another scheduler started, by its published identifier.
  using Reconnector = std::function<std::shared_ptr<CommandTaskConnection>(const std::string& publishedID)>;
  // Told each path on a volume that the command mounted for its archive or stack.
  using AutomountedPathSink = std::function<void(const std::string& path)>;

  static constexpr const char* kCommandStoppedNotification = "ActionCommandStopped";
  static constexpr const char* kWaiting = "Waiting";
  static constexpr const char* kWaitingOnScheduler = "Waiting on scheduler";
  static constexpr uint32_t kRoles = kRoleListener | kRoleRunningAction;
  // Snapshot keys.
  static constexpr const char* kPortKey = "port";
  static constexpr const char* kStartKey = "start";
  static constexpr const char* kActionKey = "action";
  static constexpr const char* kScheduledKey = "scheduled";
  static constexpr const char* kOnceKey = "once";
  static constexpr const char* kReasonKey = "reason";

  // A run not launched yet: held "Waiting" for a resource; the action's conditions take
  // it as their action information.
  static Ref make(ActionItem::Ref action, PlistDate scheduledTime, bool runOnce);
  // The run a snapshot describes, reconnected to its command; nullptr (logged) when the
  // snapshot does not fit the action or the command cannot be reached or has finished.
  static Ref makeFromSnapshot(ActionItem::Ref action, const PlistDictionary& snapshot, const Reconnector& reconnect);
  ~RunningAction() override;

  uint32_t roles() const override { return kRoles; }
  std::string actionUUID() const;
  const ActionItem::Ref& action() const { return action_; }
  // The action's conditions, in the user's order.
  std::vector<ActionConditionRef> conditions() const;

  // ---- ActionConditionInfo ----
  std::optional<PlistDate> scheduledExecutionTime() const override { return scheduledTime_; }
  bool isRunOnce() const override { return runOnce_; }
  std::optional<std::vector<std::string>> captureItemPaths() const override;
  RepositoryReference::Ref repositoryReference() const override { return action_->repositoryReference(); }

  // The volume of the archive, then that of the working stack container; ends at the
  // first that cannot be found.
  std::vector<WBVolumeInfoRef> workVolumes() const;
  // The volume that holds path; none when it cannot be found (a folder that went
  // offline with its parent), which is no failure of the run.
  static WBVolumeInfoRef volumeHolding(const std::string& path);

  bool isHeldForResource() const { return heldForResource_; }
  // A reason holds for a resource; none only clears the flag (the scheduler releases).
  void setHeldReasonForResource(const std::optional<std::string>& reason);
  bool isHeld() const { return heldReason_.has_value(); }
  const std::optional<std::string>& heldReason() const { return heldReason_; }
  // Tells the command holdWithReason or releaseHold when the reason changes.
  void setHeldReason(const std::optional<std::string>& reason);

  // None once the command has stopped (or when no command was launched).
  std::optional<PlistDictionary> snapshot() const;

  // Launches the command held, sets it up from the action and runs it; raises "Process"
  // for an action that cannot run, and the launch's or set-up's failure (the command,
  // once launched, is then canceled with the source "itself").
  void runCommand(const Launcher& launch);
  // Sends cancelFrom(source); a failure is logged.
  void cancelCommand(int32_t source);
  void setAutomountedPathSink(AutomountedPathSink sink) { automountedPathSink_ = std::move(sink); }

  void commandProgressDidUpdate(const PlistDictionary& update) override;
  void commandDidStopWithException(const std::optional<KLException>& exception) override;
  void wasRemovedFromService(const std::shared_ptr<CommandListenerService>& service) override;

  RunningAction(ActionItem::Ref action, PlistDate scheduledTime, bool runOnce);

 private:
  void attachToConditions();
  void launchAndSetUp(const Launcher& launch, const std::string& commandName);
  void setUpCommand(CommandTaskConnection& connection);
  void reconnect(const PlistDictionary& snapshot, const Reconnector& reconnect);
  Ref self();

  ActionItem::Ref action_;
  PlistDate scheduledTime_;
  bool runOnce_ = false;
  bool heldForResource_ = true;
  std::optional<std::string> heldReason_{kWaiting};
  std::optional<std::string> workingContainerPath_;
  // The start a snapshot carried: the command started before this scheduler heard it.
  std::optional<PlistDate> restoredStartTime_;
  bool stopPosted_ = false;
  AutomountedPathSink automountedPathSink_;
};

}  // namespace kavrell
