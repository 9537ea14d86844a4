#include "stacks/s3/SigV4Signer.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace kavrell {

namespace {

std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

std::string hmac(const std::string& key, const std::string& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), out,
       &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Header values are signed trimmed, with inner runs of spaces made one.
std::string trimmedValue(const std::string& value) {
  std::string text;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !text.empty();
      continue;
    }
    if (space) text.push_back(' ');
    space = false;
    text.push_back(c);
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> canonicalHeaders(const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(lowercase(name), trimmedValue(value));
  std::sort(headers.begin(), headers.end());
  return headers;
}

std::string signedHeaderNames(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string names;
  for (const auto& header : headers) {
    if (!names.empty()) names += ';';
    names += header.first;
  }
  return names;
}

}  // namespace

SigV4Signer::SigV4Signer(std::string keyIdentifier, std::string secretKey, std::string region, std::string service)
    : keyIdentifier_(std::move(keyIdentifier)),
      secretKey_(std::move(secretKey)),
      region_(std::move(region)),
      service_(std::move(service)) {}

std::string SigV4Signer::uriEncode(const std::string& text, bool keepSlash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(digits[c >> 4]);
      encoded.push_back(digits[c & 15]);
    }
  }
  return encoded;
}

std::string SigV4Signer::canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string text;
  for (const auto& [name, value] : encoded) {
    if (!text.empty()) text += '&';
    text += name + "=" + value;
  }
  return text;
}

std::string SigV4Signer::sha256Hex(std::span<const uint8_t> bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::string SigV4Signer::sha256Hex(const std::string& text) {
  return sha256Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string SigV4Signer::amzDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string SigV4Signer::canonicalRequest(const SigV4Request& request) const {
  const auto headers = canonicalHeaders(request);
  std::string text = request.method + "\n" + request.encodedPath + "\n" + canonicalQuery(request.query) + "\n";
  for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
  text += "\n" + signedHeaderNames(headers) + "\n" + request.payloadHash;
  return text;
}

std::string SigV4Signer::stringToSign(const SigV4Request& request, const std::string& amzDate) const {
  const std::string scope = amzDate.substr(0, 8) + "/" + region_ + "/" + service_ + "/aws4_request";
  return "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(canonicalRequest(request));
}

std::string SigV4Signer::authorization(const SigV4Request& request, const std::string& amzDate) const {
  const std::string date = amzDate.substr(0, 8);
  const std::string signingKey = hmac(hmac(hmac(hmac("AWS4" + secretKey_, date), region_), service_), "aws4_request");
  const std::string signature = hmac(signingKey, stringToSign(request, amzDate));
  return "AWS4-HMAC-SHA256 Credential=" + keyIdentifier_ + "/" + date + "/" + region_ + "/" + service_ +
         "/aws4_request,SignedHeaders=" + signedHeaderNames(canonicalHeaders(request)) +
         ",Signature=" + hex(reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
}

}  // namespace kavrell
