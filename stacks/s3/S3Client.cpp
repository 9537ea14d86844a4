/*
 * Turns bucket and object operations into signed HTTP requests for S3, or for another endpoint set
 * in the configuration, and turns the answers into results or S3Error. An operation fills an
 * Impl::Call and gives it to Impl::perform, which signs, sends and checks it, and repeats it after
 * a retryable error. Small answers are gathered whole through performCollecting and then parsed,
 * while downloads stream through GetAdapter to the caller's handler. Every try gets a fresh
 * handler, so nothing from a failed try leaks into the next. Once shutdown has set its flag, no
 * further try starts.
 */
#include "stacks/s3/S3Client.h"

#include <openssl/base64.h>
#include <openssl/md5.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <random>
#include <thread>

#include "stacks/s3/HttpClient.h"
#include "stacks/s3/S3XmlResults.h"
#include "stacks/s3/SigV4Signer.h"
#include "stacks/s3/TlsContext.h"

namespace kavrell {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxAnswerBytes = 32 << 20;  // XML answers: a page of 1000 long keys is far less
// Also bounds the answers of calls that expect little or no body. CollectingHandler throws beyond
// its limit, while GetAdapter just stops storing.
constexpr size_t kMaxErrorBodyBytes = 1 << 20;
constexpr std::chrono::milliseconds kMaxRetryDelay{20000};
const std::string kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Endpoint {
  bool tls = true;
  std::string host;
  uint16_t port = 443;
  std::string basePath;  // no trailing "/"
  bool virtualHost = false;
};

[[noreturn]] void usage(const std::string& what) { throw S3Error(S3Error::Kind::Usage, what); }

// The whole text has to be a number from 1 to 65535. "80x" fails because parsing ends before the
// text does, and an empty text or "70000" fails too.
uint16_t parsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    usage("bad port in the endpoint: " + text);
  return static_cast<uint16_t>(value);
}

// A bucket name that can lead a host name: lower case letters, digits and "-", no dot.
bool isHostCompatible(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Endpoint parseEndpoint(const S3ClientConfig& config) {
  Endpoint endpoint;
  if (config.endpoint.empty()) {
    endpoint.virtualHost = isHostCompatible(config.bucket);
    endpoint.host = (endpoint.virtualHost ? config.bucket + "." : std::string()) + "s3." + config.region + ".amazonaws.com";
    return endpoint;
  }
  std::string rest = config.endpoint;
  if (rest.rfind("https://", 0) == 0) {
    rest.erase(0, 8);
  } else if (rest.rfind("http://", 0) == 0) {
    endpoint.tls = false;
    endpoint.port = 80;
    rest.erase(0, 7);
  } else {
    usage("the endpoint is not an http or https URL");
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // The path keeps its leading slash and loses its trailing ones, so that bucketPath can append
  // "/" and the bucket without doubling a slash. A bare "/" becomes empty.
  if (slash != std::string::npos) endpoint.basePath = rest.substr(slash);
  while (!endpoint.basePath.empty() && endpoint.basePath.back() == '/') endpoint.basePath.pop_back();
  if (!authority.empty() && authority.front() == '[') {  // [IPv6]:port
    const size_t close = authority.find(']');
    if (close == std::string::npos) usage("bad host in the endpoint");
    // The brackets are dropped here, and hostHeaderOf puts them back. "[::1]:9000" gives host
    // "::1" and port 9000.
    endpoint.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') usage("bad host in the endpoint");
      endpoint.port = parsePort(authority.substr(close + 2));
    }
  } else {
    const size_t colon = authority.rfind(':');
    // Without a colon, substr gets npos as its length and takes the whole authority, and the port
    // keeps the default of its scheme.
    endpoint.host = authority.substr(0, colon);
    if (colon != std::string::npos) endpoint.port = parsePort(authority.substr(colon + 1));
  }
  if (endpoint.host.empty() || endpoint.host.find_first_of("@?#") != std::string::npos)
    usage("bad host in the endpoint");
  return endpoint;
}

// The port appears only when it differs from the scheme's default. A colon in the host marks an
// IPv6 address, which needs brackets to keep it apart from the port.
std::string hostHeaderOf(const Endpoint& endpoint) {
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  if (endpoint.port != (endpoint.tls ? 443 : 80)) host += ":" + std::to_string(endpoint.port);
  return host;
}

std::string base64(const uint8_t* bytes, size_t length) {
  size_t encodedLength = 0;
  // The length from EVP_EncodedLength counts the terminating NUL that EVP_EncodeBlock writes. For
  // a 16 byte MD5 digest that is 25, of which 24 are text, so the resize below cuts the NUL off.
  EVP_EncodedLength(&encodedLength, length);
  std::string text(encodedLength, '\0');
  const size_t written = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), bytes, length);
  text.resize(written);
  return text;
}

// Hashes the pieces in order as one stream, so the result does not depend on how the body is split
// up.
std::string contentMD5(const S3BodyPieces& body) {
  MD5_CTX context;
  MD5_Init(&context);
  for (const auto& piece : body) MD5_Update(&context, piece.data(), piece.size());
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context);
  return base64(digest, sizeof digest);
}

std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

std::string defaultMessage(int status) {
  switch (status) {
    case 301: return "The bucket is in another region";
    case 400: return "Bad Request";
    case 403: return "Access Denied";
    case 404: return "Not Found";
    case 412: return "At least one of the pre-conditions you specified did not hold";
    case 416: return "The requested range is not satisfiable";
    default: return "HTTP status " + std::to_string(status);
  }
}

// The message falls back from the body's text to its error code and then to a text for the status.
// The last step matters for answers without a body, such as those to HEAD. A request id in the
// body wins over the one from the header.
S3Error serviceError(int status, const std::string& body, const std::string& requestId) {
  S3ErrorBody error = S3XmlResults::parseErrorBody(body);
  if (error.message.empty()) error.message = error.code.empty() ? defaultMessage(status) : error.code;
  S3Error failure(S3Error::Kind::Service, status, error.code, error.message);
  failure.setRequestId(error.requestId.empty() ? requestId : error.requestId);
  return failure;
}

bool isSuccess(int status) { return status >= 200 && status < 300; }

// Gathers a whole (small) answer.
class CollectingHandler : public HttpResponseHandler {
 public:
  explicit CollectingHandler(size_t limit) : limit_(limit) {}
  void onHead(const HttpResponseHead& head) override { head_ = head; }
  bool onBody(const char* data, size_t length) override {
    // The check comes before the append, so the stored body never grows past the limit. An answer
    // of exactly the limit is accepted.
    if (body_.size() + length > limit_) throw S3Error(S3Error::Kind::Protocol, "answer too large");
    body_.append(data, length);
    return true;
  }
  const HttpResponseHead& head() const { return head_; }
  const std::string& body() const { return body_; }
  std::string requestId() const { return head_.header("x-amz-request-id").value_or(""); }
  void raiseUnlessSuccess() const {
    if (!isSuccess(head_.status)) throw serviceError(head_.status, body_, requestId());
  }

 private:
  size_t limit_;
  HttpResponseHead head_;
  std::string body_;
};

// "bytes <first>-<last>/<total>"
bool parseContentRange(const std::string& text, int64_t& first, int64_t& total) {
  int64_t last = 0;
  if (std::sscanf(text.c_str(), "bytes %ld-%ld/%ld", &first, &last, &total) != 3) return false;
  return first >= 0 && last >= first && total > last;
}

// Passes a GetObject answer to the caller's handler, or gathers an error answer.
class GetAdapter : public HttpResponseHandler {
 public:
  // Keeps references only, so the target and the request must outlive the adapter.
  GetAdapter(S3GetHandler& target, const S3GetRequest& request) : target_(target), request_(request) {}

  void onHead(const HttpResponseHead& head) override {
    status_ = head.status;
    requestId_ = head.header("x-amz-request-id").value_or("");
    // An error answer leaves delivered_ false, which sends its body to errorBody_ and not to the
    // caller.
    if (!isSuccess(head.status)) return;
    S3ObjectHead objectHead{head.status, head.contentLength, head.contentLength, head.header("etag").value_or("")};
    const int64_t wantedStart = request_.rangeStart.value_or(0);
    // A partial answer must begin exactly where the caller asked, or its bytes would land at the
    // wrong offset. Its total size comes from the content range: for "bytes 500-999/1000" the
    // content length is 500 but totalSize becomes 1000.
    if (head.status == 206) {
      int64_t first = 0;
      if (!parseContentRange(head.header("content-range").value_or(""), first, objectHead.totalSize) ||
          first != wantedStart)
        throw S3Error(S3Error::Kind::Protocol, "partial answer for another range");
    } else if (head.status != 200 || wantedStart != 0) {
      // A plain 200 carries the object from byte 0, so it is accepted only if that is the wanted
      // start. Otherwise a server that ignores the range would have its first bytes taken for
      // later ones.
      throw S3Error(S3Error::Kind::Protocol, "unexpected answer to a download");
    }
    // Set before the call to the target, so that a retry is ruled out even if the target's onHead
    // throws.
    delivered_ = true;
    target_.onHead(objectHead);
  }

  bool onBody(const char* data, size_t length) override {
    if (delivered_) return target_.onData(std::span(reinterpret_cast<const uint8_t*>(data), length));
    // A chunk that would pass the limit is dropped without an error, so the caller still learns
    // the status of the failed request.
    if (errorBody_.size() + length <= kMaxErrorBodyBytes) errorBody_.append(data, length);
    return true;
  }

  bool delivered() const { return delivered_; }
  void raiseUnlessSuccess() const {
    // Checking delivered_ is enough: onHead has already thrown for a success status it cannot use.
    if (!delivered_) throw serviceError(status_, errorBody_, requestId_);
  }

 private:
  S3GetHandler& target_;
  const S3GetRequest& request_;
  int status_ = 0;
  bool delivered_ = false;
  std::string requestId_;
  std::string errorBody_;
};

}  // namespace

class S3Client::Impl {
 public:
  // The endpoint is parsed here, so a malformed one throws on construction and not at the first
  // request. For plain http the TLS context is null.
  explicit Impl(S3ClientConfig config)
      : config_(std::move(config)),
        endpoint_(parseEndpoint(config_)),
        signer_(config_.keyIdentifier, config_.secretKey, config_.region),
        http_(endpoint_.host, endpoint_.port, hostHeaderOf(endpoint_),
              endpoint_.tls ? std::make_shared<const TlsContext>(config_.caFile) : nullptr, config_.connectTimeout,
              config_.addressLookup),
        random_(std::random_device{}()) {}

  // One signed request per try, until it succeeds, fails for good or the tries run out.
  struct Call {
    std::string method;
    std::string path;
    Pairs query;
    Pairs headers;  // signed, beside host, x-amz-date and x-amz-content-sha256
    S3BodyPieces body;
    // A call that sets a body has to replace this value too, as putObject and deleteObjects do.
    std::string payloadHash = kEmptyPayloadHash;
    std::chrono::seconds timeout{30};
  };

  // makeHandler runs once per try and must return a handler in its initial state. check runs
  // inside the try block, so an error it finds in a complete answer can be retried like a failed
  // exchange. mayRetry lets the caller forbid another try. Exceptions other than S3Error pass
  // straight through.
  void perform(const Call& call, const std::function<HttpResponseHandler&()>& makeHandler,
               const std::function<void(HttpResponseHandler&)>& check,
               const std::function<bool()>& mayRetry = [] { return true; }) {
    for (int attempt = 0;; ++attempt) {
      // Tested before every try, so a shutdown during a pause ends the retries. It stands outside
      // the try block, so this error is never itself retried.
      if (shutDown_) usage("the S3 client is shut down");
      try {
        HttpResponseHandler& handler = makeHandler();
        http_.exchange(signedRequest(call), call.timeout, handler);
        check(handler);
        return;
      } catch (const S3Error& error) {
        // The count starts at 0, so maxRetries is the number of tries after the first: with 3, the
        // fourth failure is thrown.
        if (!error.isRetryable() || attempt >= config_.maxRetries || !mayRetry()) throw;
        pause(attempt);
      }
    }
  }

  std::string bucketPath() const {
    // With the bucket in the host name the path is just "/". Otherwise basePath "/store" and
    // bucket "photos" give "/store/photos".
    return endpoint_.virtualHost ? "/" : endpoint_.basePath + "/" + SigV4Signer::uriEncode(config_.bucket, false);
  }
  std::string objectPath(const std::string& key) const {
    const std::string encodedKey = SigV4Signer::uriEncode(key, true);
    return endpoint_.virtualHost ? "/" + encodedKey : bucketPath() + "/" + encodedKey;
  }

  // Runs a call whose answer is small, and hands back the collected answer.
  CollectingHandler performCollecting(const Call& call, size_t limit = kMaxAnswerBytes,
                                      const std::function<void(const CollectingHandler&)>& check = nullptr) {
    std::optional<CollectingHandler> handler;
    // emplace destroys the collector of the previous try and builds an empty one, so an answer cut
    // off halfway is not joined to the next.
    perform(
        call, [&]() -> HttpResponseHandler& { return handler.emplace(limit); },
        [&](HttpResponseHandler&) {
          handler->raiseUnlessSuccess();
          if (check) check(*handler);
        });
    return std::move(*handler);
  }

  // Members are initialised in the order of declaration: endpoint_ reads config_, and http_ reads
  // both, so this order must be kept.
  S3ClientConfig config_;
  Endpoint endpoint_;
  SigV4Signer signer_;
  HttpClient http_;
  std::atomic<bool> shutDown_{false};

 private:
  // Called for each try, so that a retry after a long pause carries a current date and a matching
  // signature.
  HttpRequest signedRequest(const Call& call) const {
    const std::string amzDate = SigV4Signer::amzDateNow();
    SigV4Request toSign{call.method, call.path, call.query, call.headers, call.payloadHash};
    // The host is signed but not added to the request's headers here. Its value is taken from
    // http_, so the signature covers the host header the client reports.
    toSign.headers.emplace_back("host", http_.hostHeader());
    toSign.headers.emplace_back("x-amz-date", amzDate);
    toSign.headers.emplace_back("x-amz-content-sha256", call.payloadHash);
    HttpRequest request{call.method, call.path, call.headers, call.body};
    // The target uses the same canonical query encoding that signing relies on. A different
    // encoding could make the service compute another signature.
    const std::string query = SigV4Signer::canonicalQuery(call.query);
    if (!query.empty()) request.target += "?" + query;
    request.headers.emplace_back("x-amz-date", amzDate);
    request.headers.emplace_back("x-amz-content-sha256", call.payloadHash);
    // Added last, since the signature covers the other headers but cannot cover itself.
    request.headers.emplace_back("Authorization", signer_.authorization(toSign, amzDate));
    return request;
  }

  // The ceiling doubles with each attempt up to kMaxRetryDelay, and the delay is drawn from its
  // upper half. With a base of 100 ms, attempt 3 has a ceiling of 800 ms and waits between 400 and
  // 800 ms. The random part keeps clients that failed together from retrying together.
  void pause(int attempt) {
    // The shift is limited to 16 because attempt grows with maxRetries, and shifting by the full
    // width of the type or more is undefined.
    const auto ceiling = std::min<int64_t>(config_.retryBaseDelay.count() << std::min(attempt, 16),
                                           kMaxRetryDelay.count());
    std::chrono::milliseconds delay;
    {
      // The generator changes state on each draw and calls may run on several threads. The lock is
      // released before sleeping, so one waiting call does not hold up another.
      std::lock_guard lock(randomMutex_);
      delay = std::chrono::milliseconds(ceiling / 2 + std::uniform_int_distribution<int64_t>(0, ceiling / 2)(random_));
    }
    if (config_.retrySleep) config_.retrySleep(delay);
    else std::this_thread::sleep_for(delay);
  }

  std::mutex randomMutex_;
  std::mt19937_64 random_;
};

S3Client::S3Client(S3ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

S3Client::~S3Client() { shutdown(); }

// The reference points into impl_ and is valid only as long as that object lives.
const S3ClientConfig& S3Client::config() const { return impl_->config_; }

// Returns normally for any 2xx status and throws otherwise, so it serves as a check that the
// bucket can be reached with these credentials.
void S3Client::headBucket() {
  Impl::Call call{"HEAD", impl_->bucketPath()};
  call.timeout = impl_->config_.regularTimeout;
  impl_->performCollecting(call, kMaxErrorBodyBytes);
}

// An empty token asks for the first page. A listPageSize of 0 or less leaves the page size to the
// service.
S3ListPage S3Client::listObjects(const std::string& prefix, const std::string& continuationToken) {
  Impl::Call call{"GET", impl_->bucketPath(), {{"list-type", "2"}}};
  if (!prefix.empty()) call.query.emplace_back("prefix", prefix);
  if (!continuationToken.empty()) call.query.emplace_back("continuation-token", continuationToken);
  if (impl_->config_.listPageSize > 0) call.query.emplace_back("max-keys", std::to_string(impl_->config_.listPageSize));
  call.timeout = impl_->config_.regularTimeout;
  S3ListPage page;
  // A page the client cannot read is not retried: it would read no better a second time.
  impl_->performCollecting(call, kMaxAnswerBytes,
                           [&](const CollectingHandler& answer) { page = S3XmlResults::parseListResult(answer.body()); });
  return page;
}

void S3Client::listAllObjects(const std::string& prefix, const std::function<void(const S3ListPage&)>& onPage) {
  std::string token;
  for (;;) {
    const S3ListPage page = listObjects(prefix, token);
    onPage(page);
    if (!page.isTruncated) return;
    // Guards against an endless loop. As token starts empty, this also catches a first page that
    // claims to be truncated but names no next token.
    if (page.nextContinuationToken == token) throw S3Error(S3Error::Kind::Protocol, "listing repeats its page");
    token = page.nextContinuationToken;
  }
}

void S3Client::getObject(const std::string& key, const S3GetRequest& request, S3GetHandler& handler) {
  Impl::Call call{"GET", impl_->objectPath(key)};
  // The range has no end: a start of 500 sends "bytes=500-" and asks for everything from there on.
  if (request.rangeStart) call.headers.emplace_back("range", "bytes=" + std::to_string(*request.rangeStart) + "-");
  // With the ETag of an earlier answer, a resumed download fails with 412 if the object has
  // changed, so parts of two versions are not mixed.
  if (!request.ifMatch.empty()) call.headers.emplace_back("if-match", request.ifMatch);
  call.timeout = impl_->config_.transferTimeout;
  std::optional<GetAdapter> adapter;
  try {
    impl_->perform(
        call, [&]() -> HttpResponseHandler& { return adapter.emplace(handler, request); },
        [&](HttpResponseHandler&) { adapter->raiseUnlessSuccess(); },
        // Bytes handed over cannot be taken back: after them the caller restarts with a range.
        [&] { return !adapter->delivered(); });
  } catch (S3Error& error) {
    throw error.setKey(key);
  }
}

// Returns the ETag of the stored object as the header gives it, or an empty string if there is
// none. The body's bytes must stay valid and unchanged until the call returns, because a retry
// sends them again.
std::string S3Client::putObject(const std::string& key, const S3BodyPieces& body) {
  Impl::Call call{"PUT", impl_->objectPath(key)};
  call.headers.emplace_back("content-md5", contentMD5(body));
  call.headers.emplace_back("content-type", "application/octet-stream");
  // Content-MD5 guards the body and is itself signed; hashing it a second time buys nothing.
  call.payloadHash = "UNSIGNED-PAYLOAD";
  call.body = body;
  call.timeout = impl_->config_.transferTimeout;
  try {
    return impl_->performCollecting(call, kMaxErrorBodyBytes).head().header("etag").value_or("");
  } catch (S3Error& error) {
    throw error.setKey(key);
  }
}

void S3Client::copyObject(const std::string& sourceKey, const std::string& destinationKey) {
  Impl::Call call{"PUT", impl_->objectPath(destinationKey)};
  // The source always names the bucket, even where the request path leaves it to the host name.
  call.headers.emplace_back("x-amz-copy-source",
                            "/" + SigV4Signer::uriEncode(impl_->config_.bucket, false) + "/" +
                                SigV4Signer::uriEncode(sourceKey, true));
  call.timeout = impl_->config_.transferTimeout;
  try {
    impl_->performCollecting(call, kMaxErrorBodyBytes, [](const CollectingHandler& answer) {
      // The service may answer 200 and report the failure in the body.
      S3ErrorBody error;
      // Throwing from the check puts a failure reported under status 200 through the same retry
      // decision as any other S3Error.
      if (!S3XmlResults::parseCopyResult(answer.body(), error))
        throw S3Error(S3Error::Kind::Service, answer.head().status, error.code,
                      error.message.empty() ? error.code : error.message);
    });
  } catch (S3Error& error) {
    // The error names the source key, even when the cause lies with the destination.
    throw error.setKey(sourceKey);
  }
}

void S3Client::deleteObject(const std::string& key) {
  Impl::Call call{"DELETE", impl_->objectPath(key)};
  call.timeout = impl_->config_.regularTimeout;
  try {
    impl_->performCollecting(call, kMaxErrorBodyBytes);
  } catch (S3Error& error) {
    throw error.setKey(key);
  }
}

// Sends one request per batch, in order; if a batch could hold 10 keys, 25 keys would go as 10, 10
// and 5. An empty list sends nothing. A failure throws at once, so earlier batches stay deleted
// and later ones are not sent.
void S3Client::deleteObjects(const std::vector<std::string>& keys) {
  for (size_t start = 0; start < keys.size(); start += kMaxDeleteKeys) {
    const size_t end = std::min(keys.size(), start + kMaxDeleteKeys);
    // In quiet mode the service lists only the keys it failed to delete, so an answer without
    // entries means success.
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>true</Quiet>";
    for (size_t i = start; i < end; ++i) document += "<Object><Key>" + xmlEscaped(keys[i]) + "</Key></Object>";
    document += "</Delete>";
    // The span points into document, which must not be changed from here on and must outlive the
    // call.
    const S3BodyPieces body{std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size())};
    Impl::Call call{"POST", impl_->bucketPath(), {{"delete", ""}}};
    call.headers.emplace_back("content-md5", contentMD5(body));
    call.headers.emplace_back("content-type", "application/xml");
    call.payloadHash = SigV4Signer::sha256Hex(document);
    call.body = body;
    call.timeout = impl_->config_.regularTimeout;
    impl_->performCollecting(call, kMaxAnswerBytes, [](const CollectingHandler& answer) {
      const std::vector<S3ErrorBody> failures = S3XmlResults::parseDeleteResult(answer.body());
      if (failures.empty()) return;
      const S3ErrorBody& first = failures.front();
      // Only the first failure is reported, with its own key. Other keys of the batch may have
      // been deleted or may have failed as well.
      S3Error error(S3Error::Kind::Service, answer.head().status, first.code,
                    first.message.empty() ? first.code : first.message);
      error.setKey(first.key);
      throw error;
    });
  }
}

// May be called repeatedly, and the destructor calls it again. It does not wait for running calls:
// an exchange under way may still finish, but its call gets no further try.
void S3Client::shutdown() {
  if (!impl_) return;
  impl_->shutDown_ = true;
  impl_->http_.closeIdle();
}

}  // namespace kavrell
