/*
 * Lets one process per folder and name hold an exclusive file lock and listen on a Unix socket
 * beside it, while others hand it requests there. claim() checks the folder, takes the lock and
 * begins listening; requests are read only once resume() has started the thread, and connections
 * made before that wait in the socket's backlog. A request travels as a four-byte length and its
 * bytes, and the receiver answers with a single byte 1 when its handler accepts.
 */
#include "platform/SingleInstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/FileLocks.h"

namespace kavrell {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Reads exactly size bytes before the deadline; false when the peer ended, failed or
// was too slow.
bool readExactly(int socket, uint8_t* buffer, size_t size, SingleInstanceChannel::Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (!UnixSocket::waitReadable(socket, deadline)) return false;
    std::vector<OwnedDescriptor> descriptors;  // none expected; closed when dropped
    const ssize_t n = UnixSocket::receive(socket, buffer + got, size - got, descriptors);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  return true;
}

}  // namespace

std::string SingleInstanceChannel::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') fail(ENOENT, "XDG_RUNTIME_DIR is not set to an absolute folder");
  return std::string(runtime) + "/kavrell";
}

// An existing folder is accepted, but only after the same checks as a new one. They are made on
// the opened descriptor, so they describe the folder that was opened and not what the path names
// later.
void SingleInstanceChannel::prepareFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "mkdir " + folder);
  OwnedDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Linux gives ENOTDIR for a symbolic link opened with O_DIRECTORY and O_NOFOLLOW; it is passed
  // on as ELOOP, as is a plain file at that path.
  if (!directory.valid()) fail(errno == ENOTDIR ? ELOOP : errno, "open " + folder);
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) fail(errno, "stat " + folder);
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) fail(EPERM, folder + " is not this user's folder");
  if ((status.st_mode & 077) != 0) fail(EPERM, folder + " is open to other users");
}

std::unique_ptr<SingleInstanceChannel> SingleInstanceChannel::claim(const std::string& folder, const std::string& name) {
  prepareFolder(folder);
  const std::string lockPath = folder + "/" + name + ".lock";
  OwnedDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) fail(errno, "open " + lockPath);
  // Asked for without waiting: a null result tells the caller that another instance holds the
  // name, while other failures throw.
  if (lockFlock(lock.get(), LockKind::Exclusive, false) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    fail(errno, "flock " + lockPath);
  }
  // Whoever held the lock before is gone: a socket still there is theirs and dead.
  const std::string socketPath = folder + "/" + name + ".open";
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) fail(errno, "unlink " + socketPath);
  OwnedDescriptor listening = UnixSocket::listenAt(socketPath, 0600);
  if (!listening.valid()) fail(errno, "listen " + socketPath);
  return std::unique_ptr<SingleInstanceChannel>(
      new SingleInstanceChannel(std::move(lock), std::move(listening), socketPath));
}

SingleInstanceChannel::SingleInstanceChannel(OwnedDescriptor lock, OwnedDescriptor listening, std::string socketPath)
    : lock_(std::move(lock)),
      listening_(std::move(listening)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      socketPath_(std::move(socketPath)) {
  if (!wake_.valid()) fail(errno, "eventfd");
}

SingleInstanceChannel::~SingleInstanceChannel() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // serve() looks at wake_ only after a poll, so the join waits for connections already being
    // served, a running handler included.
    thread_.join();
  }
  // Removed while the lock is still held, so it is never another instance's socket.
  ::unlink(socketPath_.c_str());
}

void SingleInstanceChannel::resume(Handler handler) {
  // A second call is ignored, handler and all, since the thread reads handler_ without a lock.
  if (thread_.joinable()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstanceChannel::serve() {
  for (;;) {
    pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    for (;;) {
      OwnedDescriptor peer = UnixSocket::accept(listening_.get());
      if (!peer.valid()) break;
      servePeer(std::move(peer));
    }
  }
}

bool SingleInstanceChannel::admits(const PeerCredentials& peer, uid_t self) { return peer.uid == self; }

void SingleInstanceChannel::servePeer(OwnedDescriptor peer) {
  const auto credentials = UnixSocket::peerCredentials(peer.get());
  if (!credentials || !admits(*credentials)) return;  // closed unread
  const Clock::time_point deadline = Clock::now() + kPeerTimeout;
  uint8_t prefix[4];
  if (!readExactly(peer.get(), prefix, sizeof prefix, deadline)) return;
  // Most significant byte first: 0, 0, 1, 2 gives 258. The limit is checked before the buffer is
  // allocated, so a prefix cannot ask for more.
  const uint32_t size = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16 | uint32_t(prefix[2]) << 8 | prefix[3];
  if (size > kMaxRequestSize) return;
  std::vector<uint8_t> request(size);
  if (!readExactly(peer.get(), request.data(), size, deadline)) return;
  // Without an answer the peer sees the connection close, and its send() returns false.
  if (!handler_ || !handler_(std::move(request))) return;
  const uint8_t taken = 1;
  UnixSocket::sendAll(peer.get(), &taken, 1, {}, deadline);
}

// True only when the answer byte 1 arrives in time. False does not prove that the request went
// unhandled: a handler may still be at work when the sender's deadline passes.
bool SingleInstanceChannel::send(const std::string& folder, const std::string& name,
                                 const std::vector<uint8_t>& request, Clock::time_point deadline) {
  if (request.size() > kMaxRequestSize) return false;
  const std::string socketPath = folder + "/" + name + ".open";
  OwnedDescriptor socket;
  // The instance holding the lock may not listen yet: try again until the deadline.
  while (!(socket = UnixSocket::connectTo(socketPath, deadline)).valid()) {
    if ((errno != ECONNREFUSED && errno != ENOENT) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const uint32_t size = uint32_t(request.size());
  std::vector<uint8_t> frame = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  frame.insert(frame.end(), request.begin(), request.end());
  if (!UnixSocket::sendAll(socket.get(), frame.data(), frame.size(), {}, deadline)) return false;
  uint8_t answer = 0;
  return readExactly(socket.get(), &answer, 1, deadline) && answer == 1;
}

}  // namespace kavrell
