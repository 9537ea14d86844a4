// SwitchboardLink: what the switchboard client needs of its connection to a switchboard,
// kept apart from the transport so the client's logic stands on its own.
//   SwitchboardCalls: the messages this client sends to the switchboard, one to one with
//     the switchboard's protocol. One-way messages are dropped when the link is gone;
//     a reply callback is called at most once, on a thread of the link (never when the
//     link is lost before the answer).
//   SwitchboardLink: one link at a time to the per-user switchboard, or failing that
//     the system one. proxy() connects when there is no link (bounded by the transport's
//     connect limit) and calls the new-link handler once with the new link's calls,
//     before proxy() returns them. The switchboard's calls to this process arrive through
//     the forward handler; the lost handler runs once a current link is gone.
// Handlers run on the link's threads and may call back into the link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ComponentProtocols.h"
#include "platform/PlistValue.h"

namespace kavrell {

class SwitchboardCalls {
 public:
  using EndpointReply = std::function<void(std::shared_ptr<ComponentEndpoint>)>;

  virtual ~SwitchboardCalls() = default;
  virtual void barrierWithCompletion(const std::function<void()>& completion) = 0;
  // A null endpoint withdraws what this process published under identifier.
  virtual void publishEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& identifier) = 0;
  virtual void redactEndpointForIdentifier(const std::string& identifier) = 0;
  virtual void queryEndpointForIdentifier(const std::string& identifier, const EndpointReply& reply) = 0;
  virtual void postNotificationName(const std::string& name, const std::optional<std::string>& source,
                                    const PlistDictionary& userInfo) = 0;
  virtual void setUser(uint32_t user) = 0;
  virtual void addProxyObserver(const std::string& observerID, const std::string& name,
                                const std::optional<std::string>& source) = 0;
  virtual void removeObserver(const std::string& observerID) = 0;
  virtual void removeAllObservers() = 0;
};

class SwitchboardLink {
 public:
  struct Handlers {
    // A new link was made: register this process on it through calls.
    std::function<void(SwitchboardCalls& calls)> newLink;
    // The switchboard relays a notification to the observer of observerID.
    std::function<void(const std::string& observerID, const std::string& name,
                       const std::optional<std::string>& source, const PlistDictionary& userInfo)>
        forwardToObserver;
    // The current link is gone (peer closed, failed or timed out).
    std::function<void()> lost;
  };

  virtual ~SwitchboardLink() = default;
  // Set once before use; an empty set stops every later handler call.
  virtual void setHandlers(Handlers handlers) = 0;
  // The current link's calls, connecting first when there is none; null when no
  // switchboard answered.
  virtual std::shared_ptr<SwitchboardCalls> proxy() = 0;
  virtual bool connected() const = 0;
  // The service name of the current link; empty when there is none.
  virtual std::string serviceName() const = 0;
  // Tears the current link down (no lost handler call for a link given up this way).
  virtual void disconnect() = 0;
  // The absolute folders where the switchboards' sockets, and their start notices, lie.
  virtual std::vector<std::string> startNoticeFolders() const = 0;
};

}  // namespace kavrell
