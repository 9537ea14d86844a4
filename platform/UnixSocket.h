// Stream sockets of the AF_UNIX family: listening on and reaching a path, the peer's
// credentials, and writing or reading bytes together with descriptors (SCM_RIGHTS).
// Every call that waits takes a deadline; none follows a symbolic link it did not make
// (a socket path's folder is opened by descriptor by the caller's checks, and bind and
// connect act on the final name only). All descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class UnixSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // A socket listening at path (which must not exist), its mode set to mode before it
  // accepts. Answers an invalid descriptor with errno on failure.
  static OwnedDescriptor listenAt(const std::string& path, mode_t mode);
  // A connected socket to path, or an invalid descriptor with errno (ETIMEDOUT when the
  // deadline passed, ECONNREFUSED when nothing listens).
  // With asUser, a root process connects with that effective user id (on the calling
  // thread only), so the server's peer check sees the user it works for.
  static OwnedDescriptor connectTo(const std::string& path, Clock::time_point deadline,
                                   std::optional<uid_t> asUser = std::nullopt);
  // A connected pair (for tests and in-process links).
  static std::pair<OwnedDescriptor, OwnedDescriptor> pair();
  // The next connection waiting on a listening socket; invalid with errno when none.
  static OwnedDescriptor accept(int listener);

  static std::optional<PeerCredentials> peerCredentials(int socket);

  // Writes all of bytes, the descriptors riding with the first byte. False with errno
  // on failure (EPIPE when the peer has gone, ETIMEDOUT at the deadline).
  static bool sendAll(int socket, const uint8_t* bytes, size_t size, const std::vector<int>& descriptors,
                      Clock::time_point deadline);
  // Reads what is there (at most capacity bytes), adding received descriptors to
  // descriptors. Answers the byte count, 0 at the end of the stream, -1 with errno
  // (EPROTO when descriptors were cut off).
  static ssize_t receive(int socket, uint8_t* buffer, size_t capacity, std::vector<OwnedDescriptor>& descriptors);

  // Waits until the socket is readable (or the deadline): true when it is.
  static bool waitReadable(int socket, Clock::time_point deadline);
};

}  // namespace kavrell
