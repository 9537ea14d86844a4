// SwitchboardNotifications: the least interface the foundation needs of the
// inter-program switchboard: post a notification by name and source to every
// subscriber, and observe notifications of a name and source under an identifier.
// The switchboard itself lives in a later subsystem, which installs its own
// implementation with install(); until then shared() answers an in-process relay over
// the NotificationCenter (notification object = source name), so the programs' parts
// that run in one process still hear each other.
//
// Thread safety: every operation may be called from any thread; blocks run on the
// posting (or relaying) thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class SwitchboardNotifications {
 public:
  using Block = std::function<void(const PlistDictionary& userInfo)>;

  virtual ~SwitchboardNotifications();

  // The installed implementation (the in-process relay until another is installed).
  static std::shared_ptr<SwitchboardNotifications> shared();
  static void install(std::shared_ptr<SwitchboardNotifications> implementation);

  // Whether the connection to the switchboard is up.
  virtual bool connected() const = 0;
  // The connection's identifier; the switchboard's begins with "com.kavrell.switchboard".
  virtual std::string identifier() const = 0;
  virtual void postNotification(const std::string& name, const std::string& source,
                                const PlistDictionary& userInfo) = 0;
  // Registers block under identifier (replacing an observer of that identifier); an
  // empty source observes every source.
  virtual void addObserver(const std::string& identifier, const std::string& name, const std::string& source,
                           Block block) = 0;
  virtual void removeObserver(const std::string& identifier) = 0;
  virtual void removeObserversWithPrefix(const std::string& prefix) = 0;
};

}  // namespace kavrell
