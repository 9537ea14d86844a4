// S3ClientConfig: everything an S3Client is made from. A plain value; the client copies
// it at construction. The secret is held here and in the client only, and never appears
// in an error, a log line or a description.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "stacks/s3/HttpAddressResolver.h"

namespace kavrell {

struct S3ClientConfig {
  std::string keyIdentifier;  // access key id
  std::string secretKey;      // secret access key (no session token)
  std::string region = "us-east-1";
  std::string bucket;
  // Empty: Amazon S3 at https://s3.<region>.amazonaws.com (virtual-host addressing for
  // bucket names without a dot). Else an S3-compatible endpoint URL, "http://host:port"
  // or "https://host[:port][/]", addressed path-style. Plain http is allowed (the caller
  // warns about it).
  std::string endpoint;
  // A PEM file of extra trusted certificate authorities, on top of /etc/ssl/certs
  // (the preference "KLAWSCAFile"). Empty: the system authorities only.
  std::string caFile;

  // Covers the name look-up, the connection and the TLS handshake.
  std::chrono::seconds connectTimeout{10};
  // How the endpoint's addresses are found; empty: the system's look-up. Tests give a
  // stand-in that never answers.
  HttpAddressResolver::Lookup addressLookup;
  // Longest wait for a byte of a regular request (everything but GetObject/PutObject);
  // the caller clamps the preference (10-120, else 30).
  std::chrono::seconds regularTimeout{30};
  // Longest time a GetObject/PutObject may move no byte at all (20-600, default 120);
  // never a cap on the whole transfer.
  std::chrono::seconds transferTimeout{120};

  // Retry policy: jittered exponential back-off from retryBaseDelay, at most maxRetries
  // retries after the first try. Tests shorten the delay.
  int maxRetries = 4;
  std::chrono::milliseconds retryBaseDelay{1000};
  // When set, called instead of sleeping between tries (tests record or skip the waits).
  std::function<void(std::chrono::milliseconds)> retrySleep;

  // ListObjectsV2 "max-keys"; 0 sends none (the service's default page of 1000). Tests
  // set a small page size to exercise paging.
  int listPageSize = 0;
};

}  // namespace kavrell
