// ProxyObserver: one client subscription in the switchboard. It observes a name (and,
// when given, one source) on the notification centre of the registry its client is
// attached to, and forwards each matching notification to the client under the
// client's observer ID. Destroying it ends the subscription: once the destructor has
// returned nothing more is forwarded.
//
// Every notification posted on a switchboard centre carries as its object either
// nothing (no source) or the address of a source string that the poster keeps alive
// while posting (see postOnCenter); that is what lets a subscription for every source
// hand the source on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agents/SourceInterning.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"

namespace kavrell {

class SwitchboardClientConnection;

class ProxyObserver {
 public:
  // The instance the interning set holds for source, or a new one equal to it.
  static SourceInterning::Source sourceObjectForIdentifier(const std::string& source);
  // Posts on center with the source's interned instance as the object to match.
  static void postOnCenter(NotificationCenter& center, const std::string& name,
                           const std::optional<std::string>& source, const PlistDictionary& userInfo);

  ProxyObserver(std::shared_ptr<SwitchboardClientConnection> subscriber, std::shared_ptr<NotificationCenter> center,
                std::string observerID, std::string name, std::optional<std::string> source);
  ~ProxyObserver();
  ProxyObserver(const ProxyObserver&) = delete;
  ProxyObserver& operator=(const ProxyObserver&) = delete;

  const std::string& observerID() const { return observerID_; }
  const std::string& notificationName() const { return name_; }
  const std::optional<std::string>& sourceID() const { return sourceID_; }

 private:
  std::shared_ptr<NotificationCenter> center_;
  std::string observerID_;
  std::string name_;
  std::optional<std::string> sourceID_;
  SourceInterning::Source internedSource_;
  NotificationCenter::Observer token_ = 0;
};

}  // namespace kavrell
