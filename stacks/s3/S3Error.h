// S3Error: the one failure the S3 client raises. It tells what went wrong (kind), the
// HTTP status and the service's error code and text when the service answered, and the
// object key when one request concerned one object. toException() turns it into the
// system's "IO" KLException with the error's domain, code and texts as details, the key
// as path and, for a time-out, the explanation "datatimeout".
#pragma once

#include <exception>
#include <string>

#include "foundation/KLException.h"

namespace kavrell {

class S3Error : public std::exception {
 public:
  enum class Kind {
    Connect,    // could not connect (name resolution, refused, unreachable, connect time-out)
    Reset,      // the connection broke or closed early (reset, cut body)
    Timeout,    // no byte moved within the time-out
    Tls,        // TLS handshake or certificate check failed
    Service,    // the service answered with an error (status and code set)
    Protocol,   // an answer we refuse: malformed head or body, hostile XML, wrong length
    Usage,      // the caller asked for something invalid (too many keys, client shut down)
  };

  static constexpr const char* kDomain = "KLS3ErrorDomain";

  S3Error(Kind kind, std::string message);
  S3Error(Kind kind, int httpStatus, std::string code, std::string message);

  Kind kind() const { return kind_; }
  int httpStatus() const { return httpStatus_; }  // 0 when no answer came
  const std::string& code() const { return code_; }  // "NoSuchKey", "SlowDown", ...; may be empty
  const std::string& message() const { return message_; }  // the service's text, else ours
  const std::string& key() const { return key_; }
  const std::string& requestId() const { return requestId_; }
  S3Error& setKey(std::string key);
  S3Error& setRequestId(std::string requestId);

  bool isTimeout() const { return kind_ == Kind::Timeout; }
  // Whether the retry policy tries the request again.
  bool isRetryable() const;

  // Domain kDomain; code the HTTP status, or a negative number per kind when no
  // answer came; localized description = message().
  ErrorValue errorValue() const;
  // KLException "IO" with the given reason, built from errorValue(); key as path,
  // "datatimeout" as explanation for a time-out.
  KLException toException(const std::string& reason) const;

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  void updateWhat();

  Kind kind_;
  int httpStatus_ = 0;
  std::string code_;
  std::string message_;
  std::string key_;
  std::string requestId_;
  std::string what_;
};

}  // namespace kavrell
