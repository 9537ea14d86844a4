/*
 * Runs one accept thread for a listening socket and passes the descriptors of admitted peers to
 * the owner's handler. resume() starts the thread; invalidate() wakes it through an eventfd, joins
 * it, and only then removes the socket file and closes the socket. The handler runs on the accept
 * thread, so it delays the next accept while it works, and it must not call invalidate(), which
 * would join its own thread.
 */
#include "ipc/ServiceListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/Logr.h"

namespace kavrell {

ServiceListener::ServiceListener(const ServiceAddress& address, mode_t mode, PeerAdmission admission)
    : address_(address),
      admission_(std::move(admission)),
      socket_(listenAtServiceAddress(address, mode)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  struct stat info;
  if (::lstat(address_.path().c_str(), &info) == 0) socketInode_ = info.st_ino;
}

// socketInode_ stays 0 here, so invalidate() finds no match and leaves the file.
ServiceListener::ServiceListener(const ServiceAddress& address, OwnedDescriptor listening, PeerAdmission admission)
    : address_(address),
      admission_(std::move(admission)),
      socket_(std::move(listening)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ServiceListener::resume(Handler handler) {
  if (thread_.joinable() || !socket_.valid()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { acceptLoop(); });
}

ServiceListener::~ServiceListener() { invalidate(); }

void ServiceListener::invalidate() {
  if (!socket_.valid()) return;
  if (thread_.joinable()) {
    uint64_t one = 1;
    // One write never fills the eventfd, so the accept loop always sees it.
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  // Only the socket this listener made goes: one of a successor is left alone.
  struct stat info;
  if (::lstat(address_.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == socketInode_) {
    ::unlink(address_.path().c_str());
  }
  // Comes after the join because the thread polls this descriptor; an empty socket_ also turns
  // later calls of invalidate() and resume() into no-ops.
  socket_.reset();
}

void ServiceListener::acceptLoop() {
  for (;;) {
    pollfd entries[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a connection that is pending at the stop is not taken.
    if (entries[1].revents) return;
    OwnedDescriptor connection = UnixSocket::accept(socket_.get());
    if (!connection.valid()) continue;
    auto peer = UnixSocket::peerCredentials(connection.get());
    if (!peer || !admission_.admits(peer->uid)) {
      Logr::log(kLogDebug, "refused connection of user " + (peer ? std::to_string(peer->uid) : std::string("?")) +
                               " to " + address_.name);
      continue;
    }
    handler_(std::move(connection), *peer);
  }
}

}  // namespace kavrell
