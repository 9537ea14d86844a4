// SwitchboardClientConnection: the switchboard's view of one accepted client connection,
// whatever carries it. The transport makes one per accepted connection, hands it to
// VarnixOperator::serverObjectForConnection and, when the connection ends, calls
// unplug() on the operator it got back.
//
// Thread safety: every operation may be called from any thread. forwardToObserver is
// called while a notification is being posted: it must only queue the message for the
// client and never call back into the switchboard before returning.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class SwitchboardClientConnection {
 public:
  virtual ~SwitchboardClientConnection() = default;

  // The user the peer ran as when it connected (its effective user, from the kernel),
  // never a value the peer sent.
  virtual uid_t peerUserID() const = 0;
  // The peer's process, from the kernel when it connected.
  virtual pid_t peerProcessID() const = 0;
  // Sends the client one notification for its subscription observerID (one-way; dropped
  // when the connection has ended). An absent source is a notification posted without one.
  virtual void forwardToObserver(const std::string& observerID, const std::string& name,
                                 const std::optional<std::string>& source, const PlistDictionary& userInfo) = 0;
  // Ends the connection; calling it again, or after the peer went, does nothing.
  virtual void close() = 0;
};

}  // namespace kavrell
