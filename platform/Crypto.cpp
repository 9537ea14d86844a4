/*
 * Wraps BoringSSL's one-shot primitives as calls on raw pointers and lengths, turning a library
 * refusal into a "Security" failure that names the API and its error code. Sealing writes nonce,
 * cipher text and tag into one buffer, and opening takes that layout apart again; both use the
 * AEAD context that the CryptoKey prepares on first use. Opening reports its outcome as a value
 * instead, so that a caller can tell a bad message from a failing cipher.
 */
#include "platform/Crypto.h"

#include <openssl/aead.h>
#include <openssl/crypto.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

#include "platform/PlistValue.h"

namespace kavrell {

namespace {

// Raised through the platform's failure routine: a "Security" KLException in every
// program that carries the foundation. Details hold API names and numbers only.
[[noreturn]] void raiseSecurity(const std::string& reason, PlistDictionary details) {
  raisePlistFailure("Security", reason, std::move(details));
}

// The failing call and the library's packed error code (never its data).
[[noreturn]] void raiseLibraryFailure(const std::string& reason, const char* api) {
  PlistDictionary details{{"API", api}};
  // The queue belongs to the calling thread and yields its oldest entry first; 0 means it is
  // empty, and the detail is then left out.
  if (const uint32_t packed = ERR_get_error()) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(packed));
    details["CryptoError"] = std::string(text);
  }
  // Entries left behind could be taken for the cause of a later failure on this thread.
  ERR_clear_error();
  raiseSecurity(reason, std::move(details));
}

const EVP_AEAD_CTX* contextOf(const CryptoKey& key, const char* reason) {
  auto context = static_cast<const EVP_AEAD_CTX*>(key.aeadContext());
  if (!context) {
    raiseSecurity(reason, {{"Bits", PlistValue(int64_t(key.lengthInBits()))}, {"API", "EVP_AEAD_CTX_init"}});
  }
  return context;
}

}  // namespace

void Crypto::randomBytes(uint8_t* out, size_t length) {
  // Returns before out is used, so the vector overload may pass the possibly null data() of an
  // empty vector.
  if (length == 0) return;
  if (RAND_bytes(out, length) != 1) {
    raiseLibraryFailure("could not generate random bytes", "RAND_bytes");
  }
}

std::vector<uint8_t> Crypto::randomBytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  randomBytes(bytes.data(), length);
  return bytes;
}

std::vector<uint8_t> Crypto::sha256(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> digest(kSHA256Length);
  // An empty input may come with a null pointer, so the digest's own buffer stands in; with length
  // 0 nothing is read from it.
  SHA256(length ? bytes : digest.data(), length, digest.data());
  return digest;
}

std::vector<uint8_t> Crypto::sha512(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> digest(kSHA512Length);
  SHA512(length ? bytes : digest.data(), length, digest.data());
  return digest;
}

std::vector<uint8_t> Crypto::pbkdf2HmacSha256(std::string_view password, const uint8_t* salt, size_t saltLength,
                                              uint32_t iterations, size_t keyLength) {
  if (iterations == 0 || keyLength == 0 || (saltLength && !salt)) {
    raiseSecurity("failed to create key from passphrase",
                  {{"Iterations", PlistValue(int64_t(iterations))}, {"Length", PlistValue(int64_t(keyLength))}});
  }
  std::vector<uint8_t> key(keyLength);
  static const uint8_t kNothing = 0;
  // An empty password or salt may carry a null pointer; the static byte stands in for it and is
  // not read, as the length is 0.
  if (PKCS5_PBKDF2_HMAC(password.empty() ? reinterpret_cast<const char*>(&kNothing) : password.data(),
                        password.size(), saltLength ? salt : &kNothing, saltLength, iterations, EVP_sha256(),
                        keyLength, key.data()) != 1) {
    // A vector frees its memory without clearing it, so partly derived bytes are wiped before the
    // raise.
    cleanse(key);
    raiseLibraryFailure("failed to create key from passphrase", "PKCS5_PBKDF2_HMAC");
  }
  return key;
}

void Crypto::aesGcmSealInto(const CryptoKey& key, const uint8_t* plain, size_t length, uint8_t* out,
                            const uint8_t* additional, size_t additionalLength) {
  const EVP_AEAD_CTX* context = contextOf(key, "could not encrypt data");
  // The nonce goes first because the seal below reads it back from out; repeating one under the
  // same key would break GCM. For 100 plain bytes, out gets the nonce at 0 to 11, cipher text at
  // 12 to 111 and the tag at 112 to 127. The plain bytes must not start at out, or the nonce would
  // overwrite them.
  randomBytes(out, kGCMNonceLength);
  size_t written = 0;
  static const uint8_t kNothing = 0;
  if (EVP_AEAD_CTX_seal(context, out + kGCMNonceLength, &written, length + kGCMTagLength, out, kGCMNonceLength,
                        length ? plain : &kNothing, length, additionalLength ? additional : &kNothing,
                        additionalLength) != 1 ||
      written != length + kGCMTagLength) {
    raiseLibraryFailure("could not encrypt data", "EVP_AEAD_CTX_seal");
  }
}

std::vector<uint8_t> Crypto::aesGcmSeal(const CryptoKey& key, const uint8_t* plain, size_t length,
                                        const uint8_t* additional, size_t additionalLength) {
  std::vector<uint8_t> sealed(length + kGCMOverhead);
  aesGcmSealInto(key, plain, length, sealed.data(), additional, additionalLength);
  return sealed;
}

Crypto::OpenResult Crypto::aesGcmOpen(const CryptoKey& key, const uint8_t* sealed, size_t length,
                                      std::vector<uint8_t>& out, const uint8_t* additional, size_t additionalLength) {
  out.clear();
  // Keeps the subtraction below from wrapping: 27 bytes are refused here, while 28 are a sealed
  // empty message with plainLength 0.
  if (length < kGCMOverhead) return OpenResult::AuthenticationFailed;
  auto context = static_cast<const EVP_AEAD_CTX*>(key.aeadContext());
  if (!context) return OpenResult::Failed;
  const size_t plainLength = length - kGCMOverhead;
  out.resize(plainLength);
  size_t written = 0;
  uint8_t spare = 0;
  static const uint8_t kNothing = 0;
  // The error read after a failed open must come from this open, not from an earlier call on the
  // thread.
  ERR_clear_error();
  const int opened = EVP_AEAD_CTX_open(context, plainLength ? out.data() : &spare, &written, plainLength, sealed,
                                       kGCMNonceLength, sealed + kGCMNonceLength, length - kGCMNonceLength,
                                       additionalLength ? additional : &kNothing, additionalLength);
  if (opened == 1 && written == plainLength) return OpenResult::Opened;
  // Whatever the cipher wrote is not authenticated: never hand it out.
  cleanse(out);
  out.clear();
  const uint32_t error = ERR_get_error();
  ERR_clear_error();
  // Only the cipher library's bad-decrypt reason is blamed on the message; any other error, or an
  // unexpected output length, counts as Failed.
  if (opened != 1 && (ERR_GET_LIB(error) == ERR_LIB_CIPHER && ERR_GET_REASON(error) == CIPHER_R_BAD_DECRYPT)) {
    return OpenResult::AuthenticationFailed;
  }
  return OpenResult::Failed;
}

bool Crypto::constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length) {
  // With length 0 the pointers are not used, so they may be null.
  return length == 0 || CRYPTO_memcmp(a, b, length) == 0;
}

void Crypto::cleanse(void* bytes, size_t length) {
  if (bytes && length) OPENSSL_cleanse(bytes, length);
}

void Crypto::cleanse(std::vector<uint8_t>& bytes) { cleanse(bytes.data(), bytes.size()); }

void Crypto::cleanse(std::string& text) { cleanse(text.data(), text.size()); }

}  // namespace kavrell
