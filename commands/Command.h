// Command: one operation of the engine. A command is made by name from the command
// table (commandForName), configured through its protocol operations (plain methods
// below; replies are callbacks called once), and run once on a thread of its own:
// it waits out a hold, runs its prologue, execute() and executionCleanup(), its
// epilogue, logs its end line, replies with its result (archived exception data, or
// none for success) and tells its listeners and "CommandDidTerminate" observers.
//
// Ownership: a command is always held by std::shared_ptr (the run thread keeps it
// alive until the execution ends). It owns its status monitor for its whole life.
//
// Threads: every protocol operation may be called from any thread, also while the
// command runs. The hold and the pause are condition locks shared between those
// threads and the command's thread; a cancel is decided under the command's own
// mutex and stored by one atomic exchange, and the checkpoints (ProcessDelegate)
// read it without a lock on the command's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/CommandInfo.h"
#include "status/ProcessDelegate.h"
#include "foundation/LogLineIdent.h"
#include "ipc/CommandMessaging.h"
#include "platform/Dispatch.h"
#include "platform/DispatchConditionLock.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"

namespace kavrell {

class AlertInfo;
class CommandListener;
class CommandScriptExecutor;
class CommandStatus;
class CommandStatusMonitor;
class KLException;
class ListenerConnection;
class WBPath;

class Command : public CommandInfo,
                public CommandMessaging,
                public ProcessDelegate,
                public std::enable_shared_from_this<Command> {
 public:
  using CommandMessaging::ExceptionData;
  using CommandMessaging::ExceptionDataReply;
  using CommandMessaging::Reply;
  using ScriptEnvironment = std::map<std::string, std::string>;

  static constexpr size_t kMaxCustomDescriptionLength = 256;

  // Local notifications (object: the command).
  static constexpr const char* kCommandDidTerminateNotification = "CommandDidTerminate";
  static constexpr const char* kCommandWasCanceledNotification = "CommandWasCanceled";
  // Posted by the status monitor (object: the monitor) with "roles" and "changed".
  static constexpr const char* kListenerCategoriesChangedNotification = "CommandStatusListenerCategoriesChanged";

  // Who asked for a cancel.
  enum CancelSource : int32_t {
    kCancelSourceNoOne = 0,
    kCancelSourceUser = 1,
    kCancelSourceAnotherAction = 2,
    kCancelSourceScheduler = 3,
    kCancelSourceQuitSignal = 4,
    kCancelSourceScript = 5,
    kCancelSourceItself = 6,
  };
  // "no one", "user", ...; "unknown" outside 0-6.
  static std::string cancelSourceText(int32_t source);

  // Listener role bits (the status monitor keeps their union).
  enum ListenerRole : uint32_t { kRoleAny = 1, kRoleShowsProgress = 2, kRoleRunningAction = 4 };

  // Script kinds.
  enum ScriptType : uint32_t { kPrologueScript = 0, kEpilogueScript = 1 };

  // The waits and timers of a command; tests shorten them.
  struct Timings {
    std::chrono::milliseconds holdWait{61000};          // one wait for a hold to end
    std::chrono::milliseconds scriptResultTimeout{60000};  // user-session script answer
    std::chrono::milliseconds lonelyInterval{70000};    // monitor auto-connect checks
    std::chrono::milliseconds lonelyAfterMonitorStart{1000};
    std::chrono::milliseconds lonelyAfterProgressLeft{3000};
  };

  // Attaches the activity monitor as a listener: answers the connection to add when the
  // monitor answers, else nullptr. Installed by the helper runtime; none: no monitor.
  using MonitorListenerProvider = std::function<std::shared_ptr<ListenerConnection>(Command& command)>;
  static void setMonitorListenerProvider(MonitorListenerProvider provider);
  // Makes the listener connection to a published listener service (service name, a
  // connection object or none, the command's identifier, the request information).
  // Installed by the helper runtime; none: such requests are logged and ignored.
  using PublishedListenerFactory = std::function<std::shared_ptr<ListenerConnection>(
      const std::string& serviceName, const std::shared_ptr<void>& connection, const std::string& commandIdentifier,
      const PlistDictionary& requestInfo)>;
  static void setPublishedListenerFactory(PublishedListenerFactory factory);

  // A new command of the class the table gives for the name; nullptr when unknown.
  static std::shared_ptr<Command> commandForName(const std::string& name);

  ~Command() override;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Protocol operations (CommandMessaging) ----
  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryComponentVersionWithReply(const Reply<std::string>& reply) override;
  void queryBuildNumberWithReply(const Reply<uint32_t>& reply) override;
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  // Whether the command implements the operation (selector form "setFoo:" accepted).
  void querySupportsPropertyWithReply(const std::string& operation, const Reply<bool>& reply);
  // The operation names a command answers to; subclasses add those of their protocols.
  virtual bool supportsOperation(const std::string& operation) const;
  void queryNameWithReply(const Reply<std::string>& reply) override;
  void queryHumanReadableNameWithReply(const Reply<std::string>& reply) override;
  void setActionUUID(std::optional<std::string> uuid) override;
  void queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) override;
  void setCustomDescription(const std::optional<std::string>& description) override;
  void queryCustomDescriptionWithReply(const Reply<std::optional<std::string>>& reply);
  void queryDisplayDescriptionWithReply(const Reply<std::string>& reply) override;
  void queryProcessIdentifierWithReply(const Reply<std::string>& reply) override;
  void setPrologScriptPath(std::shared_ptr<WBPath> path) override;
  void setEpilogScriptPath(std::shared_ptr<WBPath> path) override;
  void setScriptsNeedUI(bool needUI) override;
  void addListenerToPublishedService(const std::string& serviceName) override;
  void removeListenerWithIdentifier(const std::string& identifier) override;
  void setMonitorAutoconnect(bool on) override;
  // running, finished, held.
  void queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) override;
  void queryIsRunningWithReply(const Reply<bool>& reply) override;
  void queryIsFinishedWithReply(const Reply<bool>& reply) override;
  void queryHasListenersWithReply(const Reply<bool>& reply) override;
  void queryEndTakenWithReply(const Reply<bool>& reply) override;
  void queryIsHeldWithReply(const Reply<bool>& reply);
  void holdWithReason(const std::string& reason) override;
  void releaseHold() override;
  void run() override;
  void runWithReply(ExceptionDataReply reply) override;
  void queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) override;
  void cancelFrom(int32_t source) override;
  void queryCanCancelWithReply(const Reply<bool>& reply) override;
  void pauseFor(double seconds);
  void resume();
  void queryIsPausedWithReply(const Reply<bool>& reply);
  void queryCanPauseWithReply(const Reply<bool>& reply);
  void queryIsPrivilegedWithReply(const Reply<bool>& reply);
  void setRootCommandLogRecordClassification(int32_t classification);
  // Makes a log writer on fd (taken over) the shared logger.
  void redirectLogPathToFile(int fd) override;
  void setPerilousMode(bool on) override;

  // ---- Properties ----
  std::string name() const;
  virtual std::string humanReadableName() const;
  virtual std::string functionalDescriptionBrief(bool brief) const;
  PlistDictionary listenerRequestInfo() const;
  std::string displayDescription() const;
  std::string logDescription() const;
  std::optional<std::string> customDescription() const;
  std::optional<std::string> actionUUID() const;
  std::string processIdentifier() const;
  void setProcessIdentifier(std::optional<std::string> identifier) override;
  bool isPrivileged() const;
  bool running() const { return running_.load(); }
  void setRunning(bool running) { running_.store(running); }
  bool finished() const { return finished_.load(); }
  bool canCancel() const { return canCancel_.load(); }
  virtual void setCanCancel(bool canCancel);
  bool held() const;
  bool paused() const;
  bool canPause() const;
  int32_t rootLineClassification() const { return rootLineClassification_.load(); }
  const Timings& timings() const { return timings_; }
  void setTimings(const Timings& timings) { timings_ = timings; }

  // The command's status monitor (also as ProcessDelegate::statusMonitor()).
  const std::shared_ptr<CommandStatusMonitor>& commandStatusMonitor() const { return statusMonitor_; }

  // ---- ProcessDelegate ----
  bool canceled() override;
  void cancelCheckpoint() override;
  void pauseCheckpoint() override;
  void cancelOrPauseCheckpoint() override;
  void uncancel() override;
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override;

  // ---- Cancel ----
  void cancelWithMessage(const std::string& message, int32_t source);
  // The one place a cancel is decided.
  void cancelWithMessage(const std::string& message, const KLException& exception);
  std::string cancelDescriptionFromSource(int32_t source) const;
  // The stored cancel exception, if any.
  std::shared_ptr<KLException> cancelException() const;

  // ---- Execution ----
  // The body of the run thread.
  void executeWithCompletionBlock(const ExceptionDataReply& reply);
  virtual void executeWhenReady();
  virtual void execute() {}
  virtual void executionCleanup() {}
  virtual void loadPreferences() {}
  // The failure as the command reports it, when it knows more than the code that raised
  // it (which file of the archive, and the way out); none keeps the failure as raised.
  virtual std::optional<KLException> amendedFailure(const KLException& failure) const;
  // The exception that ended the execution (none while running and after a success);
  // a KLException carries the detail ".LogLine" (the root log line) and the command's
  // name as ".Command". Never changed once stored.
  std::exception_ptr executionException();
  // The stored exception as a KLException, if it is one.
  const KLException* executionKLException();
  virtual std::shared_ptr<AlertInfo> exceptionExplanation();

  // ---- Logging ----
  // A problem line: classification -1 takes the exception's preferred one; no message
  // gives "Problems encountered", "Interrupted" or "Failed".
  LogLine log(int classification, const std::optional<std::string>& message, const std::exception* exception);
  virtual void logCommandDescriptionWithClassification(int classification);
  LogLine commandDescriptionLogLine() const;

  // ---- Listeners ----
  // Wraps a listener of this process; answers the connection's identifier.
  std::string addDirectListener(const std::shared_ptr<CommandListener>& listener) override;
  void addListenerToPublishedService(const std::string& serviceName, const std::shared_ptr<void>& connection);
  void catchUpListenerWithIdentifier(const std::string& identifier);
  bool monitorAutoconnect() const;

  // ---- Scripts ----
  std::shared_ptr<WBPath> prologScriptPath() const;
  std::shared_ptr<WBPath> epilogScriptPath() const;
  bool scriptsNeedUI() const { return scriptsNeedUI_.load(); }
  void runPrologScript();
  void runEpilogScript();
  virtual void composePrologEnvironment(ScriptEnvironment& environment);
  void composeEpilogEnvironment(ScriptEnvironment& environment);
  // Runs the script (in the user's session when scriptsNeedUI, else here); its success.
  bool runScript(const std::shared_ptr<WBPath>& path, const ScriptEnvironment& environment, ScriptType type);

 protected:
  Command();

  // Auto-connect steps (also called by tests through a subclass).
  void statusMonitorLonely();
  void monitorProcessStatusDidStart();
  void statusMonitorListenerRolesChanged(const PlistDictionary& userInfo);

 private:
  struct ScriptWait;

  // The switchboard observer identifier of this command for one purpose: identifiers
  // are process-wide, so each command keeps its own.
  std::string switchboardObserverName(const char* purpose) const;
  void storeExecutionException(std::exception_ptr exception);
  void waitOutHold();
  void cancelScriptNotification();
  void scheduleLonelyTimer(std::chrono::milliseconds firstDelay);
  // The answer of the user's session; none when it did not answer in time.
  std::optional<bool> runScriptInUserSession(const std::shared_ptr<WBPath>& path,
                                             const ScriptEnvironment& environment, ScriptType type);
  void rescheduleScriptTimeout(const std::shared_ptr<ScriptWait>& wait);

  std::shared_ptr<CommandStatusMonitor> statusMonitor_;
  Timings timings_;

  // Plain fields set through the protocol, guarded by fieldsMutex_.
  mutable std::mutex fieldsMutex_;
  std::optional<std::string> actionUUID_;
  std::optional<std::string> customDescription_;
  std::optional<std::string> processIdentifier_;
  std::shared_ptr<WBPath> prologScriptPath_;
  std::shared_ptr<WBPath> epilogScriptPath_;
  LogLine commandDescriptionLogLine_;
  std::exception_ptr executionException_;

  std::atomic<bool> scriptsNeedUI_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> canCancel_{false};
  std::atomic<bool> started_{false};
  std::atomic<int32_t> rootLineClassification_{1};

  // Hold.
  ConditionLock holdLock_{0};
  std::optional<std::string> holdReason_;  // under holdLock_
  std::shared_ptr<CommandStatus> holdStatus_;  // under holdLock_

  // Pause.
  ConditionLock pauseLock_{0};
  std::atomic<bool> pauseRequested_{false};
  std::optional<std::chrono::steady_clock::time_point> pauseDate_;  // under pauseLock_

  // Cancel: decided under cancelMutex_; the exception is kept under its own small lock
  // and the flag lets the checkpoints of long loops skip that lock while no cancel came.
  std::mutex cancelMutex_;
  mutable std::mutex cancelExceptionLock_;
  std::shared_ptr<KLException> cancelException_;  // under cancelExceptionLock_
  std::atomic<bool> cancelRequested_{false};
  void storeCancelException(std::shared_ptr<KLException> exception);

  // Scripts.
  std::mutex scriptMutex_;
  std::shared_ptr<CommandScriptExecutor> scriptExecutor_;  // under scriptMutex_
  bool scriptInUserSession_ = false;                        // under scriptMutex_
  bool scriptCancelRequested_ = false;                      // under scriptMutex_

  // Monitor auto-connect.
  mutable std::mutex autoconnectMutex_;
  bool monitorAutoconnect_ = false;  // under autoconnectMutex_
  DispatchTimer lonelyTimer_;        // under autoconnectMutex_
  DispatchQueue timerQueue_;
  NotificationCenter::Observer rolesObserver_ = 0;
};

}  // namespace kavrell
