// HttpConnection: one TCP connection, plain or TLS, to the S3 endpoint. Every wait is
// bounded: resolving, connecting and the TLS handshake by the connect time-out, each send and
// receive by the idle time-out given with it, which counts only while no byte moves.
// Failures raise S3Error: Kind::Connect, Kind::Tls, Kind::Timeout or Kind::Reset.
// Owned and used by one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "stacks/s3/HttpAddressResolver.h"

namespace kavrell {

class TlsContext;

class HttpConnection {
 public:
  // tls: the client's TLS settings for https, nullptr for plain http. lookup: how the
  // host's addresses are found (empty: the system's look-up).
  static std::unique_ptr<HttpConnection> open(const std::string& host, uint16_t port, const TlsContext* tls,
                                              std::chrono::seconds connectTimeout,
                                              const HttpAddressResolver::Lookup& lookup = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void sendAll(const void* data, size_t length, std::chrono::seconds idleTimeout);
  // Some bytes, 0 at the end of the connection.
  size_t receive(void* buffer, size_t capacity, std::chrono::seconds idleTimeout);
  // Whether an idle connection may still carry a request: the peer has neither closed it
  // nor sent anything unasked.
  bool isReusable() const;

 private:
  HttpConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  void handshake(std::chrono::seconds timeout);
  // Waits until the socket is ready for events; false on time-out.
  bool waitFor(short events, std::chrono::milliseconds timeout) const;

  int fd_;
  SSL* ssl_;
};

}  // namespace kavrell
