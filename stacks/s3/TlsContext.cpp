#include "stacks/s3/TlsContext.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <arpa/inet.h>

#include "stacks/s3/S3Error.h"

namespace kavrell {

namespace {

constexpr size_t kMaxCAFileBytes = 4 << 20;

[[noreturn]] void tlsFailure(const std::string& what) {
  ERR_clear_error();
  throw S3Error(S3Error::Kind::Tls, what);
}

// The file's bytes, opened without following a link.
std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) tlsFailure("cannot open the CA file " + path);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      tlsFailure("cannot read the CA file " + path);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > kMaxCAFileBytes) {
      ::close(fd);
      tlsFailure("the CA file is too large: " + path);
    }
  }
  ::close(fd);
  return bytes;
}

bool isIPAddress(const std::string& host) {
  in6_addr address6;
  in_addr address4;
  return inet_pton(AF_INET, host.c_str(), &address4) == 1 || inet_pton(AF_INET6, host.c_str(), &address6) == 1;
}

}  // namespace

TlsContext::TlsContext(const std::string& caFile) : context_(SSL_CTX_new(TLS_method())) {
  if (!context_) tlsFailure("TLS unavailable");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // The system bundle and the hashed folder; either may be missing on a trimmed system.
  SSL_CTX_load_verify_locations(context_, kSystemBundle, kSystemFolder);
  ERR_clear_error();
  if (!caFile.empty()) {
    try {
      addCertificates(caFile);
    } catch (...) {
      SSL_CTX_free(context_);
      throw;
    }
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

void TlsContext::addCertificates(const std::string& caFile) {
  const std::string pem = readSmallFile(caFile);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(context_);
  int added = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    X509_free(certificate);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) tlsFailure("the CA file holds no certificate: " + caFile);
}

SSL* TlsContext::newConnection(const std::string& host) const {
  SSL* ssl = SSL_new(context_);
  if (!ssl) tlsFailure("TLS unavailable");
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  const bool checked = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1
                                         : X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) == 1 &&
                                               SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!checked) {
    SSL_free(ssl);
    tlsFailure("cannot check the server name " + host);
  }
  return ssl;
}

}  // namespace kavrell
