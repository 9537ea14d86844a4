// Crypto: the cipher primitives of the system over BoringSSL's libcrypto: secure
// random bytes, SHA-256/SHA-512 digests, PBKDF2-HMAC-SHA256, and AES-GCM seal/open
// (AES-256-GCM for 256-bit keys; 128- and 192-bit keys use AES-128/192-GCM).
// Every function is stateless and may be called from any thread at once.
// Failures raise "Security" through the platform's failure routine (raisePlistFailure:
// a KLException in every program that carries the foundation, a PlistError in the
// platform layer alone); no key, password or plain byte ever goes into an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CryptoKey.h"

namespace kavrell {

class Crypto {
 public:
  static constexpr size_t kSHA256Length = 32;
  static constexpr size_t kSHA512Length = 64;
  static constexpr size_t kGCMNonceLength = 12;  // 96-bit nonce
  static constexpr size_t kGCMTagLength = 16;    // 128-bit tag
  // Bytes a sealed message adds to its plain text: nonce before, tag after.
  static constexpr size_t kGCMOverhead = kGCMNonceLength + kGCMTagLength;

  // Fills the buffer with bytes of the system's secure random source.
  // "Security" "could not generate random bytes" when none can be had.
  static void randomBytes(uint8_t* out, size_t length);
  static std::vector<uint8_t> randomBytes(size_t length);

  static std::vector<uint8_t> sha256(const uint8_t* bytes, size_t length);
  static std::vector<uint8_t> sha512(const uint8_t* bytes, size_t length);

  // PBKDF2 with HMAC-SHA256 of the password's bytes (taken as they are) and the salt,
  // giving keyLength bytes. "Security" "failed to create key from passphrase" when the
  // iterations are 0 or the derivation fails.
  static std::vector<uint8_t> pbkdf2HmacSha256(std::string_view password, const uint8_t* salt, size_t saltLength,
                                                uint32_t iterations, size_t keyLength);

  // Seals the plain bytes under the key with a fresh random nonce:
  // out = nonce (12) || cipher text (length) || tag (16). The additional data, when
  // given, is authenticated but not stored. "Security" "could not encrypt data".
  static std::vector<uint8_t> aesGcmSeal(const CryptoKey& key, const uint8_t* plain, size_t length,
                                          const uint8_t* additional = nullptr, size_t additionalLength = 0);
  // The same into a caller's buffer of at least length + kGCMOverhead bytes.
  static void aesGcmSealInto(const CryptoKey& key, const uint8_t* plain, size_t length, uint8_t* out,
                             const uint8_t* additional = nullptr, size_t additionalLength = 0);

  // Outcome of opening a sealed message.
  enum class OpenResult {
    Opened,              // out holds the plain bytes
    AuthenticationFailed,  // too short, damaged, tampered with or another key: out is empty
    Failed,              // the cipher itself failed (not the message's fault)
  };
  // Opens nonce || cipher text || tag made by aesGcmSeal with the same key and
  // additional data. Never returns unauthenticated bytes.
  static OpenResult aesGcmOpen(const CryptoKey& key, const uint8_t* sealed, size_t length, std::vector<uint8_t>& out,
                               const uint8_t* additional = nullptr, size_t additionalLength = 0);

  // Compares two buffers of the same length in time independent of their contents.
  static bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length);
  // Wipes a buffer so the compiler cannot drop the wipe.
  static void cleanse(void* bytes, size_t length);
  static void cleanse(std::vector<uint8_t>& bytes);
  static void cleanse(std::string& text);
};

}  // namespace kavrell
