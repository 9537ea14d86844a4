// HttpAddressResolver: the addresses of the endpoint's host, looked up within the
// connect time-out. The system look-up (getaddrinfo) cannot be interrupted, so it runs
// on a thread of its own and hands its answer over through a state both sides share by
// reference count: a caller whose deadline passes leaves with a Connect failure, and
// the thread, whenever its look-up ends, drops the answer nobody waits for.
// A look-up function can be given in place of the system's (tests give one that never
// answers).
//
// Threads: any; each look-up is independent.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavrell {

struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  int socketType = 0;
  int protocol = 0;
};

class HttpAddressResolver {
 public:
  // Raises S3Error (Kind::Connect) when the name cannot be resolved.
  using Lookup = std::function<std::vector<ResolvedAddress>(const std::string& host, uint16_t port)>;

  // getaddrinfo for TCP.
  static std::vector<ResolvedAddress> systemLookup(const std::string& host, uint16_t port);

  // The addresses from lookup (the system's when empty), or S3Error Kind::Connect when
  // it fails, answers none, or has not answered by the deadline.
  static std::vector<ResolvedAddress> resolve(const std::string& host, uint16_t port,
                                              std::chrono::steady_clock::time_point deadline,
                                              const Lookup& lookup);
};

}  // namespace kavrell
