// VarnixSchedulerService: the scheduler as its callers reach it (VarnixScheduling): the
// client, the tool, the monitor and the commands it runs, whose listeners it hands out
// on the same endpoint. State is read and changed on the main queue only, in the order
// the calls came, so a hold just set is the hold a following query sees; the queries
// wait for the main queue, so a caller's barrier after them comes after their replies.
// The version, the preferences and the start of a metadata server are answered on the
// caller's queue.
//
// Times arrive as seconds since the reference date; 0, or one that is no date, is none.
// A call for an action the scheduler does not know changes nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/WBUserPreferences.h"
#include "ipc/CommandListenerService.h"
#include "ipc/SchedulerProtocolDeclarations.h"

namespace kavrell {

class VarnixScheduler;

class VarnixSchedulerService : public VarnixScheduling {
 public:
  // Starts the scheduler's engine as the metadata server of the command; its process id,
  // none when it could not start.
  using MetadataServerStarter = std::function<std::optional<pid_t>(const std::string& commandIdentifier)>;

  VarnixSchedulerService(std::weak_ptr<VarnixScheduler> scheduler, std::shared_ptr<CommandListenerService> listeners,
                         std::shared_ptr<WBUserPreferences> preferences, MetadataServerStarter startMetadataServer = {});

  // The export served on the scheduler's endpoint: VarnixScheduling, the listener question
  // answered by the listener service (which watches the listener it hands out through
  // the asking connection).
  static ExportedObject exported(const std::shared_ptr<VarnixSchedulerService>& service);

  // "helper.<command name>.<pid>", the identifier of an engine's command.
  static bool isCommandIdentifier(const std::string& identifier);
  // The default starter: the scheduler's own engine program, as the scheduler's user.
  static std::optional<pid_t> startEngineAsMetadataServer(const std::string& commandIdentifier);

  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override;
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override;
  void didInstallComponent() override {}
  void willUninstallComponent() override;
  void queryComponentPreferenceForKey(const std::string& key, const std::function<void(PlistValue)>& reply) override;
  void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                   const std::function<void(bool)>& reply) override;
  void queryListenerForCommandIdentifier(const std::string& identifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override;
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

 private:
  // Queues work with the scheduler on the main queue (at once when already there).
  void onMainQueue(std::function<void(VarnixScheduler&)> work) const;
  // Runs work on the main queue and waits for it; without a scheduler, orphan (a reply of
  // nothing) instead.
  void answerOnMainQueue(const std::function<void(VarnixScheduler&)>& work, const std::function<void()>& orphan) const;

  std::weak_ptr<VarnixScheduler> scheduler_;
  std::shared_ptr<CommandListenerService> listeners_;
  std::shared_ptr<WBUserPreferences> preferences_;
  MetadataServerStarter startMetadataServer_;
};

}  // namespace kavrell
