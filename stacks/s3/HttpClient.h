// HttpClient: HTTP/1.1 exchanges with one endpoint over a small pool of keep-alive
// connections. One exchange: take an idle connection (or open one), send the request
// and its body pieces, read the answer with HttpResponseParser, and put the connection
// back when the answer ended cleanly and may be followed by another. A kept connection
// the server closed meanwhile is replaced once, silently. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stacks/s3/HttpAddressResolver.h"
#include "stacks/s3/HttpResponseParser.h"

namespace kavrell {

class HttpConnection;
class TlsContext;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // Host and Content-Length are added
  std::vector<std::span<const uint8_t>> body;
};

// Receives one answer: the head once it is complete, then its body bytes.
class HttpResponseHandler {
 public:
  virtual ~HttpResponseHandler() = default;
  virtual void onHead(const HttpResponseHead& head) = 0;
  // false stops the answer (the exchange raises S3Error Kind::Usage).
  virtual bool onBody(const char* data, size_t length) = 0;
};

class HttpClient {
 public:
  // tls: nullptr for plain http. hostHeader: the Host value ("host" or "host:port").
  HttpClient(std::string host, uint16_t port, std::string hostHeader, std::shared_ptr<const TlsContext> tls,
             std::chrono::seconds connectTimeout, HttpAddressResolver::Lookup lookup = {});
  ~HttpClient();

  // Raises S3Error for a failure of the connection or the protocol; any status is an answer.
  void exchange(const HttpRequest& request, std::chrono::seconds idleTimeout, HttpResponseHandler& handler);
  // Closes the idle connections.
  void closeIdle();
  const std::string& hostHeader() const { return hostHeader_; }

 private:
  std::unique_ptr<HttpConnection> takeConnection(bool& reused);
  void giveBack(std::unique_ptr<HttpConnection> connection);
  // One try on one connection; true when the connection may be kept.
  bool exchangeOn(HttpConnection& connection, const HttpRequest& request, std::chrono::seconds idleTimeout,
                  HttpResponseHandler& handler, bool& answered);

  std::string host_;
  uint16_t port_;
  std::string hostHeader_;
  std::shared_ptr<const TlsContext> tls_;
  std::chrono::seconds connectTimeout_;
  HttpAddressResolver::Lookup lookup_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpConnection>> idle_;
};

}  // namespace kavrell
