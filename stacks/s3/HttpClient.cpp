/*
 * Sends requests and streams the answers back to a handler, reusing connections where it can.
 * exchange takes a connection, exchangeOn does one round trip on it, and the result decides
 * whether it returns to the idle list or is closed. The mutex guards only that list; a connection
 * in use belongs to the one exchange that took it.
 */
#include "stacks/s3/HttpClient.h"

#include "stacks/s3/HttpConnection.h"
#include "stacks/s3/S3Error.h"
#include "stacks/s3/TlsContext.h"

namespace kavrell {

namespace {

constexpr size_t kMaxIdleConnections = 16;
constexpr size_t kReceiveBufferSize = 256 << 10;

std::string requestHead(const HttpRequest& request, const std::string& hostHeader, size_t bodyLength) {
  std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  // PUT and POST announce a length even when it is 0, so an empty PUT sends "Content-Length: 0",
  // while a GET without a body sends no such header.
  if (bodyLength > 0 || request.method == "PUT" || request.method == "POST")
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

HttpClient::HttpClient(std::string host, uint16_t port, std::string hostHeader,
                       std::shared_ptr<const TlsContext> tls, std::chrono::seconds connectTimeout,
                       HttpAddressResolver::Lookup lookup)
    : host_(std::move(host)),
      port_(port),
      hostHeader_(std::move(hostHeader)),
      tls_(std::move(tls)),
      connectTimeout_(connectTimeout),
      lookup_(std::move(lookup)) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpConnection> HttpClient::takeConnection(bool& reused) {
  {
    std::lock_guard lock(mutex_);
    // The most recently returned connection is tried first. Those that fail the check are closed
    // as the loop discards them.
    while (!idle_.empty()) {
      std::unique_ptr<HttpConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->isReusable()) {
        reused = true;
        return connection;
      }
    }
  }
  reused = false;
  // Opening happens after the lock is released, so a slow connect does not hold up other threads.
  return HttpConnection::open(host_, port_, tls_.get(), connectTimeout_, lookup_);
}

void HttpClient::giveBack(std::unique_ptr<HttpConnection> connection) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(connection));
}

void HttpClient::closeIdle() {
  // Declared before the lock so that it is destroyed after it: the sockets close once the mutex is
  // free.
  std::vector<std::unique_ptr<HttpConnection>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
}

void HttpClient::exchange(const HttpRequest& request, std::chrono::seconds idleTimeout,
                          HttpResponseHandler& handler) {
  for (;;) {
    bool reused = false;
    // This stands outside the try block, so a failure to open a new connection goes straight to
    // the caller.
    std::unique_ptr<HttpConnection> connection = takeConnection(reused);
    bool answered = false;
    try {
      if (exchangeOn(*connection, request, idleTimeout, handler, answered)) giveBack(std::move(connection));
      return;
    } catch (const S3Error& error) {
      // A kept connection the server had closed fails before any answer: try a new one.
      if (reused && !answered && error.kind() == S3Error::Kind::Reset) continue;
      throw;
    }
  }
}

bool HttpClient::exchangeOn(HttpConnection& connection, const HttpRequest& request,
                            std::chrono::seconds idleTimeout, HttpResponseHandler& handler, bool& answered) {
  size_t bodyLength = 0;
  // The total must be known before the head is sent, because the head announces it: pieces of 10
  // and 20 bytes give 30.
  for (const auto& piece : request.body) bodyLength += piece.size();
  const std::string head = requestHead(request, hostHeader_, bodyLength);
  connection.sendAll(head.data(), head.size(), idleTimeout);
  for (const auto& piece : request.body) connection.sendAll(piece.data(), piece.size(), idleTimeout);

  HttpResponseParser parser(request.method == "HEAD");
  parser.setHeadCallback([&](const HttpResponseHead& responseHead) { handler.onHead(responseHead); });
  parser.setBodySink([&](const char* data, size_t length) { return handler.onBody(data, length); });
  std::vector<char> buffer(kReceiveBufferSize);
  while (!parser.messageComplete()) {
    const size_t got = connection.receive(buffer.data(), buffer.size(), idleTimeout);
    // The end of the connection is a valid end only for some bodies. finish raises Reset for the
    // others, and with no byte received yet that is the case exchange may retry.
    if (got == 0) {
      parser.finish();
      return false;
    }
    answered = true;
    const size_t taken = parser.feed(buffer.data(), got);
    // Surplus bytes belong to no request, so the exchange fails and the connection is not kept.
    if (taken < got) throw S3Error(S3Error::Kind::Protocol, "answer longer than it announced");
  }
  return parser.keepAlive();
}

}  // namespace kavrell
