// ClientLaunchHooks: what the client's delegate calls on its collaborators during the
// launch sequence, at open events and at quit. Each collaborator is its own library's
// work (icons, component installation, upgrades, documents, windows, connections); the
// program wires them. An unset hook does nothing (a predicate answers false, the
// component installation installs nothing).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

// The three shared connections the client keeps.
enum class ClientConnection { Switchboard, Scheduler, Monitor };

// The client's side of the switchboard, scheduler and monitor connections. Calls come
// from the launch sequence's thread, the main thread (pings, quit) and any thread for
// the hold notification; none of them may raise.
class ClientConnections {
 public:
  virtual ~ClientConnections() = default;
  // Registers, under the observer identifier "Client.hold", for "ScheuleHoldDateDidChange"
  // from any source; the block gets the notification's "hold" value (None when absent).
  virtual void observeHoldDateChanges(std::function<void(const PlistValue& hold)> block) = 0;
  // The scheduler's hold time (seconds since the reference date); none without an answer.
  virtual std::optional<double> queryHoldTime() = 0;
  // Calls the block with a connection's identifier whenever one is lost, until stopped.
  virtual void observeConnectionLoss(std::function<void(const std::string& identifier)> block) = 0;
  virtual void stopObservingConnectionLoss() = 0;
  virtual void connect(ClientConnection which) = 0;
  // A verified round trip: true when it answered.
  virtual bool ping(ClientConnection which) = 0;
  // Removes every observer of this process from the switchboard.
  virtual void removeAllObservers() = 0;
  virtual void disconnect(ClientConnection which) = 0;
};

// The published client service ("com.kavrell.client").
class ClientServiceVending {
 public:
  virtual ~ClientServiceVending() = default;
  // Makes the listener that serves the client (the delegate's service).
  virtual void make() = 0;
  // Publishes it under "com.kavrell.client" (again, after a lost switchboard).
  virtual void publish() = 0;
  // Withdraws the name and stops listening.
  virtual void shutdown() = 0;
};

struct ClientLaunchHooks {
  // Launch steps 1 and 2: the icon workspace folder and the icon cache files.
  std::function<void()> createIconWorkspace;
  std::function<void()> refreshIconCache;
  // Installs or updates the components; true when something was installed. Runs on the
  // install queue.
  std::function<bool()> installComponents;
  // Removes every component (quit after "Quit and Uninstall"); on the quitting thread.
  std::function<void()> uninstallComponents;
  // Brings an older installation's settings forward, level by level; the steps run on
  // the main thread while the launch waits.
  std::function<void()> upgradeIfNeeded;
  // Opens a page of the help book; answers 0, or the failure's status.
  std::function<int(const std::string& page)> openHelpPage;
  // Announces a change of useAdminPrivileges to its observers around the write.
  std::function<void()> willChangeUseAdminPrivileges;
  std::function<void()> didChangeUseAdminPrivileges;

  // Windows.
  std::function<void()> openQuickStartWindow;
  std::function<void()> openLogWindow;
  // Ends the application's event loop (after the delegate's quit path has run).
  std::function<void()> terminateApplication;

  // Documents: flags an archive for a special opening (code, parameters); performs
  // the flagged instructions in the archive's open document, bringing its window
  // forward (false when no open document performs them); opens a path that the
  // delegate did not take.
  std::function<void(const std::string& path, int code, const PlistValue& parameters)> flagSpecialOpen;
  std::function<bool(const std::string& path)> performSpecialInstructions;
  std::function<void(const std::string& path)> openDocument;

  // Monitor: whether its windows can be controlled, whether its status window has
  // status, and the window messages ("orderMonitorWindowFront"...).
  std::function<bool()> canControlMonitorWindows;
  std::function<bool()> statusWindowHasStatus;
  std::function<void(const std::string& message)> sendToMonitor;
  // Validation of the schedule-hold menu items (tags 1800-1899).
  std::function<bool(int tag)> validateScheduleItem;
};

// Where the launch runs and how it waits. The defaults are the dispatch layer's
// default-priority global queue and the main queue's clock; tests run the sequence
// inline and fire the delayed blocks themselves.
struct ClientLaunchScheduling {
  std::function<void(DispatchBlock)> background;
  std::function<void(DispatchBlock)> onMain;
  std::function<void(std::chrono::seconds delay, DispatchBlock)> afterOnMain;

  static ClientLaunchScheduling dispatchQueues();
};

}  // namespace kavrell
