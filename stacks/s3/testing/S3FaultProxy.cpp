#include "stacks/s3/testing/S3FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/base64.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "stacks/s3/HttpResponseParser.h"

namespace kavrell {

namespace {

constexpr int kPollMilliseconds = 50;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string md5Base64(const std::string& body) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(body.data()), body.size(), digest);
  uint8_t text[64];
  const size_t length = EVP_EncodeBlock(text, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(text), length);
}

std::string answer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string errorDocument(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>FAULTPROXY</RequestId></Error>";
}

void sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
}

// Reads more bytes into buffer; false when the peer closed or the proxy stops.
bool readMore(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, kPollMilliseconds) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
  }
  return false;
}

// Splits the request head into the request's fields; false when malformed.
bool parseHead(const std::string& head, S3FaultProxy::Request& request) {
  size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const size_t space1 = first.find(' '), space2 = first.rfind(' ');
  if (space1 == std::string::npos || space2 == space1) return false;
  request.method = first.substr(0, space1);
  request.target = first.substr(space1 + 1, space2 - space1 - 1);
  while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers[lower(line.substr(0, colon))] = value;
  }
  return true;
}

bool fits(const S3FaultProxy::Rule& rule, const S3FaultProxy::Request& request) {
  if (!rule.method.empty() && rule.method != request.method) return false;
  const bool copy = request.headers.count("x-amz-copy-source") > 0;
  switch (rule.fault) {
    case S3FaultProxy::Fault::CopyErrorIn200: return copy;
    case S3FaultProxy::Fault::DeleteKeyError: return request.method == "POST" && request.target.find("?delete") != std::string::npos;
    case S3FaultProxy::Fault::FlipUploadByte: return request.method == "PUT" && !copy;
    default: return true;
  }
}

}  // namespace

S3FaultProxy::S3FaultProxy(uint16_t upstreamPort) : upstreamPort_(upstreamPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the fault proxy cannot listen");
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

S3FaultProxy::~S3FaultProxy() {
  stopping_ = true;
  acceptThread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

void S3FaultProxy::addRule(const Rule& rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(rule);
}

std::vector<S3FaultProxy::Request> S3FaultProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void S3FaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, kPollMilliseconds) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

bool S3FaultProxy::takeRule(const Request& request, Rule& rule) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  for (auto& candidate : rules_) {
    if (candidate.times <= 0 || !fits(candidate, request)) continue;
    --candidate.times;
    rule = candidate;
    return true;
  }
  return false;
}

bool S3FaultProxy::forward(const std::string& request, std::string& reply) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(upstreamPort_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (upstream >= 0) ::close(upstream);
    return false;
  }
  sendAll(upstream, request.data(), request.size());
  HttpResponseParser parser(request.rfind("HEAD ", 0) == 0);
  size_t parsed = 0;
  try {
    while (!parser.messageComplete() && readMore(upstream, reply, stopping_)) {
      parsed += parser.feed(reply.data() + parsed, reply.size() - parsed);
    }
  } catch (...) {
  }
  ::close(upstream);
  return parser.messageComplete();
}

void S3FaultProxy::serve(int client) {
  serveRequests(client);
  std::lock_guard lock(mutex_);
  ::close(client);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void S3FaultProxy::serveRequests(int client) {
  std::string buffer;
  while (!stopping_) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(client, buffer, stopping_)) return;
    Request request;
    if (!parseHead(buffer.substr(0, headEnd + 2), request)) return;
    const size_t bodyLength = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    while (buffer.size() < headEnd + 4 + bodyLength)
      if (!readMore(client, buffer, stopping_)) return;
    std::string head = buffer.substr(0, headEnd + 4);
    std::string body = buffer.substr(headEnd + 4, bodyLength);
    buffer.erase(0, headEnd + 4 + bodyLength);
    request.bodyLength = bodyLength;

    Rule rule;
    const bool faulty = takeRule(request, rule);
    if (faulty && rule.fault == Fault::ServiceUnavailable) {
      std::string reply = answer(503, "Slow Down", errorDocument("SlowDown", "Please reduce your request rate."));
      if (request.method == "HEAD") reply.erase(reply.find("\r\n\r\n") + 4);  // a HEAD answer has no body
      sendAll(client, reply.data(), reply.size());
      continue;
    }
    if (faulty && rule.fault == Fault::CopyErrorIn200) {
      const std::string reply = answer(200, "OK", errorDocument(rule.code, "The copy did not happen."));
      sendAll(client, reply.data(), reply.size());
      continue;
    }
    if (faulty && rule.fault == Fault::FlipUploadByte && !body.empty()) body[rule.bytes % body.size()] ^= 0x20;
    if (request.headers.count("content-md5") && request.headers["content-md5"] != md5Base64(body)) {
      ++badDigests_;
      const std::string reply = answer(
          400, "Bad Request", errorDocument("BadDigest", "The Content-MD5 you specified did not match what we received."));
      sendAll(client, reply.data(), reply.size());
      continue;
    }
    std::string reply;
    if (!forward(head + body, reply)) return;
    if (faulty && rule.fault == Fault::DeleteKeyError) {
      reply = answer(200, "OK",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult><Error><Key>" + rule.key + "</Key><Code>" +
                         rule.code + "</Code><Message>We encountered an internal error.</Message></Error></DeleteResult>");
    }
    if (!faulty || (rule.fault != Fault::ResetAfterBytes && rule.fault != Fault::CutAfterBytes &&
                    rule.fault != Fault::StallAfterBytes)) {
      sendAll(client, reply.data(), reply.size());
      continue;
    }
    sendAll(client, reply.data(), std::min(rule.bytes, reply.size()));
    if (rule.fault == Fault::ResetAfterBytes) {
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (rule.fault == Fault::StallAfterBytes) {
      std::string ignored;
      while (readMore(client, ignored, stopping_)) {
      }
    }
    return;
  }
}

}  // namespace kavrell
