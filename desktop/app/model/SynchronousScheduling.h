// SynchronousScheduling: the scheduler reached through a connection (the process's
// shared scheduler connection unless given), every call waiting until the scheduler
// has handled it, so a reply has arrived when the call returns. A scheduler that does
// not answer within the connection's limits answers nothing (the reply is never
// called) and raises nothing. For callers that expect answers at once, like the
// upgrade steps. Any thread.
#pragma once

#include <memory>

#include "ipc/SchedulerProtocolDeclarations.h"

namespace kavrell {

class KLConnection;

class SynchronousScheduling : public VarnixScheduling {
 public:
  explicit SynchronousScheduling(std::shared_ptr<KLConnection> connection = nullptr);

  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override;
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override;
  void didInstallComponent() override;
  void willUninstallComponent() override;
  void queryComponentPreferenceForKey(const std::string& key, const std::function<void(PlistValue)>& reply) override;
  void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                   const std::function<void(bool)>& reply) override;
  void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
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
  void onScheduler(const std::function<void(VarnixScheduling&)>& call);

  std::shared_ptr<KLConnection> connection_;
};

}  // namespace kavrell
