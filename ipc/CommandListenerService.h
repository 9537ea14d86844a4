// CommandListenerService: the process's registry of command listeners, keyed by command
// identifier (at most one listener per command). A command that is told the service's
// name asks it for the listener of its identifier; the delegate may make one for a
// command that nobody registered. The service also culls listeners whose commands went
// silent: every cull period (121 s) each listener that reported neither a start nor
// progress since the previous cull is asked shouldBeCulledFromService on the
// low-priority global queue, and removed on the main queue when it says yes. The cull
// timer runs on the main queue exactly while listeners are registered.
//
// Commands in other processes reach the service through CommandListenerServiceVendor,
// which serves and publishes it and gives it its name. A listener handed to such a
// command is watched through that command's link (listenerWasHandedOut sets the link's
// close handler): once the link closes, the command can report no more, and the listener
// no longer counts as active at the next cull.
//
// The process-wide service is sharedService(); make() gives a private one (tests).
// Meant for the main thread; its registry is guarded, so any thread may use it.
// Listeners and the delegate are called without the service's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipc/CommandListener.h"
#include "ipc/MessageConnection.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

// Every method is optional (the defaults do nothing / make nothing).
class CommandListenerServiceDelegate {
 public:
  virtual ~CommandListenerServiceDelegate() = default;
  // A listener for a command that nobody registered (info holds at least "name").
  virtual std::shared_ptr<CommandListener> listenerForCommandIdentifier(const std::string& commandIdentifier,
                                                                        const PlistDictionary& info) {
    (void)commandIdentifier;
    (void)info;
    return nullptr;
  }
  virtual void willAddListener(const std::shared_ptr<CommandListener>& listener) { (void)listener; }
  virtual void didRemoveListener(const std::shared_ptr<CommandListener>& listener) { (void)listener; }
};

class CommandListenerService : public std::enable_shared_from_this<CommandListenerService> {
 public:
  static constexpr std::chrono::seconds kCullPeriod{121};

  static std::shared_ptr<CommandListenerService> sharedService();
  static std::shared_ptr<CommandListenerService> make();
  ~CommandListenerService();
  CommandListenerService(const CommandListenerService&) = delete;
  CommandListenerService& operator=(const CommandListenerService&) = delete;

  // The name the process publishes the service under (also the service identifier from
  // then on); none while it publishes none.
  void setSwitchboardName(const std::string& name);
  std::optional<std::string> switchboardName() const;
  bool published() const;
  // "<class name>.<process id>" until a switchboard name is set.
  std::string serviceIdentifier() const;

  // Held weakly; its owner keeps it alive.
  void setDelegate(const std::shared_ptr<CommandListenerServiceDelegate>& delegate);
  std::shared_ptr<CommandListenerServiceDelegate> delegate() const;

  // The registered listener, else the one the delegate makes (then registered), else none.
  std::shared_ptr<CommandListener> listenerForCommandIdentifier(const std::string& commandIdentifier,
                                                                const PlistDictionary& info);
  bool hasListenerForCommandIdentifier(const std::string& commandIdentifier) const;
  // A second listener for an identifier is ignored: the first stays.
  void addListener(const std::shared_ptr<CommandListener>& listener, const std::string& commandIdentifier);
  // Removes exactly this listener object (under whatever identifier it is registered).
  void removeListener(const CommandListener& listener);
  void removeAllListeners();
  void notifyRemovalOfListener(const std::shared_ptr<CommandListener>& listener);
  // The listener's command reported a start or progress: it survives the next cull.
  void didUpdateStatusForListener(const CommandListener& listener);
  // One cull (the timer's handler).
  void cullTime();
  // The listener went to a command over connection: when that connection closes, the
  // command can no longer report, so the listener stops counting as active and the next
  // cull asks whether it may go.
  void listenerWasHandedOut(const CommandListener& listener, const std::shared_ptr<MessageConnection>& connection);

  // The listeners registered now, with their command identifiers.
  std::vector<std::pair<std::string, std::shared_ptr<CommandListener>>> listeners() const;
  bool cullTimerRunning() const;
  // Whether the listener counts as active: the next cull leaves it alone.
  bool isActive(const CommandListener& listener) const;
  // The cull period of timers started from now on (tests shorten it).
  void setCullPeriod(DispatchClock::duration period);

 private:
  CommandListenerService();
  void startCullTimerLocked();
  void connectionClosed(const MessageConnection* connection);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<CommandListener>>> listeners_;
  std::set<const CommandListener*> activeListeners_;
  DispatchTimer cullTimer_;
  DispatchClock::duration cullPeriod_ = kCullPeriod;
  std::weak_ptr<CommandListenerServiceDelegate> delegate_;
  // The links listeners were handed out over, until each closes.
  std::vector<std::pair<const MessageConnection*, const CommandListener*>> handedOut_;
  std::optional<std::string> switchboardName_;
  std::string serviceIdentifier_;
};

}  // namespace kavrell
