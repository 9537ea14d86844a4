// HttpResponseParser: reads one HTTP/1.1 response with llhttp, fed in pieces as they
// come off the socket. It collects the status and headers (capped: kMaxHeadBytes in all,
// kMaxHeaders lines), hands body bytes to a sink as they are parsed, and stops after
// the message's last byte. A response that breaks the protocol or the caps raises
// S3Error (Kind::Protocol); one cut short by the end of the connection, Kind::Reset.
// One parser per response, used by one thread.
#pragma once

#include <llhttp.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrell {

struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  int64_t contentLength = -1;  // -1: not given

  // The value of the first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpResponseParser {
 public:
  static constexpr size_t kMaxHeadBytes = 64 << 10;
  static constexpr size_t kMaxHeaders = 200;

  // Body bytes as parsed; returning false stops the response (feed raises Kind::Usage).
  using BodySink = std::function<bool(const char* data, size_t length)>;

  // forHeadRequest: the answer to a HEAD request, which has no body whatever it says.
  explicit HttpResponseParser(bool forHeadRequest);
  HttpResponseParser(const HttpResponseParser&) = delete;
  HttpResponseParser& operator=(const HttpResponseParser&) = delete;

  // Called once when the head is complete, before any body byte.
  void setHeadCallback(std::function<void(const HttpResponseHead&)> callback) { onHead_ = std::move(callback); }
  void setBodySink(BodySink sink) { bodySink_ = std::move(sink); }

  // Parses bytes; answers how many it took (fewer than given only when the message
  // ended inside them).
  size_t feed(const char* data, size_t length);
  // The connection ended: completes a body read to the end, else raises Kind::Reset.
  void finish();

  bool headComplete() const { return headComplete_; }
  bool messageComplete() const { return messageComplete_; }
  // Whether the connection may carry another request after this response.
  bool keepAlive() const { return keepAlive_; }
  const HttpResponseHead& head() const { return head_; }

 private:
  static int onHeaderField(llhttp_t* parser, const char* at, size_t length);
  static int onHeaderValue(llhttp_t* parser, const char* at, size_t length);
  static int onHeadersComplete(llhttp_t* parser);
  static int onBody(llhttp_t* parser, const char* at, size_t length);
  static int onMessageComplete(llhttp_t* parser);
  static int onStatus(llhttp_t* parser, const char* at, size_t length);
  bool countHeadBytes(size_t length);

  llhttp_settings_t settings_{};
  llhttp_t parser_{};
  bool forHeadRequest_;
  HttpResponseHead head_;
  bool inValue_ = false;
  size_t headBytes_ = 0;
  bool headComplete_ = false;
  bool messageComplete_ = false;
  bool keepAlive_ = false;
  bool stoppedBySink_ = false;
  const char* failure_ = nullptr;
  // A callback's exception, kept while llhttp (C) unwinds, raised again by feed.
  std::exception_ptr callbackFailure_;
  std::function<void(const HttpResponseHead&)> onHead_;
  BodySink bodySink_;
};

}  // namespace kavrell
