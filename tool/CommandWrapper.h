// CommandWrapper: the verb wrapper of every verb that runs an archive command. It makes
// the command named by the verb's row before any argument is parsed (initCommandProcess),
// turns the options all archive verbs share into settings of the command, starts the
// command in doIt, follows it to its end through its ToolStatusListener and turns the
// command's end into the tool's exit status.
//
// The command runs in an engine process of its own (CommandInHelper) when a switchboard
// answers, the tool is not told to keep commands in process and the verb's settings all
// cross processes; else in this process on a thread of its own (CommandInNewThread).
// While it runs the main thread serves the main queue (the listener's hooks and the
// layer loads run there) until the listener has seen the command stop; an engine's
// command is followed through the tool's listener service ("com.kavrell.tool.<pid>"),
// and an engine that goes away ends the run as a failure. SIGINT and SIGTERM cancel the
// command with source 4 (quit signal); the handler only records the signal.
//
// Main thread only. Lives for one run of the tool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "status/CommandSummary.h"
#include "tool/ToolStatusListener.h"
#include "tool/ToolWrapper.h"

namespace kavrell {

class ArchiveCommandSettings;
class CommandListenerServiceVendor;
class CommandMessaging;
class CommandTaskConnection;

class CommandWrapper : public ToolWrapper {
 public:
  explicit CommandWrapper(const ToolVerbProfile& profile);
  ~CommandWrapper() override;

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), ToolWrapper::optionTables());
  }

  // Makes the command connection: in an engine when one can be had, else in this process.
  void initCommandProcess() override;

  // The command name of the verb's row.
  virtual std::string commandName() const;
  std::shared_ptr<CommandTaskConnection> connection() const;
  void setConnection(std::shared_ptr<CommandTaskConnection> connection);
  // Made on first use; owns the connection.
  const std::shared_ptr<ToolStatusListener>& listener();
  // Whether the run is followed through the listener (YES); wrappers that must wait for
  // the command's reply instead (create) answer NO.
  virtual bool canMonitorViaStatus() const { return true; }
  bool async() const { return async_; }
  bool quiet() const { return quiet_; }
  const std::optional<std::string>& customTitle() const { return customTitle_; }

  // Option handlers.
  void logRedirectOption(const std::string& argument);
  void quietOption() { quiet_ = true; }
  void unquietOption() { quiet_ = false; }
  void monitorOption();
  void asyncOption();
  void titleOption(const std::string& title);
  void prologOption(const std::string& path);
  void epilogOption(const std::string& path);
  void needsUIOption();
  void perilousOption();

  // Resolves a script path; ends the run when it is missing or not a regular file.
  std::string scriptCheck(const std::string& path, const std::string& optionName);

  // Starts the command, follows it to its end and judges its result.
  void doIt() override;
  // Asks the command (on the main queue, later) to cancel with source 4.
  void sendCancel();
  // Whether the command would take a cancel now.
  bool commandCanCancel();

  // Hands the command object to the block (through the connection).
  void performOnCommand(const std::function<void(CommandMessaging&)>& block);
  // Hands the archive settings of the command, in this process or in an engine, to the block.
  void performOnArchiveCommand(const std::function<void(ArchiveCommandSettings&)>& block);

  // The name of the tool's listener service: "com.kavrell.tool.<pid>".
  static std::string toolServiceName();
  // Serves and publishes the tool's listener service, once (onMachPort: no such service
  // exists here; the tool always passes false).
  void vendToolOnMachPort(bool onMachPort);
  void shutdownToolVendor();
  // The command as its class (nullptr when it is another one or not in this process).
  template <typename T>
  std::shared_ptr<T> commandAs() {
    return std::dynamic_pointer_cast<T>(commandObject());
  }

  // For tests: the descriptor --monitor checks (standard output by default).
  void setMonitorDescriptorForTesting(int fd) { monitorFd_ = fd; }

 protected:
  // A path from the user made absolute (against the working folder) where it enters.
  static std::string absolutePath(const std::string& path);
  std::shared_ptr<CommandMessaging> commandObject() const;
  // The summary the command (run in this process) published on its status monitor.
  std::optional<CommandSummary> publishedSummary() const;
  // Judges the command's end: none, or ".Complete" and not soft, succeed. A soft exception
  // reports the run incomplete: a cancel keeps status 0, anything else (items left out,
  // a target missing, nothing captured) ends it with kToolStatusItemsLeftOut. Any other
  // exception ends it with status 2. The items the command left out, carried in the
  // exception's details, are named below the message.
  void judgeResult(const std::optional<KLException>& exception);
  void reportReindexAfterUpgrade();
  // The lines that name the items an exception says were left out: the first ones with
  // their reasons, then "and N more; see the log" when there were more.
  static std::vector<std::string> leftOutItemLines(const KLException& exception);

 private:
  // Serves the main queue on this thread until done() answers yes (checked between its
  // blocks); with cancelOnQuitSignal a quit signal recorded meanwhile becomes sendCancel.
  void serveMainQueueUntil(const std::function<bool()>& done, bool cancelOnQuitSignal);
  // Waits for the command's reply (wrappers that do not follow status).
  std::optional<KLException> runAndWaitForReply();
  // The connection to an engine, when it can be had (none: run in this process); a command
  // that needs privileges and gets no engine from the hoist runs in one of the user's own.
  std::shared_ptr<CommandTaskConnection> engineConnection();
  // For a command in an engine: whether the engine can no longer be reached (the
  // failure then stands for the command's end). With listenerFollows, a command that
  // ended without its end reaching the listener has it read and handed over.
  bool engineLost(bool listenerFollows = false);
  void takeEndFromCommand(CommandTaskConnection& taskConnection);

  bool quiet_ = false;
  bool async_ = false;
  std::shared_ptr<ToolStatusListener> listener_;
  std::optional<std::string> customTitle_;
  int monitorFd_ = 1;
  std::unique_ptr<CommandListenerServiceVendor> toolVendor_;
  std::optional<KLException> engineFailure_;
  std::chrono::steady_clock::time_point lastEngineCheck_{};
};

}  // namespace kavrell
