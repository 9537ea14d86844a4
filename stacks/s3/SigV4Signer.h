// SigV4Signer: signs S3 requests with AWS Signature Version 4 (HMAC-SHA256 of
// libcrypto). It is given the request as it will be sent (method, encoded path, query
// parameters, the headers to sign and the payload hash) and answers the Authorization
// header. Immutable after construction; any thread may use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavrell {

struct SigV4Request {
  std::string method;
  std::string encodedPath;  // already URI-encoded, "/" kept ("/bucket/a%20b")
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  std::vector<std::pair<std::string, std::string>> headers;  // all of them are signed
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

class SigV4Signer {
 public:
  SigV4Signer(std::string keyIdentifier, std::string secretKey, std::string region,
              std::string service = "s3");

  // The Authorization header value for the request at amzDate ("20130524T000000Z").
  std::string authorization(const SigV4Request& request, const std::string& amzDate) const;
  std::string canonicalRequest(const SigV4Request& request) const;
  std::string stringToSign(const SigV4Request& request, const std::string& amzDate) const;

  // URI encoding of S3: every byte but A-Z a-z 0-9 - . _ ~ (and "/" when keepSlash)
  // becomes %XY with upper-case hex.
  static std::string uriEncode(const std::string& text, bool keepSlash);
  // The query string as sent and signed: pairs encoded, sorted by name then value.
  static std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
  static std::string sha256Hex(std::span<const uint8_t> bytes);
  static std::string sha256Hex(const std::string& text);
  // Now as "YYYYMMDDTHHMMSSZ" (UTC).
  static std::string amzDateNow();

 private:
  std::string keyIdentifier_;
  std::string secretKey_;
  std::string region_;
  std::string service_;
};

}  // namespace kavrell
