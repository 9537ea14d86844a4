// SwitchboardSubscriber: the observers this process keeps for the switchboard's
// notifications, keyed by the caller's observer ID. The switchboard holds only a copy per
// connection; this is the record it is rebuilt from after every new link.
//   LocalObserver: one registration (name, source or none for any, block).
// Thread safety: every operation may be called from any thread; blocks run outside the
// lock, so a block may add or remove observers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/SwitchboardLink.h"
#include "platform/PlistValue.h"

namespace kavrell {

class LocalObserver {
 public:
  using Block = std::function<void(const std::optional<std::string>& source, const PlistDictionary& userInfo)>;

  LocalObserver(std::string notificationName, std::optional<std::string> sourceID, Block block);
  void forwardNotification(const std::optional<std::string>& source, const PlistDictionary& userInfo) const;
  const std::string& notificationName() const { return notificationName_; }
  const std::optional<std::string>& sourceID() const { return sourceID_; }

 private:
  const std::string notificationName_;
  const std::optional<std::string> sourceID_;
  const Block block_;
};

class SwitchboardSubscriber {
 public:
  ~SwitchboardSubscriber();

  // Called for the switchboard: an unknown ID is ignored (removed meanwhile); the name is
  // not checked again.
  void forwardToObserver(const std::string& observerID, const std::string& name,
                         const std::optional<std::string>& source, const PlistDictionary& userInfo);
  // Stores observer under observerID, replacing an earlier one.
  void addObserver(const std::string& observerID, std::shared_ptr<const LocalObserver> observer);
  void removeLocalObserver(const std::string& observerID);
  void removeAllLocalObservers();
  std::vector<std::string> registeredObserverIDs() const;
  // Sends every observer to the switchboard of a new link.
  void reregisterObserversWithSwitchboard(SwitchboardCalls& calls) const;

 private:
  mutable std::recursive_mutex observerLock_;
  std::map<std::string, std::shared_ptr<const LocalObserver>> observers_;
};

}  // namespace kavrell
