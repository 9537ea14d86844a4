// VarnixHelper: the main object of an engine process. It makes the one command of the
// process by name, has it served under the identifier of the hand-shake, answers "OK" to
// the launcher and runs the main queue on the main thread until the process should end:
// when the command was never started (first check), or once it has ended, someone took
// its end (a listener, the run's reply or a read of the outcome) and no listener holds it
// any more; at the latest when the listeners' grace time after the end has run out, or
// at a quit signal after the end.
//
// Threads: runHelperWithCommand, run and everything the timers and signals trigger run
// on the thread that called runHelperWithCommand (the process's main thread, which runs
// the main queue); commandDidTerminate runs on the command's thread and hands over to
// it. The shared helper is set by the process entry for the time the helper runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/LogLineIdent.h"
#include "ipc/MessageConnection.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class CommandMessaging;
class ComponentEndpoint;

// Serves the command to launchers in other processes and withdraws it again.
class CommandVendor {
 public:
  virtual ~CommandVendor() = default;
  // Serves the command and publishes it under the identifier; raises when it cannot.
  virtual void serve(const std::shared_ptr<CommandMessaging>& command, const std::string& commandName,
                     const std::string& identifier) = 0;
  // Withdraws the published name and stops serving.
  virtual void shutdown() = 0;
  // Where the command is served, once it is; none for a vendor without one.
  virtual std::shared_ptr<ComponentEndpoint> endpoint() const { return nullptr; }
};
using CommandVendorFactory = std::function<std::unique_ptr<CommandVendor>()>;

// A vendor that cannot publish: serving raises "IPC" / "cannot publish the command: no
// switchboard answers".
std::unique_ptr<CommandVendor> makeUnavailableCommandVendor();
// The engine's vendor: serves the command on an anonymous endpoint of the user the
// process works for (that user and root may connect), publishes the endpoint under the
// identifier through the process's switchboard connection and returns only once the
// switchboard has handled the publication (a barrier), so a launcher that looks the
// name up after "OK" finds it. Raises "IPC" when no switchboard connection is installed
// or the barrier does not come back. shutdown removes the process's switchboard
// observers, withdraws the name and stops accepting.
std::unique_ptr<CommandVendor> makePublishedCommandVendor();

// How the engine's vendor exports its command: with the command's own protocol when the
// program registered an exporter that knows the command's class (the command library
// sits above this one), else with CommandMessaging. Set once at start-up.
using CommandExporter = std::function<ExportedObject(std::shared_ptr<CommandMessaging> command)>;
void setCommandExporter(CommandExporter exporter);

struct VarnixHelperTimings {
  DispatchClock::duration checkPeriod = std::chrono::seconds(70);   // end check while serving
  DispatchClock::duration endingPeriod = std::chrono::seconds(6);   // end check after the end
  DispatchClock::duration listenerGrace = std::chrono::seconds(130);  // listeners after the end
  DispatchClock::duration stopDelay = std::chrono::seconds(1);      // terminate -> stop
  DispatchClock::duration recheckDelay = std::chrono::seconds(3);   // next check after terminate
  // The engine program's: once the process has begun to end (its command over), it is
  // ended at the latest this long after, whatever thread might still hold it.
  std::optional<DispatchClock::duration> endDeadline;
};

class VarnixHelper : public std::enable_shared_from_this<VarnixHelper> {
 public:
  // The reply goes to replyDescriptor (standard output in the engine).
  explicit VarnixHelper(CommandVendorFactory vendorFactory = makeUnavailableCommandVendor,
                        VarnixHelperTimings timings = {}, int replyDescriptor = 1);
  ~VarnixHelper();
  VarnixHelper(const VarnixHelper&) = delete;
  VarnixHelper& operator=(const VarnixHelper&) = delete;

  static std::shared_ptr<VarnixHelper> sharedHelper();
  static void setSharedHelper(std::shared_ptr<VarnixHelper> helper);
  // The process's start line (Logr::logStartProcess); the helper's lines hang below it.
  static void setProcessLogLine(LogLine line);
  static LogLine processLogLine();

  const std::shared_ptr<CommandMessaging>& command() const { return command_; }
  std::optional<DispatchTime> stopTime() const;
  bool isRunning() const { return isRunning_.load(); }

  // Makes the command (raises "Bug" / "unrecognized command name" with "Name" for an
  // unknown name), gives it the identifier, serves it, answers "OK\n" and runs until
  // the process is to end.
  void runHelperWithCommand(const std::string& commandName, const std::string& identifier);
  void run();

  void flatlineNotification();
  void beginEndProcess();
  void commandDidTerminate();
  void termSignalReceived();
  void fireTerminateMessage();
  void handlePortMessage();

 private:
  void terminate();
  // After the command's end: whether the process may end now (logs why it may or not).
  bool mayEndAfterCommand(const std::string& className);
  void setEndDeadline();
  void scheduleDeadmanTimer(DispatchClock::duration firstDelay, DispatchClock::duration period);
  void cancelDeadmanTimer();

  CommandVendorFactory vendorFactory_;
  VarnixHelperTimings timings_;
  int replyDescriptor_;
  std::shared_ptr<CommandMessaging> command_;
  std::string commandName_;
  std::unique_ptr<CommandVendor> commandVendor_;
  mutable std::mutex mutex_;
  std::optional<DispatchTime> stopTime_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> loopActive_{false};  // stands for the run loop's stop port
  std::atomic<bool> endDeadlineSet_{false};
  std::atomic<bool> endReaderAbandoned_{false};  // a quit signal after the end
  DispatchTimer deadmanTimer_;
  DispatchClock::duration deadmanPeriod_{};
  NotificationCenter::Observer terminateObserver_ = 0;
};

}  // namespace kavrell
