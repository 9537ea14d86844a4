// TestCertificates: a throw-away certificate authority and a server certificate it
// signed, made with libcrypto at test time and written as PEM files into a folder, for
// TLS tests against the local S3 server.
#pragma once

#include <string>

namespace kavrell {

struct TestCertificates {
  std::string caFile;      // the authority's certificate
  std::string certFile;    // the server's certificate
  std::string keyFile;     // the server's private key

  // Writes the three files into folder; the server certificate names serverName (an IP
  // address or a DNS name) as its subject alternative name.
  static TestCertificates make(const std::string& folder, const std::string& serverName);
};

}  // namespace kavrell
