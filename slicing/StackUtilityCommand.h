// StackUtilityCommand ("stackutil"): one sub-command on the container of a stack
// configuration handed in by the caller — create, destroy or authorize it — or, for the
// probe, answers questions while it stays alive: the container's status, its stack state,
// its preferences snapshot and the names of the stacks at the same place. It never opens
// the archive: it works from the configuration alone.
//
// Threads: the setters and queries may come from any thread (the client's connection);
// execute() runs on the command's thread. The safety timer is started and stopped on the
// main queue only, so that the changes of several queries apply in order. The client
// does not run the command while a query is outstanding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/StackCommand.h"
#include "platform/Dispatch.h"

namespace kavrell {

class StackUtilityCommand : public StackCommand {
 public:
  static constexpr const char* kCommandName = "stackutil";
  static constexpr const char* kClassName = "StackUtilityCommand";
  // A configuration that names no usable folder or archive makes no container.
  static constexpr const char* kNoContainer = "stack container undefined";

  enum SubCommand : int32_t { kIgnore = 0, kProbe = 1, kCreate = 2, kDestroy = 3, kAuthorize = 4 };

  // The waits of the command; tests shorten them.
  struct UtilityTimings {
    std::chrono::milliseconds authorizationLimit{std::chrono::hours(3)};
    std::chrono::milliseconds quietLimit{std::chrono::seconds(300)};
  };

  struct Private {};
  explicit StackUtilityCommand(Private);
  ~StackUtilityCommand() override;
  static std::shared_ptr<StackUtilityCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (StackUtilCommandMessaging) ----
  // Keeps the configuration; the archive reference and the stack follow from it.
  void setConfiguration(std::shared_ptr<StackConfiguration> configuration);
  void setSubCommand(int32_t subCommand);
  // {"flags": [...], "msg": ..., "info": ...} as the container reports it.
  void queryContainerStatusWithReply(const Reply<PlistDictionary>& reply);
  // The path of a new temporary file holding the stack state as an object stream.
  void queryStackStateWithReply(const Reply<std::string>& reply);
  void queryStackPrefsWithReply(const Reply<std::optional<PlistDictionary>>& reply);
  void queryStackNamesWithReply(const Reply<std::vector<std::string>>& reply);

  int32_t subCommand() const;
  void setUtilityTimings(const UtilityTimings& timings) { utilityTimings_ = timings; }
  // What ends the engine process after a quiet spell; by default its helper's end.
  void setTerminateAction(std::function<void()> action) { terminateAction_ = std::move(action); }

  // ---- Overrides ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  void execute() override;

 private:
  void createContainer();
  void destroyContainer();
  void authorizeContainer();
  StackContainer& requireContainer();
  void startInteractiveMessage();
  void endInteractiveMessage();
  // Runs a query whose failure is kept for a later probe run.
  void guardedQuery(const std::function<void()>& query);

  mutable std::mutex utilityMutex_;
  int32_t subCommand_ = kIgnore;                 // under utilityMutex_
  std::exception_ptr interactiveException_;     // under utilityMutex_
  DispatchTimer interactiveSafetyTimer_;         // main queue only
  UtilityTimings utilityTimings_;
  std::function<void()> terminateAction_;
};

}  // namespace kavrell
