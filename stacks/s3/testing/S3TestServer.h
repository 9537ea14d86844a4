// S3TestServer: a local S3 server (s3rver from npm, in testing/s3rver) for tests. The
// constructor starts `node --openssl-legacy-provider launcher.js 0 <folder>` on
// 127.0.0.1 with a fresh object folder, waits (up to a minute) for its "LISTENING" line
// and reads the port; the destructor ends it by its pid and removes the folder. The
// server also ends by itself when the test process dies (its standard input closes).
// Tests call KAVRELL_SKIP_WITHOUT_S3RVER() first: without node or the installed
// modules (npm ci in testing/s3rver) they are skipped with the reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "stacks/s3/S3ClientConfig.h"

namespace kavrell {

class S3TestServer {
 public:
  static constexpr const char* kKeyIdentifier = "AKIAKAVRELLTESTKEY01";
  static constexpr const char* kSecretKey = "kavrellTestSecretKey0000000000000000000a";
  static constexpr const char* kBucket = "kavrell-test";

  struct Options {
    std::string certFile;  // both set: https with this certificate and key
    std::string keyFile;
    std::string bucket = kBucket;
  };

  // Empty when the server can be started, else why not.
  static std::string unavailableReason();

  S3TestServer();
  explicit S3TestServer(const Options& options);
  ~S3TestServer();
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  uint16_t port() const { return port_; }
  // The server process (benchmarks read its CPU time).
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>" (https with a certificate).
  std::string endpoint() const;
  // A client configuration for this server: key pair, bucket, endpoint, and retry waits of
  // a millisecond so tests of failures stay quick.
  S3ClientConfig clientConfig() const;
  const std::string& folder() const { return folder_; }

 private:
  // Ends the server and removes its folder; safe to call twice.
  void stop();

  Options options_;
  std::string folder_;
  pid_t pid_ = -1;
  int stdinPipe_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kavrell

#define KAVRELL_SKIP_WITHOUT_S3RVER()                                                         \
  do {                                                                                        \
    if (const std::string reason = ::kavrell::S3TestServer::unavailableReason(); !reason.empty()) \
      GTEST_SKIP() << reason;                                                                 \
  } while (false)
