// MonitorNotifications: the desktop notices of the monitor, in four kinds the user
// switches on or off through the client: 0 a command started, 1 completed, 2 incomplete,
// 3 an archive needs repair. The switches live under "KLLocalNotifications" in the
// monitor's values; kinds 2 and 3 are on until the user turns them off. A kind outside
// 0-3 comes only from a confused or hostile peer: it is refused with a Caution line.
//
// MonitorNotificationCenter is the port to the desktop's notification service (the
// program binds it). Any thread; the center is called on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "monitor/model/MonitorValueStore.h"
#include "platform/PlistValue.h"

namespace kavrell {

class MonitorNotificationCenter {
 public:
  struct Notice {
    std::string title;
    std::optional<std::string> details;
    bool sound = false;                          // the default notification sound
    std::optional<std::string> logLine;          // clicking it opens the log at this line
    std::optional<std::string> identifier;       // for remove()
  };
  virtual ~MonitorNotificationCenter() = default;
  virtual void deliver(const Notice& notice) = 0;
  // Removes the delivered notice of that identifier, if any.
  virtual void remove(const std::string& identifier) = 0;
};

class MonitorNotifications {
 public:
  static constexpr const char* kDefaultsKey = "KLLocalNotifications";
  static constexpr const char* kLogLineKey = ".LogLine";
  static constexpr int64_t kActionStarted = 0;
  static constexpr int64_t kActionCompleted = 1;
  static constexpr int64_t kActionIncomplete = 2;
  static constexpr int64_t kNeedsRepair = 3;

  MonitorNotifications(std::shared_ptr<MonitorValueStore> values, std::shared_ptr<MonitorNotificationCenter> center);

  // "ActionStarted", "ActionCompleted", "ActionIncomplete", "NeedsRepair"; none outside 0-3.
  static std::optional<std::string> keyOfKind(int64_t kind);
  // The switches a fresh user has: the registered value of "KLLocalNotifications".
  static PlistDictionary registeredSwitches();
  // The kind's title rule applied to title.
  static std::string titleOfKind(int64_t kind, const std::string& title);

  bool deliversLocalNotificationType(int64_t kind) const;
  // False (and a Caution line) for a kind outside 0-3, else stores the switch.
  bool setLocalNotificationType(int64_t kind, bool enabled);

  void notifyUser(int64_t kind, const std::string& title, const std::optional<std::string>& details,
                  const std::optional<std::string>& identifier, const PlistDictionary& info = {});
  void unnotifyUserWithIdentifier(const std::optional<std::string>& identifier);

 private:
  PlistDictionary switches() const;

  std::shared_ptr<MonitorValueStore> values_;
  std::shared_ptr<MonitorNotificationCenter> center_;
};

}  // namespace kavrell
