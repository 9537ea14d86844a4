// TlsContext: the TLS settings of one S3 client (BoringSSL): TLS 1.2 or later, peers
// verified against the system authorities (/etc/ssl/certs) and, when given, the
// certificates of a private CA file. There is no way to skip the check. Shared by the
// client's connections; read-only after construction.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace kavrell {

class TlsContext {
 public:
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
  static constexpr const char* kSystemFolder = "/etc/ssl/certs";

  // caFile: an absolute path of a PEM file, or empty. Raises S3Error (Kind::Tls) when it
  // cannot be read or holds no certificate.
  explicit TlsContext(const std::string& caFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A new connection object that checks the peer's chain and name (a host name or an IP
  // address) and sends the name as SNI. The caller owns it (SSL_free).
  SSL* newConnection(const std::string& host) const;

 private:
  void addCertificates(const std::string& caFile);

  SSL_CTX* context_;
};

}  // namespace kavrell
