/*
 * Builds a small chain of trust with libcrypto: a self-signed authority, then a server certificate
 * signed with the authority's key. Both start from the same helper, which sets the common fields;
 * make() then adds issuer, extensions and signature, in that order, and writes the PEM files. A
 * failed check becomes a runtime_error.
 */
#include "stacks/s3/testing/TestCertificates.h"

#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace kavrell {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* newKey() {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  check(ec && EC_KEY_generate_key(ec) == 1, "key generation");
  EVP_PKEY* key = EVP_PKEY_new();
  // The assignment hands ec over to key, so freeing key later frees both and ec must not be freed
  // separately.
  EVP_PKEY_assign_EC_KEY(key, ec);
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The context tells the extension code which certificate is the issuer and which the subject;
  // for the authority they are the same.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
  X509* certificate = X509_new();
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Starting an hour in the past tolerates a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365 * 20);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(commonName), -1, -1, 0);
  return certificate;
}

void writeFile(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file && write(file) == 1, "writing a PEM file");
  std::fclose(file);
}

bool isIPAddress(const std::string& name) {
  in_addr address;
  return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

}  // namespace

TestCertificates TestCertificates::make(const std::string& folder, const std::string& serverName) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCertificate(caKey, "Kavrell Test CA", 1);
  // Issuer equal to subject is what makes this a self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The signature covers the issuer and the extensions, so it has to come after them; a later
  // change would invalidate it.
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "signing the authority");

  EVP_PKEY* serverKey = newKey();
  X509* server = newCertificate(serverKey, "Kavrell Test Server", 2);
  // Must equal the authority's subject, since verification finds the issuer by this name.
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server, ca, NID_ext_key_usage, "serverAuth");
  const std::string altName = (isIPAddress(serverName) ? "IP:" : "DNS:") + serverName;
  addExtension(server, ca, NID_subject_alt_name, altName.c_str());
  check(X509_sign(server, caKey, EVP_sha256()) > 0, "signing the server certificate");

  TestCertificates files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  writeFile(files.caFile, [&](FILE* file) { return PEM_write_X509(file, ca); });
  writeFile(files.certFile, [&](FILE* file) { return PEM_write_X509(file, server); });
  // No cipher is passed, so the key is written unencrypted and can be loaded without a passphrase.
  writeFile(files.keyFile,
            [&](FILE* file) { return PEM_write_PKCS8PrivateKey(file, serverKey, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return files;
}

}  // namespace kavrell
