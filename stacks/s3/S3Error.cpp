/*
 * Holds one failure of a request and answers what callers need of it: whether another try makes
 * sense, and how to report it. The texts are joined into what_ at construction and again when a
 * key is set, so what() only hands out a stored string. errorValue() maps the failure to a domain,
 * a number and texts, and toException() builds on that.
 */
#include "stacks/s3/S3Error.h"

namespace kavrell {

namespace {

// Error codes of the answers the retry policy tries again.
bool isRetryableCode(const std::string& code) {
  return code == "SlowDown" || code == "InternalError" || code == "RequestTimeout" || code == "ServiceUnavailable" ||
         code == "BadDigest";
}

bool isRetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

S3Error::S3Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) { updateWhat(); }

S3Error::S3Error(Kind kind, int httpStatus, std::string code, std::string message)
    : kind_(kind), httpStatus_(httpStatus), code_(std::move(code)), message_(std::move(message)) {
  updateWhat();
}

S3Error& S3Error::setKey(std::string key) {
  key_ = std::move(key);
  updateWhat();
  return *this;
}

S3Error& S3Error::setRequestId(std::string requestId) {
  requestId_ = std::move(requestId);
  return *this;
}

bool S3Error::isRetryable() const {
  switch (kind_) {
    case Kind::Connect:
    case Kind::Reset:
    case Kind::Timeout:
      return true;
    case Kind::Service:
      // The code counts even when the status says success: 200 with InternalError is retried, 200
      // with AccessDenied is not.
      return isRetryableStatus(httpStatus_) || isRetryableCode(code_);
    case Kind::Tls:
    case Kind::Protocol:
    case Kind::Usage:
      return false;
  }
  return false;
}

ErrorValue S3Error::errorValue() const {
  ErrorValue error;
  error.domain = kDomain;
  // Without a status the kind gives the number: Connect -1, Reset -2, Timeout -3, down to -7 for
  // Usage; never 0.
  error.code = httpStatus_ != 0 ? httpStatus_ : -1 - static_cast<int>(kind_);
  error.userInfo[ErrorValue::kLocalizedDescriptionKey] = PlistValue(message_);
  if (!code_.empty()) error.userInfo[ErrorValue::kLocalizedFailureReasonKey] = PlistValue(code_);
  return error;
}

KLException S3Error::toException(const std::string& reason) const {
  const ErrorValue error = errorValue();
  KLException exception = KLException::error(&error, KLException::IO, reason);
  if (!key_.empty()) exception.setStrPath(key_);
  if (isTimeout()) exception.setExplanation("datatimeout");
  return exception;
}

void S3Error::updateWhat() {
  // Starts afresh on each call, so a key set twice appears once, as in "SlowDown: text (HTTP 503)
  // [key]".
  what_ = message_;
  if (!code_.empty()) what_ = code_ + ": " + what_;
  if (httpStatus_ != 0) what_ += " (HTTP " + std::to_string(httpStatus_) + ")";
  if (!key_.empty()) what_ += " [" + key_ + "]";
}

}  // namespace kavrell
