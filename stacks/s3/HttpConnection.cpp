/*
 * Drives a non-blocking socket, with or without OpenSSL on top, as if it were blocking with time
 * limits. open resolves the host, tries its addresses in turn and runs the handshake; afterwards
 * sendAll and receive share one pattern: try the operation, and if it would block, poll for the
 * event it needs and try again. Errors leave through fail, which also empties OpenSSL's error
 * queue.
 */
#include "stacks/s3/HttpConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "stacks/s3/HttpAddressResolver.h"
#include "stacks/s3/S3Error.h"
#include "stacks/s3/TlsContext.h"

namespace kavrell {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// SSL_get_error also looks at the thread's error queue, so an entry left behind could make a later
// call on this thread look failed. Callers that want the queue's text build it in the argument,
// before it is cleared here.
[[noreturn]] void fail(S3Error::Kind kind, const std::string& what) {
  ERR_clear_error();
  throw S3Error(kind, what);
}

std::string tlsErrorText() {
  const uint32_t code = ERR_peek_last_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A connected non-blocking socket to one address, or -1 (errno set).
int connectTo(const ResolvedAddress& address, Clock::time_point deadline, bool& timedOut) {
  const int fd = ::socket(address.family, address.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    int ready;
    do {
      // A negative time-out would make poll wait for ever, so a deadline already passed is turned
      // into 0.
      ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      timedOut = true;
    } else if (ready > 0) {
      // Writability only means that the connection attempt has ended. SO_ERROR tells whether it
      // succeeded, and its value goes into errno for the caller's message.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) return fd;
      errno = error;
    }
  }
  // close may change errno, which the caller reads to explain the failure.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

std::unique_ptr<HttpConnection> HttpConnection::open(const std::string& host, uint16_t port, const TlsContext* tls,
                                                     std::chrono::seconds connectTimeout,
                                                     const HttpAddressResolver::Lookup& lookup) {
  // The time-out covers the name look-up, the connection and the TLS handshake.
  const auto deadline = Clock::now() + connectTimeout;
  const std::vector<ResolvedAddress> addresses = HttpAddressResolver::resolve(host, port, deadline, lookup);
  int fd = -1;
  bool timedOut = false;
  // Stands if the look-up used up the time and the loop below never runs.
  int lastError = ETIMEDOUT;
  // Addresses are tried in the order given, all against the same deadline, until one connects.
  for (size_t i = 0; i < addresses.size() && fd < 0 && Clock::now() < deadline; ++i) {
    fd = connectTo(addresses[i], deadline, timedOut);
    if (fd < 0) lastError = errno;
  }
  if (fd < 0)
    fail(S3Error::Kind::Connect, "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                                     (timedOut ? std::string("connect time-out") : std::strerror(lastError)));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (tls) {
    // No object owns the socket yet, so it has to be closed by hand if creating the TLS session
    // throws.
    try {
      ssl = tls->newConnection(host);
    } catch (...) {
      ::close(fd);
      throw;
    }
    SSL_set_fd(ssl, fd);
    SSL_set_connect_state(ssl);
  }
  // From here the connection owns both the socket and the TLS session, so a failed handshake
  // releases them through the destructor.
  std::unique_ptr<HttpConnection> connection(new HttpConnection(fd, ssl));
  // The cast drops fractions and the added second makes up for that: 2.7 s left becomes 2 s, then
  // 3 s.
  if (ssl) connection->handshake(std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()) +
                                 std::chrono::seconds(1));
  return connection;
}

// SSL_set_fd does not give the session ownership of the socket, so SSL_free leaves it open and it
// is closed separately.
HttpConnection::~HttpConnection() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

bool HttpConnection::waitFor(short events, milliseconds timeout) const {
  pollfd entry{fd_, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void HttpConnection::handshake(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) return;
    const int error = SSL_get_error(ssl_, result);
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && left.count() > 0) {
      // The handshake may need to read or to write at any step, so the wait follows what OpenSSL
      // asked for. The time left is worked out afresh in each round, which bounds the whole
      // handshake and not just one wait.
      if (!waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left))
        fail(S3Error::Kind::Timeout, "TLS handshake time-out");
      continue;
    }
    // Checked before the general cases so that a refused certificate is reported with its own
    // reason.
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK)
      fail(S3Error::Kind::Tls, std::string("server certificate refused: ") + X509_verify_cert_error_string(verified));
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
      fail(S3Error::Kind::Reset, "connection closed during the TLS handshake");
    fail(S3Error::Kind::Tls, "TLS handshake failed: " + tlsErrorText());
  }
}

void HttpConnection::sendAll(const void* data, size_t length, std::chrono::seconds idleTimeout) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t sent;
    short waitEvents = POLLOUT;
    if (ssl_) {
      // SSL_write takes an int, so larger lengths go out in chunks: 2.5 MiB is offered as at most
      // 1 MiB at a time.
      const int chunk = static_cast<int>(std::min<size_t>(length, 1 << 20));
      sent = SSL_write(ssl_, bytes, chunk);
      if (sent <= 0) {
        const int error = SSL_get_error(ssl_, static_cast<int>(sent));
        if (error == SSL_ERROR_WANT_READ) waitEvents = POLLIN;
        else if (error != SSL_ERROR_WANT_WRITE) fail(S3Error::Kind::Reset, "connection broke while sending");
        // With 0, neither pointer nor length moves, so the next SSL_write repeats the same
        // arguments, as OpenSSL expects after a want-read or want-write result.
        sent = 0;
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error in place of a
      // SIGPIPE that would end the process.
      sent = ::send(fd_, bytes, length, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno != EAGAIN && errno != EINTR)
          fail(S3Error::Kind::Reset, std::string("connection broke while sending: ") + std::strerror(errno));
        sent = 0;
      }
    }
    if (sent == 0) {
      // Each wait gets the full idle time-out, so a long transfer may take longer in total as long
      // as bytes keep moving.
      if (!waitFor(waitEvents, idleTimeout)) fail(S3Error::Kind::Timeout, "send time-out");
      continue;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
}

size_t HttpConnection::receive(void* buffer, size_t capacity, std::chrono::seconds idleTimeout) {
  for (;;) {
    short waitEvents = POLLIN;
    if (ssl_) {
      const int got = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(capacity, 1 << 20)));
      if (got > 0) return static_cast<size_t>(got);
      const int error = SSL_get_error(ssl_, got);
      // The peer closed the TLS session in an orderly way, which counts as the end of the data. A
      // connection that drops without that notice raises Reset below, so a cut-off answer is not
      // taken for a complete one.
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_WRITE) waitEvents = POLLOUT;
      else if (error != SSL_ERROR_WANT_READ) fail(S3Error::Kind::Reset, "connection broke while receiving");
    } else {
      const ssize_t got = ::recv(fd_, buffer, capacity, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EAGAIN && errno != EINTR)
        fail(S3Error::Kind::Reset, std::string("connection broke while receiving: ") + std::strerror(errno));
    }
    if (!waitFor(waitEvents, idleTimeout)) fail(S3Error::Kind::Timeout, "receive time-out");
  }
}

bool HttpConnection::isReusable() const {
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would miss
  // them.
  if (ssl_ && SSL_pending(ssl_) > 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  // A zero time-out makes this a glance. Unread data, a close by the peer and a socket error all
  // make poll return nonzero, and so does a failure of poll itself; only plain silence passes.
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace kavrell
