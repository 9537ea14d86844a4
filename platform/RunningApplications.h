// RunningApplications: the desktop applications of the user's session, as the user's
// service manager sees them. A desktop starts each application in a unit of its own,
// named app-<launcher>-<ID>-<random>.scope or app-<launcher>-<ID>@<random>.service
// (the launcher may be left out; a "-" inside the ID is written \x2d), so the running
// applications are the IDs of those units, a launch is the first unit of an ID to come
// (UnitNew) and an end its last to go (UnitRemoved). Without a user manager the list
// is empty and nothing is heard.
//
// Threads: the bus is followed on a thread of the object's own; the callbacks run on
// the settings' queue. running() may be called from any thread. A callback queued
// before the destructor began runs only when it starts before it (destroy the object
// on the queue's thread to be sure).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/Dispatch.h"
#include "platform/OwnedDescriptor.h"

namespace kavrell {

class RunningApplications {
 public:
  struct Settings {
    // The bus's address; empty: the user's session bus.
    std::string address;
    DispatchQueue queue = DispatchQueue::main();
    std::function<void(const std::string& id)> launched;
    std::function<void(const std::string& id)> ended;
  };

  // Lists the running applications before it returns (waiting at most a few seconds
  // for the user manager).
  explicit RunningApplications(Settings settings);
  ~RunningApplications();
  RunningApplications(const RunningApplications&) = delete;
  RunningApplications& operator=(const RunningApplications&) = delete;

  // Each running application's ID once, sorted.
  std::vector<std::string> running() const;
  // Whether a user manager answered.
  bool followsManager() const { return bus_ != nullptr; }
  // The application ID a unit of that name runs; none for other units.
  static std::optional<std::string> applicationIdOfUnit(const std::string& unit);

 private:
  bool connect();
  void listUnits();
  void run();
  // Counts the unit; reports a launch when it is its ID's first.
  void unitAppeared(const std::string& unit);
  void unitWent(const std::string& unit);
  void report(const std::function<void(const std::string&)>& handler, const std::string& id);
  static int unitNewSignal(sd_bus_message* message, void* self, sd_bus_error* error);
  static int unitRemovedSignal(sd_bus_message* message, void* self, sd_bus_error* error);

  const Settings settings_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> units_;  // unit → application ID
  std::map<std::string, int> counts_;         // application ID → its units
  sd_bus* bus_ = nullptr;                     // the thread's once it runs
  bool reporting_ = false;                    // set once the first list is taken
  OwnedDescriptor stopSignal_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kavrell
