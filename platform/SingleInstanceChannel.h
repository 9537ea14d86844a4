// SingleInstanceChannel: one running instance of a program per user, and the way a later
// invocation hands its request to it. The first instance holds an flock on
// "<name>.lock" in a private folder of the user (by default $XDG_RUNTIME_DIR/kavrell)
// and listens on the socket "<name>.open" there; a later one sends one request (a
// 4-byte big-endian length and that many bytes) and learns, from one acknowledging
// byte, that the instance took it.
//
// The folder is made 0700 and must be a directory of this user, not a link, closed to
// others. Only peers of the same user are served (SO_PEERCRED); others are closed
// before a byte is read. A socket left behind by an instance that was killed is replaced by the next
// one to take the lock. The channel's thread hands each request to the handler and
// serves one peer at a time (each within kPeerTimeout). Destroying the channel stops
// the thread, removes the socket and releases the lock.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/OwnedDescriptor.h"
#include "platform/UnixSocket.h"

namespace kavrell {

class SingleInstanceChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers true when it took the request (the sender is then acknowledged).
  using Handler = std::function<bool(std::vector<uint8_t> request)>;

  static constexpr uint32_t kMaxRequestSize = 1u << 20;
  static constexpr std::chrono::seconds kPeerTimeout{5};

  // $XDG_RUNTIME_DIR/kavrell; raises std::system_error when XDG_RUNTIME_DIR is unset or
  // not absolute.
  static std::string defaultFolder();
  // Makes the folder (0700) when missing and checks it: a directory of this user, no
  // link, closed to others. Raises std::system_error.
  static void prepareFolder(const std::string& folder);

  // The first instance: takes the lock and listens; none when another instance holds
  // the lock. Raises std::system_error when the folder, lock or socket cannot be made.
  static std::unique_ptr<SingleInstanceChannel> claim(const std::string& folder, const std::string& name);
  ~SingleInstanceChannel();
  SingleInstanceChannel(const SingleInstanceChannel&) = delete;
  SingleInstanceChannel& operator=(const SingleInstanceChannel&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  // Starts serving (once): handler runs on the channel's thread.
  void resume(Handler handler);

  // A later invocation: sends the request to the instance listening in folder, waiting
  // until the deadline for one to listen; true once it acknowledged the request.
  static bool send(const std::string& folder, const std::string& name, const std::vector<uint8_t>& request,
                   Clock::time_point deadline);

  // Whether the peer may use the channel: the same user only.
  static bool admits(const PeerCredentials& peer, uid_t self = ::geteuid());

 private:
  SingleInstanceChannel(OwnedDescriptor lock, OwnedDescriptor listening, std::string socketPath);
  void serve();
  void servePeer(OwnedDescriptor peer);

  OwnedDescriptor lock_;
  OwnedDescriptor listening_;
  OwnedDescriptor wake_;
  std::string socketPath_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace kavrell
