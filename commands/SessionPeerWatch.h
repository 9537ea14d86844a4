// SessionPeerWatch: how a command waiting for an answer of the user's session (the
// activity monitor) learns that the monitor went away, so that the wait ends then rather
// than at its time-out. The engine runtime installs the watcher once at start; with none
// installed, or when no monitor is reached, a wait rests on its time-out alone.
//
// Any thread may call both functions.
#pragma once

#include <functional>
#include <memory>

namespace kavrell {

// Starts watching the session's peer; lost is called at most once, on any thread, when
// the peer goes away while the answered token lives. Answers nullptr when no peer is
// reached.
using SessionPeerWatcher = std::function<std::shared_ptr<void>(std::function<void()> lost)>;

void setSessionPeerWatcher(SessionPeerWatcher watcher);
std::shared_ptr<void> watchSessionPeer(std::function<void()> lost);

}  // namespace kavrell
