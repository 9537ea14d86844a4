// CommandListener: an object that follows one running command. The command reaches it
// through a listener connection (ListenerDirectConnection in the same process,
// ListenerXPCConnection from another one, by way of the process's published
// CommandListenerService): first
// the start (commandPrepare, then commandStarted), then any number of progress updates
// (dictionaries holding only the report values that changed; a None value means the key
// is gone), then the end with the archived exception that ended the command (none on
// success).
//
// The messages turn into hooks that run on the main thread (the main queue of
// platform/Dispatch): commandPrepare and commandStoppedWithExceptionData wait until
// their hook has run there, commandStarted and progressUpdate do not. Subclasses
// override the hooks (commandWillStart, commandDidStart, commandProgressDidUpdate,
// commandDidStopWithException) and call the base's; a test listener may override the
// messages themselves instead. Whoever sends a message that waits must not block the
// main thread meanwhile: a process with listeners serves its main queue.
//
// A listener is always held by shared_ptr (its hooks are queued with a reference to it);
// it is shared by its owner, its connection and the CommandListenerService that
// registers it. Its state may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/PlistValue.h"

namespace kavrell {

class CommandListenerService;

class CommandListener : public std::enable_shared_from_this<CommandListener> {
 public:
  // Listener role bits; a command's monitor keeps the OR of its listeners' roles.
  static constexpr uint32_t kRoleListener = 1;
  static constexpr uint32_t kRoleProgressDisplay = 2;
  static constexpr uint32_t kRoleRunningAction = 4;

  // The observable properties; an observer hears each key before and after its change.
  static constexpr const char* kStartedKey = "started";
  static constexpr const char* kStartTimeKey = "startTime";
  static constexpr const char* kCommandIsRunningKey = "commandIsRunning";
  static constexpr const char* kStoppedKey = "stopped";
  static constexpr const char* kStopTimeKey = "stopTime";
  // (key, prior): prior is true for the notice sent before the change.
  using PropertyObserver = std::function<void(const std::string& key, bool prior)>;

  CommandListener() = default;
  virtual ~CommandListener() = default;
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // ---- The messages a command sends ----
  // The command is about to start; runs commandWillStart on the main thread and
  // returns when it has run.
  virtual void commandPrepare();
  // Schedules commandDidStart on the main thread (runs it at once when already there).
  virtual void commandStarted();
  // Schedules commandProgressDidUpdate with the update on the main thread (the same).
  virtual void progressUpdate(const PlistDictionary& update);
  // Rebuilds the exception (exceptionFromData; none on success) and runs
  // commandDidStopWithException with it on the main thread, returning when it has run.
  virtual void commandStoppedWithExceptionData(const std::optional<PlistData>& exceptionData);
  // Calls the reply at once: the round trip proves the listener alive.
  void doNothingButReply(const std::function<void()>& reply);
  // This listener's role bits (kRole...); 0 counts as 1.
  virtual uint32_t roles() const { return kRoleListener; }

  // ---- Registration ----
  // Removes the listener from its service.
  void stopListening();
  // The same as stopListening here; a manager also detaches from its command.
  virtual void disconnect();
  virtual void willBeAddedToService(const std::shared_ptr<CommandListenerService>& service);
  virtual void wasRemovedFromService(const std::shared_ptr<CommandListenerService>& service);
  // Whether a cull may drop the listener (its command was silent for a whole period).
  // Asked on a background queue; true for the base.
  virtual bool shouldBeCulledFromService(CommandListenerService& service);

  // ---- Hooks (main thread) ----
  virtual void commandWillStart() {}
  // Forgets any exception, records the start time once, counts the listener active.
  virtual void commandDidStart();
  // Counts the listener active.
  virtual void commandProgressDidUpdate(const PlistDictionary& update);
  // Records the stop time once, keeps the exception, then stopListening.
  virtual void commandDidStopWithException(const std::optional<KLException>& exception);

  // ---- State ----
  bool hasStarted() const;
  bool hasStopped() const;
  bool commandIsRunning() const;
  std::optional<PlistDate> startTime() const;
  std::optional<PlistDate> stopTime() const;
  // Seconds from the start to the end (or to now while running); 0 before the start.
  double runTime() const;
  std::optional<KLException> exception() const;
  std::shared_ptr<CommandListenerService> listenerService() const;

  // Observers of the observable properties; notices come on the thread of the hook
  // (the main thread). Answers a token for removePropertyObserver.
  uint64_t addPropertyObserver(PropertyObserver observer);
  void removePropertyObserver(uint64_t token);

 private:
  void notifyObservers(const std::vector<std::string>& keys, bool prior);

  mutable std::mutex mutex_;
  std::optional<PlistDate> startTime_;
  std::optional<PlistDate> stopTime_;
  std::optional<KLException> exception_;
  std::weak_ptr<CommandListenerService> service_;
  std::vector<std::pair<uint64_t, PropertyObserver>> observers_;
  uint64_t nextObserver_ = 1;
};

}  // namespace kavrell
