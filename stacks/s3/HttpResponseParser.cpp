/*
 * Turns llhttp's callbacks into one response head, a stream of body bytes and a clear end. feed
 * runs llhttp, whose static callbacks find their object through the parser's data pointer and
 * record what they see. A callback that refuses returns nonzero and leaves the reason in a member,
 * from which feed chooses the exception to raise. finish settles what the end of the connection
 * means for a message still open.
 */
#include "stacks/s3/HttpResponseParser.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "stacks/s3/S3Error.h"

namespace kavrell {

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

namespace {

HttpResponseParser* self(llhttp_t* parser) { return static_cast<HttpResponseParser*>(parser->data); }

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

HttpResponseParser::HttpResponseParser(bool forHeadRequest) : forHeadRequest_(forHeadRequest) {
  llhttp_settings_init(&settings_);
  settings_.on_status = &HttpResponseParser::onStatus;
  settings_.on_header_field = &HttpResponseParser::onHeaderField;
  settings_.on_header_value = &HttpResponseParser::onHeaderValue;
  settings_.on_headers_complete = &HttpResponseParser::onHeadersComplete;
  settings_.on_body = &HttpResponseParser::onBody;
  settings_.on_message_complete = &HttpResponseParser::onMessageComplete;
  llhttp_init(&parser_, HTTP_RESPONSE, &settings_);
  // Set after llhttp_init, which clears the whole parser structure. The stored address is also why
  // the object must not be copied.
  parser_.data = this;
}

// Counts status text, header names and values, not the separators between them. A total of exactly
// 65536 bytes passes and one more is refused.
bool HttpResponseParser::countHeadBytes(size_t length) {
  headBytes_ += length;
  if (headBytes_ <= kMaxHeadBytes) return true;
  failure_ = "response head too large";
  return false;
}

int HttpResponseParser::onStatus(llhttp_t* parser, const char*, size_t length) {
  return self(parser)->countHeadBytes(length) ? 0 : -1;
}

int HttpResponseParser::onHeaderField(llhttp_t* parser, const char* at, size_t length) {
  HttpResponseParser* me = self(parser);
  if (!me->countHeadBytes(length)) return -1;
  auto& headers = me->head_.headers;
  // llhttp may deliver a name in pieces, so a new entry starts only for the first header or after
  // a value. "Con" followed by "tent-Type" ends up in one entry, because no value came between
  // them.
  if (headers.empty() || me->inValue_) {
    if (headers.size() >= kMaxHeaders) {
      me->failure_ = "response head has too many lines";
      return -1;
    }
    headers.emplace_back();
    me->inValue_ = false;
  }
  std::string& name = headers.back().first;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 could give.
  for (size_t i = 0; i < length; ++i) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(at[i]))));
  return 0;
}

int HttpResponseParser::onHeaderValue(llhttp_t* parser, const char* at, size_t length) {
  HttpResponseParser* me = self(parser);
  if (!me->countHeadBytes(length)) return -1;
  if (me->head_.headers.empty()) return -1;
  me->inValue_ = true;
  me->head_.headers.back().second.append(at, length);
  return 0;
}

int HttpResponseParser::onHeadersComplete(llhttp_t* parser) {
  HttpResponseParser* me = self(parser);
  HttpResponseHead& head = me->head_;
  head.status = llhttp_get_status_code(parser);
  // Trimming waits until values are whole, since trimming each piece would lose spaces that fall
  // at a split inside a value.
  for (auto& header : head.headers) header.second = trimmed(header.second);
  if (const auto length = head.header("content-length")) {
    int64_t value = -1;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The entire value must be one non-negative number that fits: "12x" stops short of the end,
    // "-5" is negative, and too many digits give a range error.
    if (error != std::errc() || end != length->data() + length->size() || value < 0) {
      me->failure_ = "bad Content-Length";
      return -1;
    }
    head.contentLength = value;
  }
  me->headComplete_ = true;
  try {
    if (me->onHead_) me->onHead_(head);
  } catch (...) {
    me->callbackFailure_ = std::current_exception();
    return -1;
  }
  // A HEAD answer announces the length of a body it does not carry.
  return me->forHeadRequest_ ? 1 : 0;
}

int HttpResponseParser::onBody(llhttp_t* parser, const char* at, size_t length) {
  HttpResponseParser* me = self(parser);
  // Bytes after an interim (1xx) head belong to no answer: the sink gets the real one's only.
  if (me->head_.status >= 100 && me->head_.status < 200) return 0;
  try {
    if (me->bodySink_ && !me->bodySink_(at, length)) {
      me->stoppedBySink_ = true;
      return -1;
    }
  } catch (...) {
    me->callbackFailure_ = std::current_exception();
    return -1;
  }
  return 0;
}

int HttpResponseParser::onMessageComplete(llhttp_t* parser) {
  HttpResponseParser* me = self(parser);
  // 1xx answers come before the real one; they end no request.
  if (me->head_.status >= 100 && me->head_.status < 200) {
    // The head is wiped so that the real answer's headers do not join the interim ones, and the
    // size cap starts again from zero.
    me->head_ = {};
    me->headBytes_ = 0;
    me->headComplete_ = false;
    me->inValue_ = false;
    return 0;
  }
  me->messageComplete_ = true;
  me->keepAlive_ = llhttp_should_keep_alive(parser) != 0;
  // Pausing stops llhttp at the end of this message; it would otherwise go on to read any
  // following bytes as another response.
  return HPE_PAUSED;
}

size_t HttpResponseParser::feed(const char* data, size_t length) {
  if (messageComplete_) return 0;
  const llhttp_errno_t status = llhttp_execute(&parser_, data, length);
  if (status == HPE_OK) return length;
  // The pause position gives the number of bytes used: if 100 were fed and the message ended after
  // 80, the answer is 80.
  if (status == HPE_PAUSED && messageComplete_) return static_cast<size_t>(llhttp_get_error_pos(&parser_) - data);
  // The order matters: llhttp reports a callback's refusal as an error too, so a handler's
  // exception or a stop by the sink must be told apart before the rest is called malformed.
  if (callbackFailure_) std::rethrow_exception(callbackFailure_);
  if (stoppedBySink_) throw S3Error(S3Error::Kind::Usage, "cancelled");
  throw S3Error(S3Error::Kind::Protocol,
                std::string("malformed HTTP response: ") + (failure_ ? failure_ : llhttp_errno_name(status)));
}

void HttpResponseParser::finish() {
  if (messageComplete_) return;
  const llhttp_errno_t status = llhttp_finish(&parser_);
  // A body that runs to the end of the connection is completed inside llhttp_finish, where
  // onMessageComplete answers with a pause, so that status counts as success. HPE_OK alone is not
  // enough: llhttp also gives it when no byte ever came.
  if ((status == HPE_OK || status == HPE_PAUSED) && messageComplete_) return;
  throw S3Error(S3Error::Kind::Reset, headComplete_ ? "connection closed before the body ended"
                                                    : "connection closed before an answer came");
}

}  // namespace kavrell
