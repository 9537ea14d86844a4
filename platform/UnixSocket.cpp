/*
 * Makes, connects and accepts local stream sockets and moves bytes and file descriptors over them.
 * The sockets made here are non-blocking and closed on exec; where a call has to wait, it polls
 * against an absolute deadline, so retries do not lengthen the wait. Failures come back as an
 * empty value, false or -1, with the cause in errno. Connecting can take another user's effective
 * id for the calling thread during the connect alone.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kavrell {
namespace {

// The path must leave room for a closing zero, which the memset supplies: with the 108 bytes Linux
// gives sun_path, 107 characters fit and 108 are refused. An empty path is refused with the same
// error, since Linux would not take it as a file name.
bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Capped at one hour to fit poll's int; waitFor then looks at the clock and polls again. Less than
// a millisecond left is cut to 0, so a 0 from poll does not yet prove that the deadline has
// passed.
int millisecondsUntil(UnixSocket::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UnixSocket::Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 * 3600 ? 1000 * 3600 : int(left);
}

// Waits for events on the socket until the deadline; false with ETIMEDOUT when it passed.
bool waitFor(int socket, short events, UnixSocket::Clock::time_point deadline) {
  for (;;) {
    pollfd entry{socket, events, 0};
    int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    // Poll also reports errors and hang-ups here, so true means only that the next call on the
    // socket will not wait. A deadline already past still gets one look, and a ready socket counts
    // as ready.
    if (ready > 0) return true;
    if (ready == 0) {
      if (UnixSocket::Clock::now() >= deadline) {
        errno = ETIMEDOUT;
        return false;
      }
      continue;
    }
    if (errno != EINTR) return false;
  }
}

// Takes an effective user id for the calling thread alone (the raw system call: the C
// library's seteuid would change every thread of the process) and gives it back.
class ThreadEffectiveUser {
 public:
  explicit ThreadEffectiveUser(std::optional<uid_t> user) : previous_(::geteuid()) {
    if (!user || *user == previous_) return;
    // An id of -1 leaves the real and saved ids as they are; the way back to the previous
    // effective id depends on them.
    changed_ = ::syscall(SYS_setresuid, uid_t(-1), *user, uid_t(-1)) == 0;
    ok_ = changed_;
  }
  ~ThreadEffectiveUser() {
    // A thread that cannot get its former id back would go on working as the wrong user, so the
    // process ends instead.
    if (changed_ && ::syscall(SYS_setresuid, uid_t(-1), previous_, uid_t(-1)) != 0) std::abort();
  }
  ThreadEffectiveUser(const ThreadEffectiveUser&) = delete;
  ThreadEffectiveUser& operator=(const ThreadEffectiveUser&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t previous_;
  bool changed_ = false;
  bool ok_ = true;
};

}  // namespace

OwnedDescriptor UnixSocket::listenAt(const std::string& path, mode_t mode) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return {};
  OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return {};
  // The socket file is made with no permission for anyone; its mode is set exactly
  // before it listens, so no connection slips in under a wider mode.
  mode_t previous = ::umask(0777);
  int bound = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(previous);
  // When bind fails, for instance because the path exists, the file there was not made by this
  // call and is left alone. After a later failure the file is this call's own and is removed.
  if (bound != 0) {
    errno = bindError;
    return {};
  }
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0 || ::listen(socket.get(), 64) != 0) {
    // Kept aside because unlink may overwrite errno.
    int error = errno;
    ::unlink(path.c_str());
    errno = error;
    return {};
  }
  return socket;
}

OwnedDescriptor UnixSocket::connectTo(const std::string& path, Clock::time_point deadline, std::optional<uid_t> asUser) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return {};
  OwnedDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return {};
  int connected;
  int connectError;
  {
    // Linux records the peer's credentials at connect, so the changed id has to cover this one
    // call only. Access to the path is checked under the same id. The error is saved before the
    // scope ends, as giving the id back makes another system call.
    ThreadEffectiveUser user(asUser);
    if (!user.ok()) return {};
    connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    connectError = errno;
  }
  if (connected == 0) return socket;
  errno = connectError;
  if (errno != EINPROGRESS && errno != EAGAIN) return {};
  // A full backlog makes the connect wait; it finishes or fails within the deadline.
  if (!waitFor(socket.get(), POLLOUT, deadline)) return {};
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return {};
  if (error != 0) {
    errno = error;
    return {};
  }
  return socket;
}

std::pair<OwnedDescriptor, OwnedDescriptor> UnixSocket::pair() {
  // On failure both descriptors of the returned pair are empty.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return {};
  return {OwnedDescriptor(fds[0]), OwnedDescriptor(fds[1])};
}

OwnedDescriptor UnixSocket::accept(int listener) {
  // On Linux an accepted socket does not inherit these flags from its listener, so they are asked
  // for again.
  return OwnedDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

// These are the ids the peer had when it connected, or when the pair was made; a later change of
// its ids does not show.
std::optional<PeerCredentials> UnixSocket::peerCredentials(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool UnixSocket::sendAll(int socket, const uint8_t* bytes, size_t size, const std::vector<int>& descriptors,
                         Clock::time_point deadline) {
  // The descriptors travel with the first bytes that go out and must not be repeated. Of 10 bytes
  // with one descriptor, a first write of 4 carries it, and the next turn sends the remaining 6
  // without it. With size 0 the loop does not run and nothing is sent, so descriptors need at
  // least one byte beside them.
  bool descriptorsSent = descriptors.empty();
  size_t sent = 0;
  while (sent < size) {
    iovec part{const_cast<uint8_t*>(bytes + sent), size - sent};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    std::vector<char> control;
    if (!descriptorsSent) {
      control.assign(CMSG_SPACE(sizeof(int) * descriptors.size()), 0);
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    ssize_t written = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      sent += size_t(written);
      descriptorsSent = true;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // After a timeout part of the bytes may already be out, so the caller cannot simply send the
      // whole again on this stream.
      if (!waitFor(socket, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

ssize_t UnixSocket::receive(int socket, uint8_t* buffer, size_t capacity, std::vector<OwnedDescriptor>& descriptors) {
  iovec part{buffer, capacity};
  // Room for 64 descriptors in one message, aligned for the headers that are read from it in
  // place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    received = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  // With nothing to read this is -1 with EAGAIN; 0 means that the peer has closed its end.
  if (received < 0) return received;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: on a 64-bit system one descriptor gives (20 - 16) / 4 = 1.
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      descriptors.emplace_back(fd);
    }
  }
  // Checked only after the loop, so that the descriptors that did arrive already have an owner
  // that closes them. They stay in the caller's vector even though the call fails.
  if (message.msg_flags & MSG_CTRUNC) {
    errno = EPROTO;
    return -1;
  }
  return received;
}

bool UnixSocket::waitReadable(int socket, Clock::time_point deadline) { return waitFor(socket, POLLIN, deadline); }

}  // namespace kavrell
