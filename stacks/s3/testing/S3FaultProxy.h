// S3FaultProxy: a loopback HTTP proxy in front of the S3 test server that breaks chosen
// requests the ways networks and services do: a connection reset or cut after some bytes
// of the answer, an answer that stalls, 503 answers, a CopyObject answered 200 with an
// Error body, a DeleteObjects answer naming a key it failed to delete, a flipped byte in
// an upload. Like the service, it answers BadDigest to a PUT whose body does not match
// its Content-MD5. Each rule hits the next `times` requests it fits, in the order the
// rules were added. It records every request it saw. Threads of its own serve it; the
// destructor stops them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrell {

class S3FaultProxy {
 public:
  enum class Fault {
    ResetAfterBytes,     // pass `bytes` of the answer, then reset the connection
    CutAfterBytes,       // pass `bytes` of the answer, then close the connection
    StallAfterBytes,     // pass `bytes` of the answer, then send nothing more
    ServiceUnavailable,  // answer 503 SlowDown without passing the request on
    CopyErrorIn200,      // a copy answered 200 with an Error body of `code`, not passed on
    DeleteKeyError,      // a multi-object delete passed on, answered with an error for `key`
    FlipUploadByte,      // a PUT body passed on with byte `bytes` (mod its length) flipped
  };

  struct Rule {
    Fault fault;
    std::string method;  // the request method it fits; empty: any
    size_t bytes = 0;
    int times = 1;
    std::string code = "InternalError";
    std::string key;
  };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    size_t bodyLength = 0;
  };

  explicit S3FaultProxy(uint16_t upstreamPort);
  ~S3FaultProxy();
  S3FaultProxy(const S3FaultProxy&) = delete;
  S3FaultProxy& operator=(const S3FaultProxy&) = delete;

  void addRule(const Rule& rule);
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;
  int badDigests() const { return badDigests_; }

 private:
  void acceptLoop();
  void serve(int client);
  void serveRequests(int client);
  // The first rule that fits the request, its count taken; false when none does.
  bool takeRule(const Request& request, Rule& rule);
  bool forward(const std::string& request, std::string& answer);

  uint16_t upstreamPort_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> badDigests_{0};
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace kavrell
