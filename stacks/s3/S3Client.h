// S3Client: our client of one S3 bucket, for the operations the bucket container and
// its object streams need (HeadBucket, ListObjectsV2, GetObject, PutObject, CopyObject,
// DeleteObject, DeleteObjects, shutdown). Each request is signed (SigV4), sent over
// HTTP/1.1 with keep-alive (TLS for https, chain checked against /etc/ssl/certs plus
// the configured CA file, host name checked) and retried by the policy of the config:
// connect failures, resets, time-outs, 429, 500, 502-504, SlowDown, InternalError are
// tried again (re-signed each time); authorisation and argument errors never are.
//
// Every call is synchronous and raises S3Error on failure. The client is thread-safe:
// any number of threads may call it at once (each request takes its own connection
// from a small pool). shutdown() closes the idle connections at once and makes later
// calls fail with Kind::Usage; a call in flight ends as it would and closes its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stacks/s3/S3ClientConfig.h"
#include "stacks/s3/S3Error.h"

namespace kavrell {

struct S3ObjectEntry {
  std::string key;
  int64_t size = 0;  // 0 when the listing gives none
  std::string etag;  // as listed, quotes included; may be empty
};

struct S3ListPage {
  std::vector<S3ObjectEntry> objects;  // entries without a key are skipped
  bool isTruncated = false;
  std::string nextContinuationToken;  // set when isTruncated
};

// What a GetObject answer says about the object before its body.
struct S3ObjectHead {
  int httpStatus = 0;        // 200, or 206 for a range
  int64_t contentLength = -1;  // body bytes of this answer
  int64_t totalSize = -1;    // object size (from Content-Range for a range, else contentLength)
  std::string etag;          // quotes included
};

struct S3GetRequest {
  std::optional<int64_t> rangeStart;  // "Range: bytes=<start>-" when set
  std::string ifMatch;                // "If-Match" when not empty (a changed object fails 412)
};

// Receives a GetObject answer on the calling thread, in order: head once, then the body
// in chunks as they arrive. A handler that blocks holds the socket unread (back-pressure);
// the transfer time-out counts only while the client waits on the socket. Returning
// false from onData stops the download (it then fails with Kind::Usage, "cancelled").
class S3GetHandler {
 public:
  virtual ~S3GetHandler() = default;
  virtual void onHead(const S3ObjectHead& head) = 0;
  virtual bool onData(std::span<const uint8_t> chunk) = 0;
};

// A PutObject body: pieces sent in order, kept by the caller until putObject returns so
// a retry resends the whole body.
using S3BodyPieces = std::vector<std::span<const uint8_t>>;

class S3Client {
 public:
  // At most this many keys go in one DeleteObjects request; deleteObjects splits longer lists.
  static constexpr size_t kMaxDeleteKeys = 1000;

  explicit S3Client(S3ClientConfig config);
  ~S3Client();  // shuts down
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3ClientConfig& config() const;

  // Succeeds when the bucket exists and the credentials may use it. The error's message
  // is the service's text ("Access Denied", "The specified bucket does not exist", ...).
  void headBucket();

  // One page of ListObjectsV2 (list-type=2) with the prefix (empty: none) and the
  // continuation token of the previous page (empty: first page).
  S3ListPage listObjects(const std::string& prefix, const std::string& continuationToken);
  // Every page, following continuation tokens; onPage gets each page in order.
  void listAllObjects(const std::string& prefix, const std::function<void(const S3ListPage&)>& onPage);

  // Streams the object to handler. Retried (whole) only while no head has reached the
  // handler; after that a failure is raised and the caller restarts with a range. A body
  // shorter or longer than its Content-Length is a Kind::Protocol/Reset failure.
  void getObject(const std::string& key, const S3GetRequest& request, S3GetHandler& handler);

  // Uploads body (total of the pieces) with Content-MD5; returns the ETag. A retry
  // resends the whole body. BadDigest (the body was damaged on the way) is retried.
  std::string putObject(const std::string& key, const S3BodyPieces& body);

  // Copies sourceKey to destinationKey within the bucket. A 200 answer with an Error
  // body is a failure.
  void copyObject(const std::string& sourceKey, const std::string& destinationKey);

  void deleteObject(const std::string& key);

  // Deletes the keys, kMaxDeleteKeys per request, in order. Each key's result is checked:
  // the first key the service failed to delete raises S3Error (Kind::Service) naming it
  // (key(), code(), message()); later requests are not sent.
  void deleteObjects(const std::vector<std::string>& keys);

  // Closes the idle connections; later calls fail. Idempotent; never throws.
  void shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrell
